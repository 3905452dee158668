/*
 * Replays one grey picture through a FrameTracker, timing each call, and scores single frames with
 * failures mapped to 1.0.
 */
#include "StillTracking.h"

#include "FaceData.h"

#include <chrono>
#include <cmath>

std::vector<StillFrame> trackStill(FrameTracker& tracker, const cv::Mat& grey, int frames,
                                   const cv::Mat& startShape)
{
    tracker.restart();
    std::vector<StillFrame> result;
    for (int frame = 0; frame < frames; ++frame) {
        StillFrame f;
        const auto start = std::chrono::steady_clock::now();
        // The start shape serves frame 0 only, since later frames must go on from the state the
        // tracker has reached.
        f.result = frame == 0 && !startShape.empty() ? tracker.trackFrom(grey, startShape)
                                                      : tracker.track(grey);
        f.milliseconds = std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - start)
                             .count();
        // Copies of a cv::Mat share their data, so without clone a later frame could change the
        // stored shapes.
        f.shape = tracker.shape().clone();
        f.fitted = tracker.fittedShape().empty() ? f.shape.clone() : tracker.fittedShape().clone();
        result.push_back(f);
    }
    return result;
}

double stillFrameError(const StillFrame& frame, const cv::Mat& annotated)
{
    if (!frame.result.faceFound)
        return 1.0;
    const double error = normalisedMeanError(frame.shape, annotated);
    return std::isfinite(error) ? error : 1.0;
}
