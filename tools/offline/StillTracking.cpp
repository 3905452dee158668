/*
 * Shows one unchanging picture to a tracker again and again, keeps a copy of its shapes after each
 * frame, and supplies the starts and the error figure for such runs. Both public tracking calls
 * end in trackStillFrom and mark the start that does not apply by an empty shape or an unfound
 * face.
 */
#include "StillTracking.h"

#include "FaceData.h"

#include <chrono>
#include <cmath>

namespace {

// A non-empty startShape wins over a found startFace; from the second frame on both are ignored.
std::vector<StillFrame> trackStillFrom(FrameTracker& tracker, const cv::Mat& grey, int frames,
                                       const cv::Mat& startShape, const FoundFace& startFace)
{
    tracker.restart();
    std::vector<StillFrame> result;
    for (int frame = 0; frame < frames; ++frame) {
        StillFrame f;
        const auto start = std::chrono::steady_clock::now();
        f.result = frame == 0 && !startShape.empty() ? tracker.trackFrom(grey, startShape)
                   : frame == 0 && startFace.found() ? tracker.trackFromFace(grey, startFace)
                                                     : tracker.track(grey);
        // The clock stops before the shapes are copied, so copying does not count as tracking
        // time.
        f.milliseconds = std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - start)
                             .count();
        // Copying a cv::Mat shares its data; without clone a later frame could overwrite the
        // shapes kept for earlier ones.
        f.shape = tracker.shape().clone();
        f.fitted = tracker.fittedShape().empty() ? f.shape.clone() : tracker.fittedShape().clone();
        result.push_back(f);
    }
    return result;
}

} // namespace

std::vector<StillFrame> trackStill(FrameTracker& tracker, const cv::Mat& grey, int frames, const cv::Mat& startShape)
{
    return trackStillFrom(tracker, grey, frames, startShape, FoundFace());
}

std::vector<StillFrame> trackStillFromFace(FrameTracker& tracker, const cv::Mat& grey, int frames,
                                           const FoundFace& face)
{
    return trackStillFrom(tracker, grey, frames, cv::Mat(), face);
}

FoundFace annotationBox(const LandmarkTracker& tracker, const cv::Mat& annotated)
{
    FoundFace face;
    if (tracker.starts.hogPlacements.empty() || annotated.rows != tracker.starts.hogPlacements.front().initialShape.rows)
        return face;
    // The placement is a similarity of the initial shape whose scale and
    // angle follow the box's width and roll and whose offset follows its
    // centre (ShapePlacement.h); the +1 of its scale moves a point by less
    // than 0.01 pixels and is left out.
    const ShapePlacement& p = tracker.starts.hogPlacements.front();
    const Similarity s = estimateSimilarity(p.initialShape, annotated);
    // s.a and s.b are scale times cosine and sine, so hypot gives the scale. With a scale of 1.2
    // and values[0] = 0.006 the box is 200 pixels wide.
    const double width = std::hypot(s.a, s.b) / p.values[0];
    const double roll = std::atan2(s.b, s.a) - p.values[1];
    const double c = std::cos(roll), sn = std::sin(roll);
    // values[2] and values[3] are offsets in box widths along the box's own axes; they are turned
    // by the roll before being taken off the translation.
    const double cx = s.tx - (c * width * p.values[2] - sn * width * p.values[3]);
    const double cy = s.ty - (sn * width * p.values[2] + c * width * p.values[3]);
    const int side = static_cast<int>(std::lround(width));
    if (!(side > 0))
        return face;
    face.rect = cv::Rect(static_cast<int>(std::lround(cx - 0.5 * side)), static_cast<int>(std::lround(cy - 0.5 * side)),
                         side, side);
    face.roll = roll;
    face.source = FoundFace::Source::Hog;
    return face;
}

double stillFrameError(const StillFrame& frame, const cv::Mat& annotated)
{
    if (!frame.result.faceFound)
        return 1.0;
    const double error = normalisedMeanError(frame.shape, annotated);
    // A single NaN would spoil a mean over many photos, so it counts as a miss.
    return std::isfinite(error) ? error : 1.0;
}

cv::Mat annotationStart(LandmarkTracker& tracker, const AnnotatedFace& face)
{
    cv::Mat start;
    if (face.jaw == JawMarkup::Outline) {
        start = tracker.starts.initialShape.clone();
        transformShape(start, estimateSimilarity(start, face.shape));
        return start;
    }
    ShapeModel& model = tracker.fitter.shapeModel;
    cv::Mat local, global;
    model.estimateParameters(face.shape, local, global);
    // Zeroing the local parameters removes the person's own shape and expression and leaves the
    // mean shape at the fitted pose.
    local.setTo(0.0);
    model.computeShape2D(local, global, start);
    return start.clone();
}
