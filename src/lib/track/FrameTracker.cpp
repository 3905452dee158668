#include "track/FrameTracker.h"

#include "track/ShapeBoxes.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

// Rounds of the parameter estimation from the refined shape, started from
// the fit's own parameters: the refined shape lies near the fit, and two
// rounds track the validation clips and photos as well as the full
// estimation from zero (which takes its 100 rounds, about 3 ms, on these
// shapes).
const int kRefinedShapeRounds = 2;


// Least overlap (intersection over union) of the tracked shape's box with
// the box a detected face would start from, for the shape to cover the face.
// Right fits on the validation photos overlap their face's start by 0.6 and
// more; fits that slid onto the nose and mouth or a quarter face aside mostly
// by less than half.
const double kCoveringOverlap = 0.5;

} // namespace

FrameTracker::FrameTracker(const TrackingSettings& settings) { setSettings(settings); }

FrameTracker::FrameTracker(const std::string& modelPath, const TrackingSettings& settings)
{
    setSettings(settings);
    load(modelPath);
}

FrameTracker::~FrameTracker() = default;

void FrameTracker::setSettings(const TrackingSettings& settings)
{
    const bool wasSeveral = severalFaces();
    settings_ = settings;
    tracker_.detectorChoice = settings.detector;
    tracker_.starts.rolls.clear();
    for (const double degrees : settings.rolledStarts)
        tracker_.starts.rolls.push_back(degrees * CV_PI / 180.0);
    tracker_.starts.scales = settings.scaledStarts;
    tracker_.starts.yaws.clear();
    for (const double degrees : settings.yawedStarts)
        tracker_.starts.yaws.push_back(degrees * CV_PI / 180.0);
    tracker_.starts.keypointStartsOnHogFaces = settings.keypointStartsOnHogFaces;
    tracker_.starts.dismissRejected = settings.dismissRejectedStarts;
    tracker_.starts.humanFacesOnly = settings.humanFacesOnly;
    if (tracker_.starts.humanFaces.networkPath() != settings.faceNetwork)
        tracker_.starts.humanFaces = HumanFaceGate(settings.faceNetwork);
    if (tracker_.faceSearch.settings().cnnNetwork != settings.faceNetwork) {
        FaceSearch::Settings search = tracker_.faceSearch.settings();
        search.cnnNetwork = settings.faceNetwork;
        tracker_.faceSearch = FaceSearch(search);
        tracker_.faceSearch.setShapeMean(tracker_.fitter.shapeModel.mean);
        onWorker_.stopWorker(); // its search is the old one's
    }
    // Between one face and several the faces are found afresh.
    if (wasSeveral != severalFaces())
        restart();
    else if (severalFaces())
        followed_.renewSearchForMore();
}

void FrameTracker::load(const std::string& modelPath)
{
    onWorker_.stopWorker(); // its detectors are the old model's
    tracker_.load(modelPath);
    mirror_ = mirrorPermutation(tracker_.fitter.shapeModel.mean);
    restart();
}

FrameResult FrameTracker::track(const cv::Mat& image)
{
    if (severalFaces())
        return followed_.track(image);
    // Refinement follows whatever started the frame's fit: a continued frame,
    // a detection, the worker's answer or a restart after a confirmation.
    FrameResult result = asynchronous() ? onWorker_.track(image) : trackSynchronously(image);
    refine(result);
    updateSingleFace(result);
    return result;
}

void FrameTracker::updateSingleFace(const FrameResult& result)
{
    if (!result.tracked) {
        singleId_ = -1;
        trackedFaces_.clear();
        return;
    }
    const bool continued = singleId_ >= 0 && !result.startedFromDetection && !result.restarted;
    if (!continued && !(singleId_ >= 0 && sameFace(singleShape_, tracker_.shape)))
        singleId_ = nextId_++;
    tracker_.shape.copyTo(singleShape_);
    trackedFaces_.resize(1);
    FaceInFrame& face = trackedFaces_.front();
    face.id = singleId_;
    face.shape = tracker_.shape;
    face.globalParameters = tracker_.fitter.globalParams;
    face.view = result.view;
    face.checkScore = tracker_.checkScore;
}

FrameResult FrameTracker::trackFrom(const cv::Mat& image, const cv::Mat& startShape)
{
    const int status =
        tracker_.trackFrom(image, startShape, nextWindows(), settings_.iterations,
                           settings_.clamp, settings_.tolerance, settings_.checkFailure);
    FrameResult result = concludeRestart(status);
    refine(result);
    updateSingleFace(result);
    return result;
}

FrameResult FrameTracker::trackFromFace(const cv::Mat& image, const FoundFace& face)
{
    FrameResult result = startFrom(image, face);
    refine(result);
    return result;
}

void FrameTracker::refine(const FrameResult& result)
{
    if (!result.faceFound) {
        // Nothing was fitted: the shape stays, and so does nothing to blend.
        blendable_ = false;
        return;
    }
    cv::Mat& shape = tracker_.shape;
    shape.copyTo(fitted_);
    ShapeRefiner& refiner = tracker_.refinerFor(result.view);
    if (!settings_.refine || refiner.empty()) {
        blendable_ = false;
        return;
    }
    // A fit that moves to the other refiner (a head turning far aside or
    // back) starts its blend afresh: the refinements are not alike.
    const bool sameRefiner = &refiner == lastRefiner_;
    lastRefiner_ = &refiner;
    // On the face's working level, the shape mapped there and back.
    const int level = tracker_.workingLevel;
    if (level == 0) {
        ensemble_.refine(refiner, tracker_.greyFrame, shape, settings_.ensemble, mirror_);
    } else {
        FrameLevels::shapeToLevel(shape, level, levelShape_);
        ensemble_.refine(refiner, tracker_.levelPicture(level), levelShape_, settings_.ensemble, mirror_);
        levelShape_.copyTo(shape);
        FrameLevels::shapeToFrame(shape, level);
    }
    const double blend = settings_.refinementBlend;
    if (blend < 1.0) {
        // Continued from the frame before: blend with its refinement, which
        // moves with the fit because it is held in the fit's own frame.
        const bool continued = blendable_ && sameRefiner && !result.startedFromDetection && !result.restarted;
        referenceOffset(refiner.referenceShape, fitted_, shape, fitted_, newOffset_);
        if (continued)
            cv::addWeighted(newOffset_, blend, offset_, 1.0 - blend, 0.0, offset_);
        else
            newOffset_.copyTo(offset_);
        fitted_.copyTo(shape);
        addReferenceOffset(refiner.referenceShape, shape, offset_);
    }
    if (settings_.continueFromRefined && result.tracked) {
        LandmarkFitter& fitter = tracker_.fitter;
        fitter.shapeModel.estimateParametersFrom(shape, fitter.localParams, fitter.globalParams,
                                                 kRefinedShapeRounds);
    }
    if (settings_.steadiness > 0.0) {
        // Steadiness: a point moves from where it was published in the frame
        // before by the share min(1, d / limit) of its displacement d, so that
        // small displacements are damped and large ones pass whole.
        const bool continued = blendable_ && !result.startedFromDetection && !result.restarted &&
                               published_.size() == shape.size();
        if (continued) {
            double m[4];
            referenceToImage(refiner.referenceShape, shape, m);
            const double limit = settings_.steadiness * std::sqrt(std::abs(m[0] * m[3] - m[1] * m[2]));
            const int n = shape.rows / 2;
            double* s = shape.ptr<double>();
            const double* p = published_.ptr<double>();
            for (int i = 0; i < n; ++i) {
                const double dx = s[i] - p[i], dy = s[n + i] - p[n + i];
                const double share = limit > 0.0 ? std::min(1.0, std::hypot(dx, dy) / limit) : 1.0;
                s[i] = p[i] + share * dx;
                s[n + i] = p[n + i] + share * dy;
            }
        }
        shape.copyTo(published_);
    }
    blendable_ = result.tracked;
}

FrameResult FrameTracker::trackSynchronously(const cv::Mat& image)
{
    const int status = tracker_.track(image, nextWindows(), settings_.framesPerDetection,
                                      settings_.iterations, settings_.clamp, settings_.tolerance,
                                      settings_.checkFailure);
    FrameResult result = conclude(status);
    if (!result.tracked || result.startedFromDetection) {
        framesSinceConfirmation_ = 0; // a detection is its own confirmation
        return result;
    }
    ++framesSinceConfirmation_;
    const bool changed = pictureChanged(result);
    if (!changed && !confirmationDue())
        return result;
    framesSinceConfirmation_ = 0;
    result.confirming = true;
    const std::vector<FoundFace> faces = tracker_.faceSearch.wholeFrameFaces(tracker_.greyFrame);
    FoundFace face;
    if (!uncoveredFace(tracker_.shape, faces, face)) {
        result.confirmed = !faces.empty();
        if (faces.empty() && unconfirmedFitRejected(changed))
            endTrack(result);
        return result;
    }
    FrameResult again = startFrom(image, face);
    again.confirming = true;
    again.restarted = true;
    return again;
}

FrameResult FrameTracker::startFrom(const cv::Mat& image, const FoundFace& face)
{
    const int status = tracker_.trackFromFace(image, face, settings_.wideWindows, settings_.iterations,
                                              settings_.clamp, settings_.tolerance, settings_.checkFailure);
    return concludeRestart(status);
}

bool FrameTracker::confirmationDue() const { return confirmationDue(framesSinceConfirmation_, tracker_.checkScore); }

bool FrameTracker::confirmationDue(std::int64_t framesSinceConfirmation, double checkScore) const
{
    if (!confirms())
        return false;
    if (framesSinceConfirmation >= settings_.framesPerConfirmation)
        return true;
    return settings_.checkFailure && checkScore < settings_.doubtfulScore &&
           framesSinceConfirmation >= kFramesBetweenDoubts;
}

bool FrameTracker::unconfirmedFitRejected(bool afterChange)
{
    if (!settings_.endRejectedTracks)
        return false;
    // With the check the fit has been scored, and accepted, already.
    if (!settings_.checkFailure)
        tracker_.checkScore = tracker_.scoreFit(tracker_.fitter.selectView());
    const double score = tracker_.checkScore;
    return !(score > 0.0) || (afterChange && score < settings_.convincingScore);
}

bool FrameTracker::pictureChanged(const FrameResult& result) const
{
    // A NaN (no re-location: a detection, a start) compares false.
    return confirms() && result.tracked && !result.startedFromDetection && !result.restarted &&
           tracker_.templateMatch < settings_.changedPictureMatch;
}

void FrameTracker::endTrack(FrameResult& result)
{
    result.tracked = false;
    result.endedByCheck = true;
    tracker_.requestDetection();
    lastFrameFailed_ = true;
}

bool FrameTracker::covers(const cv::Mat& shape, const FoundFace& face) const
{
    cv::Mat start;
    tracker_.starts.placedShape(face, start);
    cv::Rect2d a, b;
    if (!boundsOf(shape, a) || !boundsOf(start, b))
        return false;
    const double common = (a & b).area();
    const double either = a.area() + b.area() - common;
    return either > 0.0 && common >= kCoveringOverlap * either;
}

bool FrameTracker::uncoveredFace(const cv::Mat& shape, const std::vector<FoundFace>& faces, FoundFace& face) const
{
    for (const FoundFace& f : faces)
        if (covers(shape, f))
            return false;
    face = chosenFace(faces);
    return face.found();
}

void FrameTracker::waitForDetection()
{
    onWorker_.waitIdle();
}

FrameResult FrameTracker::concludeRestart(int status)
{
    ++trackNumber_;
    FrameResult result = conclude(status);
    lost_ = !result.tracked;
    framesSinceConfirmation_ = 0;
    framesSinceDetection_ = 0;
    return result;
}

FrameResult FrameTracker::conclude(int status)
{
    const FrameStart& start = tracker_.lastStart;
    FrameResult result;
    result.tracked = status == 0;
    result.startedFromDetection = start.fromDetection;
    result.face = start.face;
    result.faceFound = start.fromShape || (start.face.width > 0 && start.face.height > 0);
    result.view = result.faceFound ? tracker_.fitter.selectView() : -1;

    // A frame that was not tracked leaves nothing to continue from: the next
    // one detects, and fits coarse to fine.
    if (!result.tracked)
        tracker_.requestDetection();
    lastFrameFailed_ = !result.tracked;
    return result;
}

void FrameTracker::requestDetection()
{
    if (severalFaces()) {
        followed_.requestDetection();
        return;
    }
    if (asynchronous()) {
        // Tracking goes on until the worker's answer.
        onWorker_.wantSearch(!lost_);
        return;
    }
    tracker_.requestDetection();
    // While lost too, the next frame runs the whole search.
    tracker_.faceSearch.startSearchesAfresh();
}

void FrameTracker::restart()
{
    tracker_.requestDetection();
    tracker_.faceSearch.forgetLastFace();
    tracker_.faceSearch.startSearchesAfresh();
    lastFrameFailed_ = true;
    lost_ = true;
    ++trackNumber_;
    framesSinceConfirmation_ = 0;
    framesSinceDetection_ = 0;
    onWorker_.restart();
    blendable_ = false;
    fitted_.release();
    nextId_ = 0;
    singleId_ = -1;
    trackedFaces_.clear();
    followed_.restart();
    // An answer about the faces before is of no use (the one face's path
    // tells by the track number).
    if (severalFaces())
        onWorker_.discardAnswer();
}

const std::vector<int>& FrameTracker::nextWindows() const
{
    return lastFrameFailed_ ? settings_.wideWindows : settings_.narrowWindows;
}

const cv::Mat& FrameTracker::visibility(int view) const
{
    static const cv::Mat none;
    const std::vector<cv::Mat>& all = tracker_.fitter.visibility;
    return view >= 0 && static_cast<size_t>(view) < all.size() ? all[static_cast<size_t>(view)]
                                                               : none;
}
