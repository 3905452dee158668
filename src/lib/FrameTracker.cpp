#include "FrameTracker.h"

FrameTracker::FrameTracker(const TrackingSettings& settings) : settings_(settings) {}

FrameTracker::FrameTracker(const std::string& modelPath, const TrackingSettings& settings)
    : settings_(settings)
{
    load(modelPath);
}

void FrameTracker::load(const std::string& modelPath)
{
    tracker_.load(modelPath);
    restart();
}

FrameResult FrameTracker::track(const cv::Mat& image)
{
    const int status = tracker_.track(image, nextWindows(), settings_.framesPerDetection,
                                      settings_.iterations, settings_.clamp, settings_.tolerance,
                                      settings_.checkFailure);
    return conclude(status);
}

FrameResult FrameTracker::trackFrom(const cv::Mat& image, const cv::Mat& startShape)
{
    const int status =
        tracker_.trackFrom(image, startShape, nextWindows(), settings_.iterations,
                           settings_.clamp, settings_.tolerance, settings_.checkFailure);
    return conclude(status);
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

void FrameTracker::requestDetection() { tracker_.requestDetection(); }

void FrameTracker::restart()
{
    tracker_.requestDetection();
    lastFrameFailed_ = true;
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
