/*
 * Runs the tracker one grey image at a time and reports how each frame went. Every step passes its
 * success on through lastFrameFailed_, which picks the wide or narrow windows of the next step,
 * and asks the tracker for a new detection after a failure. The shape and the frame counter live
 * in the tracker, not here, so a session on a used tracker needs restart() first, as trackStill
 * does.
 */
#include "TrackingSession.h"

#include "FaceData.h"

#include <chrono>
#include <cmath>

TrackingSession::TrackingSession(LandmarkTracker& tracker, int framesPerDetection, bool checkFailure)
    : tracker_(tracker), framesPerDetection_(framesPerDetection), checkFailure_(checkFailure)
{
}

void TrackingSession::restart()
{
    tracker_.requestDetection();
    lastFrameFailed_ = true;
}

FrameOutcome TrackingSession::step(const cv::Mat& grey)
{
    FrameOutcome outcome;
    // The tracker detects exactly when its counter says so (see track()).
    const std::int64_t counter = tracker_.frameCounter;
    // A negative framesPerDetection_ turns periodic detection off, leaving only a negative counter
    // to cause one. With 10, a counter of 10 still tracks and 11 detects. The counter is copied
    // beforehand because track() changes it.
    outcome.detection = counter < 0 || (framesPerDetection_ >= 0 && counter > framesPerDetection_);
    const auto start = std::chrono::steady_clock::now();
    const int result = tracker_.track(grey, lastFrameFailed_ ? wideWindows_ : narrowWindows_,
                                      framesPerDetection_, 5, 3.0, 0.01, checkFailure_);
    outcome.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    outcome.tracked = result == 0;
    // A missing rectangle is the only failure that resets the counter itself.
    outcome.faceFound = tracker_.frameCounter >= 0;
    if (!outcome.tracked)
        tracker_.requestDetection();
    lastFrameFailed_ = !outcome.tracked;
    return outcome;
}

FrameOutcome TrackingSession::stepFrom(const cv::Mat& grey, const cv::Mat& startShape)
{
    FrameOutcome outcome;
    outcome.detection = true;
    outcome.faceFound = true;
    const auto start = std::chrono::steady_clock::now();
    // The steps of track() after a detection, with the shape given.
    startShape.copyTo(tracker_.shape);
    LandmarkFitter& fitter = tracker_.fitter;
    fitter.shapeModel.estimateParameters(tracker_.shape, fitter.localParams, fitter.globalParams);
    fitter.fit(grey, lastFrameFailed_ ? wideWindows_ : narrowWindows_, 5, 3.0, 0.01);
    // The given shape is replaced by the one the fitted parameters produce, so the result is a
    // model shape.
    fitter.shapeModel.computeShape2D(fitter.localParams, fitter.globalParams, tracker_.shape);
    // A counter of 1 lets the next step() track on from this shape, unless framesPerDetection_ is
    // 0, since 1 > 0 detects.
    tracker_.frameCounter = 1;
    tracker_.templateRect = tracker_.updateTemplate(grey, true);
    outcome.tracked = tracker_.templateRect.width > 0 && tracker_.templateRect.height > 0;
    outcome.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!outcome.tracked)
        tracker_.requestDetection();
    lastFrameFailed_ = !outcome.tracked;
    return outcome;
}

std::vector<StillFrame> trackStill(LandmarkTracker& tracker, const cv::Mat& grey, int frames, const cv::Mat& startShape)
{
    TrackingSession session(tracker);
    session.restart();
    std::vector<StillFrame> result;
    for (int frame = 0; frame < frames; ++frame) {
        StillFrame f;
        f.outcome = frame == 0 && !startShape.empty() ? session.stepFrom(grey, startShape) : session.step(grey);
        // shape() refers to the tracker's own matrix, which later frames overwrite, hence the
        // clone.
        f.shape = session.shape().clone();
        result.push_back(f);
    }
    return result;
}

double stillFrameError(const StillFrame& frame, const cv::Mat& annotated)
{
    if (!frame.outcome.faceFound)
        return 1.0;
    const double error = normalisedMeanError(frame.shape, annotated);
    return std::isfinite(error) ? error : 1.0;
}
