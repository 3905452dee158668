/*
 * Sets up the tracker for a run, then takes each frame through tracking, publishing and drawing,
 * in that order. start has to succeed before the first processFrame, as it loads the model and
 * sizes the published storage to its landmark count. shape, pose and faces hand out references for
 * the run loop, while the host reads the copies in SharedState.
 */
#include "TrackingStage.h"

#include "ModelError.h"
#include "Overlay.h"
#include "detect/ShapePlacement.h"
#include "SharedState.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// Size of the mark drawn on a frame that was not tracked.
const int kFailureMarkWidth = 150;
const int kFailureMarkHeight = 50;

} // namespace

void TrackingStage::start(const RunOptions& options)
{
    lindquaver::TrackerSettings settings;
    settings.framesPerDetection = options.framesPerDetection;
    settings.checkFailure = options.checkFailure;
    settings.detector = detectorOf(options);
    // A live camera never waits for the detector; a video file is tracked
    // the same way on every run.
    settings.asynchronousDetection = options.videoPath.empty();
    settings.maxFaces = options.maxFaces;
    tracker.setSettings(settings);
    severalFaces = options.maxFaces > 1;

    lindquaver::ModelFiles files;
    files.tracker = options.modelPath;
    files.connectivity = options.connectivityPath;
    files.triangulation = options.triangulationPath;
    std::string error;
    if (!tracker.load(files, &error))
        throw ModelError(error + "\n"); // the reader's line, as it has printed it
    // Asked after load, because the placement is a section of the tracker model file.
    if (options.detector == "hog" && !tracker.usesHogDetector())
        raiseModelError(LQ_HERE,
                        "ERROR(%s,%d) : The tracker model file %s has no placement for the HOG "
                        "detector (section %s); run with --detector cascade\n",
                        options.modelPath.c_str(), kHogPlacementSection);

    // Reached only when loading and the detector check have passed, so a start that throws leaves
    // the earlier triangulation and published shape in place.
    SharedState::setTriangulation(tracker.triangulation());
    SharedState::bindPublishedShape(tracker.landmarkCount());
}

bool TrackingStage::processFrame(cv::Mat& colour, const cv::Mat& grey, long long frameNumber)
{
    const lindquaver::TrackedFrame& result = tracker.track(grey);
    // What the tracker wrote, also on a failed frame (a rejected fit stays).
    SharedState::PublishedStatus status = SharedState::statusOf(result);
    // If a video's frame 7 was unreadable, the frame after it is published as 8, not as the
    // tracker's count.
    if (frameNumber >= 0)
        status.frameNumber = frameNumber;
    // Published before drawing, so the host's readers need not wait for the overlay.
    SharedState::publishFrame(tracker.shape(), status, result.faces);

    if (result.tracked) {
        // The option decides, not the number of faces found: with maxFaces 4, a lone face still
        // gets its id drawn.
        if (severalFaces)
            drawFaces(colour, result.faces);
        else
            drawOverlay(colour, tracker.shape(), tracker.connectivity(), tracker.visibility());
        return true;
    }

    // Clipped to the picture: a 100 x 40 frame gets a 100 x 40 mark, and an empty one gets none.
    const cv::Rect mark =
        cv::Rect(0, 0, kFailureMarkWidth, kFailureMarkHeight) & cv::Rect(0, 0, colour.cols, colour.rows);
    if (!mark.empty())
        colour(mark).setTo(cv::Scalar(0, 0, 255));
    return false;
}

void TrackingStage::drawFaces(cv::Mat& colour, const std::vector<lindquaver::TrackedFace>& faces)
{
    const cv::Mat triangulation = SharedState::triangulation();
    for (const lindquaver::TrackedFace& face : faces) {
        const int n = static_cast<int>(face.landmarks.size());
        // All x come first, then all y: with n = 68, point 0 is at rows 0 and 68. The published
        // copy interleaves them instead.
        faceShape.create(2 * n, 1, CV_64F);
        // Stays infinite for a face without landmarks, which then gets no label. The 1e6 limit
        // below keeps the casts to int in range.
        double top = HUGE_VAL, left = HUGE_VAL;
        for (int i = 0; i < n; ++i) {
            const cv::Point2d& p = face.landmarks[static_cast<size_t>(i)];
            faceShape.at<double>(i) = p.x;
            faceShape.at<double>(n + i) = p.y;
            top = std::min(top, p.y);
            left = std::min(left, p.x);
        }
        drawOverlay(colour, faceShape, tracker.connectivity(), face.visibility, triangulation);
        // The id above the face's top left landmark, where the picture has room.
        if (std::isfinite(top) && std::isfinite(left) && std::abs(top) < 1e6 && std::abs(left) < 1e6)
            cv::putText(colour, std::to_string(face.id), cv::Point(static_cast<int>(left), static_cast<int>(top) - 6),
                        cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 255, 255), 2, cv::LINE_8, false);
    }
}

void TrackingStage::requestRedetection() { tracker.requestDetection(); }

int TrackingStage::landmarkCount() const { return tracker.landmarkCount(); }

const cv::Mat& TrackingStage::shape() const { return tracker.shape(); }

const lindquaver::HeadPose& TrackingStage::pose() const { return tracker.latest().pose; }

const std::vector<lindquaver::TrackedFace>& TrackingStage::faces() const { return tracker.latest().faces; }
