#include "track/LandmarkTracker.h"

#include "track/TrackerSection.h"

#include "IO.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <istream>
#include <limits>
#include <ostream>
#include <utility>

namespace {

// A shape that reaches past the picture's edge is followed while at least
// this share of its bounding box is inside; its template leaves out this
// share of the box's side next to each edge it crosses.
const double kMinInsideShare = 0.6;
const double kCutSideMargin = 0.1;

} // namespace

LandmarkTracker::LandmarkTracker(const std::string& path) { load(path); }

LandmarkTracker::~LandmarkTracker() { detector.release(); }

void LandmarkTracker::load(const std::string& path)
{
    IO::ModelFile file(path);
    readSection(file);
}

void LandmarkTracker::readSection(std::istream& stream)
{
    const int n = readTrackerSection(stream, *this);
    faceSearch.setShapeMean(fitter.shapeModel.mean);

    // Zero until the first face is found, so readers never see garbage.
    shape.create(2 * n, 1, CV_64F);
    shape.setTo(0.0);
    frameCounter = -1;
    templateRect = cv::Rect(0, 0, 0, 0);
    workingLevel = 0;
    faceTemplate.clear();
    faceSearch.forgetLastFace();
    faceSearch.startSearchesAfresh();
    fitter.shapeModel.identityParameters(fitter.localParams, fitter.globalParams);
}

ShapeRefiner& LandmarkTracker::refinerFor(int view)
{
    if (turnedRefiner.empty() || view < 0 || static_cast<size_t>(view) >= fitter.viewCentres.size())
        return refiner;
    return std::fabs(fitter.viewCentres[static_cast<size_t>(view)].at<double>(1)) >= turnedRefinerFrom - 1e-9
               ? turnedRefiner
               : refiner;
}

void LandmarkTracker::writeSection(std::ostream& stream) const { writeTrackerSection(stream, *this); }

void LandmarkTracker::setRefiner(const ShapeRefiner& trained) { replaceRefinerSection(*this, trained); }

void LandmarkTracker::setTurnedRefiner(const ShapeRefiner& trained, double fromDegrees)
{
    replaceTurnedRefinerSection(*this, trained, fromDegrees);
}

void LandmarkTracker::swapFaceState(FaceState& state)
{
    cv::swap(fitter.localParams, state.localParams);
    cv::swap(fitter.globalParams, state.globalParams);
    cv::swap(shape, state.shape);
    std::swap(faceTemplate, state.faceTemplate);
    std::swap(templateRect, state.templateRect);
    std::swap(workingLevel, state.workingLevel);
    std::swap(frameCounter, state.frameCounter);
    std::swap(checkScore, state.checkScore);
    std::swap(lastStart, state.lastStart);
}

LandmarkTracker::FaceState LandmarkTracker::freshFaceState() const
{
    FaceState state;
    state.shape = cv::Mat::zeros(shape.size(), CV_64F);
    fitter.shapeModel.identityParameters(state.localParams, state.globalParams);
    return state;
}

void LandmarkTracker::takeFrame(const cv::Mat& image)
{
    checkScore = std::numeric_limits<double>::quiet_NaN();
    templateMatch = std::numeric_limits<double>::quiet_NaN();
    if (!heldFrame_.empty() && image.data == heldFrame_.data && image.size() == heldFrame_.size() &&
        image.type() == heldFrame_.type() && image.step == heldFrame_.step) {
        greyFrame = heldFrame_; // its levels are this frame's
        return;
    }
    if (image.channels() == 1) {
        greyFrame = image;
    } else {
        // Converted into storage of our own: greyFrame may still be a handle
        // on a caller's grey image from an earlier frame.
        cv::cvtColor(image, convertedFrame_, cv::COLOR_BGR2GRAY);
        greyFrame = convertedFrame_;
    }
    levels_.reset(greyFrame);
}

void LandmarkTracker::holdFrame(const cv::Mat& grey)
{
    CV_Assert(grey.type() == CV_8UC1);
    heldFrame_ = grey;
    greyFrame = grey;
    levels_.reset(grey);
}

bool LandmarkTracker::detectsNext(int framesPerDetection) const
{
    return frameCounter < 0 ||
           (framesPerDetection >= 0 && frameCounter > static_cast<std::int64_t>(framesPerDetection));
}

int LandmarkTracker::track(const cv::Mat& image, const std::vector<int>& windowSizes,
                           int framesPerDetection, int iterations, double clamp, double tolerance,
                           bool checkFailure)
{
    takeFrame(image);
    const bool startFromDetection = detectsNext(framesPerDetection);

    cv::Rect face;
    FoundFace found;
    if (startFromDetection) {
        frameCounter = 0;
        found = findFace(greyFrame);
        face = found.rect;
    } else {
        face = relocateOnLevel();
    }
    lastStart = FrameStart{startFromDetection, false, face};
    if (face.width == 0 || face.height == 0) {
        frameCounter = -1;
        return -1;
    }
    ++frameCounter;

    if (startFromDetection) {
        const int status = fitFoundFace(found, windowSizes, iterations, clamp, tolerance, checkFailure);
        if (status != 0 && usesHogDetector())
            faceSearch.dismissFound();
        return status;
    }
    fitter.globalParams.at<double>(4, 0) += face.x - templateRect.x;
    fitter.globalParams.at<double>(5, 0) += face.y - templateRect.y;
    return fitAndRenew(windowSizes, iterations, clamp, tolerance, checkFailure, false, workingLevel);
}

int LandmarkTracker::trackFrom(const cv::Mat& image, const cv::Mat& startShape,
                               const std::vector<int>& windowSizes, int iterations, double clamp,
                               double tolerance, bool checkFailure)
{
    // Written into the shape's own storage, which keeps its size for good.
    CV_Assert(startShape.rows == shape.rows && startShape.cols == 1 &&
              startShape.type() == CV_64F);
    takeFrame(image);
    lastStart = FrameStart{false, true, cv::Rect()};
    // As after a detection: one frame since the start.
    frameCounter = 1;
    startShape.copyTo(shape);
    fitter.shapeModel.estimateParameters(shape, fitter.localParams, fitter.globalParams);
    // No re-location has reduced this frame: the template step reduces it,
    // as after a detection.
    return fitAndRenew(windowSizes, iterations, clamp, tolerance, checkFailure, true, 0);
}

int LandmarkTracker::trackFromFace(const cv::Mat& image, const FoundFace& face, const std::vector<int>& windowSizes,
                                   int iterations, double clamp, double tolerance, bool checkFailure)
{
    takeFrame(image);
    lastStart = FrameStart{true, false, face.rect};
    if (!face.found()) {
        frameCounter = -1;
        return -1;
    }
    frameCounter = 1;
    return fitFoundFace(face, windowSizes, iterations, clamp, tolerance, checkFailure);
}

int LandmarkTracker::fitFoundFace(const FoundFace& face, const std::vector<int>& windowSizes, int iterations,
                                  double clamp, double tolerance, bool checkFailure)
{
    starts.start(face, fitter, shape);
    // The cascade's path stays the one fit from its box.
    if (face.source == FoundFace::Source::Cascade)
        return fitAndRenew(windowSizes, iterations, clamp, tolerance, checkFailure, true, 0);
    fitLevel_ = 0;
    const double bestScore =
        starts.fitBest(face, greyFrame, windowSizes, iterations, clamp, tolerance, fitter, checker, shape,
                       [&] { return faceSearch.cnnFaceOn(greyFrame, face.rect); });
    // No start fits a face where the detector saw one (a false box, or a
    // part of a face it does not find), or the face is an animal's (or
    // anything else the human-face gate takes for no human one).
    if (starts.dismisses(bestScore) || !starts.admits(face, greyFrame)) {
        checkScore = bestScore;
        return -1;
    }
    return renew(checkFailure, true);
}

int LandmarkTracker::fitAndRenew(const std::vector<int>& windowSizes, int iterations, double clamp,
                                 double tolerance, bool checkFailure, bool startedFromDetection, int level)
{
    fitLevel_ = level;
    if (level == 0) {
        fitter.fit(greyFrame, windowSizes, iterations, clamp, tolerance);
    } else {
        FrameLevels::poseToLevel(fitter.globalParams, level);
        fitter.fit(levels_.picture(level), windowSizes, iterations, clamp, tolerance);
        FrameLevels::poseToFrame(fitter.globalParams, level);
    }
    return renew(checkFailure, startedFromDetection);
}

double LandmarkTracker::scoreFit(int view)
{
    if (fitLevel_ == 0)
        return checker.score(view, greyFrame, shape);
    FrameLevels::shapeToLevel(shape, fitLevel_, levelShape_);
    return checker.score(view, levels_.picture(fitLevel_), levelShape_);
}

int LandmarkTracker::renew(bool checkFailure, bool startedFromDetection)
{
    fitter.shapeModel.computeShape2D(fitter.localParams, fitter.globalParams, shape);

    if (checkFailure) {
        checkScore = scoreFit(fitter.selectView());
        if (!(checkScore > 0.0))
            return -1;
    }

    templateRect = cutTemplate(startedFromDetection);
    if (templateRect.width == 0 || templateRect.height == 0)
        return -1;
    cv::Rect2d bounds;
    if (shapeBounds(bounds))
        faceSearch.setLastFace(cv::Rect(bounds));
    return 0;
}

void LandmarkTracker::placeInitialShape(const cv::Rect& face)
{
    placeShape(starts.initialShape, starts.placement, face, 0.0, shape);
}

FoundFace LandmarkTracker::findFace(const cv::Mat& grey)
{
    if (usesHogDetector())
        return faceSearch.search(grey, &detector);
    FoundFace face;
    face.rect = detector.detect(grey);
    if (face.rect.width > 0 && face.rect.height > 0)
        face.source = FoundFace::Source::Cascade;
    return face;
}

cv::Rect LandmarkTracker::relocateFace(const cv::Mat& grey)
{
    levels_.reset(grey);
    return relocateOnLevel();
}

cv::Rect LandmarkTracker::relocateOnLevel()
{
    const cv::Rect face = faceTemplate.relocate(levels_.picture(workingLevel), workingLevel);
    if (face.width > 0 && face.height > 0)
        templateMatch = faceTemplate.bestScore();
    return FrameLevels::rectToFrame(face, workingLevel);
}

cv::Rect LandmarkTracker::updateTemplate(const cv::Mat& grey, bool startedFromDetection)
{
    levels_.reset(grey);
    return cutTemplate(startedFromDetection);
}

cv::Rect LandmarkTracker::cutTemplate(bool startedFromDetection)
{
    const cv::Mat& grey = levels_.frame();
    cv::Rect2d bounds;
    if (!shapeBounds(bounds))
        return cv::Rect(0, 0, 0, 0);
    double xmin = bounds.x, ymin = bounds.y;
    double xmax = bounds.x + bounds.width, ymax = bounds.y + bounds.height;
    if (xmin < 0 || ymin < 0 || xmax >= grey.cols || ymax >= grey.rows) {
        // With the cascade, a shape that reaches the edge ends the track:
        // nothing would end a shape that slid off the face and out of the
        // picture. With the HOG detector, whose confirmations end such
        // shapes, a face partly out of the picture keeps its template while
        // enough of it is in: the part inside, less a margin on each cut
        // side, so that the template is still found when the face moves on
        // towards the edge by up to the margin.
        if (!usesHogDetector())
            return cv::Rect(0, 0, 0, 0);
        const double right = std::nextafter(static_cast<double>(grey.cols), 0.0);
        const double bottom = std::nextafter(static_cast<double>(grey.rows), 0.0);
        const double insideWidth = std::min(xmax, right) - std::max(xmin, 0.0);
        const double insideHeight = std::min(ymax, bottom) - std::max(ymin, 0.0);
        if (!(insideWidth > 0.0 && insideHeight > 0.0) ||
            insideWidth * insideHeight < kMinInsideShare * bounds.width * bounds.height)
            return cv::Rect(0, 0, 0, 0);
        const double marginX = kCutSideMargin * bounds.width;
        const double marginY = kCutSideMargin * bounds.height;
        if (xmin < 0)
            xmin = marginX;
        if (ymin < 0)
            ymin = marginY;
        if (xmax >= grey.cols)
            xmax = right - marginX;
        if (ymax >= grey.rows)
            ymax = bottom - marginY;
        if (!(xmax > xmin && ymax > ymin))
            return cv::Rect(0, 0, 0, 0);
    }

    // The region on the face's level, inside its picture (at level 0 the
    // frame's region as it is).
    workingLevel = FrameLevels::levelForFace(workingLevel, bounds.width);
    const int level = workingLevel;
    const cv::Mat& picture = levels_.picture(level);
    const double x0 = std::max(0.0, FrameLevels::toLevel(xmin, level));
    const double y0 = std::max(0.0, FrameLevels::toLevel(ymin, level));
    const double x1 = std::min(static_cast<double>(picture.cols), FrameLevels::toLevel(xmax, level));
    const double y1 = std::min(static_cast<double>(picture.rows), FrameLevels::toLevel(ymax, level));
    return FrameLevels::rectToFrame(faceTemplate.cut(picture, level, x0, y0, x1, y1, startedFromDetection), level);
}

bool LandmarkTracker::shapeBounds(cv::Rect2d& bounds) const
{
    const int n = shape.rows / 2;
    if (n < 1)
        return false;
    const double* xs = shape.ptr<double>();
    const double* ys = xs + n;
    double xmin = xs[0], xmax = xs[0], ymin = ys[0], ymax = ys[0];
    for (int i = 0; i < n; ++i) {
        // Any non-finite coordinate disqualifies the shape, not only one that
        // ends up as an extreme.
        if (!std::isfinite(xs[i]) || !std::isfinite(ys[i]))
            return false;
        xmin = std::min(xmin, xs[i]);
        xmax = std::max(xmax, xs[i]);
        ymin = std::min(ymin, ys[i]);
        ymax = std::max(ymax, ys[i]);
    }
    bounds = cv::Rect2d(xmin, ymin, xmax - xmin, ymax - ymin);
    return true;
}
