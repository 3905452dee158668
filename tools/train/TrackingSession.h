#pragma once
// The run loop's use of the tracker, frame by frame, without camera or window:
// wide windows (11, 9, 7) after a failed frame and at the start, narrow
// windows (7) after a tracked one, a fresh detection after every failure,
// iterations 5, clamp 3.0, tolerance 0.01. Stills and videos both go through it.
// Shared by the evaluator, the model builder's closing check and the benchmarks,
// so that all of them report the same figures for the same photos.

#include "LandmarkTracker.h"

#include <opencv2/core.hpp>

#include <vector>

struct FrameOutcome {
    bool tracked = false;      // track() returned 0
    bool detection = false;    // the frame started from a face detection
    bool faceFound = false;    // detection or re-location gave a rectangle
    double milliseconds = 0.0; // time spent in track()
};

class TrackingSession {
public:
    TrackingSession(LandmarkTracker& tracker, int framesPerDetection = -1, bool checkFailure = false);

    // Starts over as at the beginning of a run: the next frame detects with wide windows.
    void restart();
    FrameOutcome step(const cv::Mat& grey);
    // A first frame that starts from the given 2D shape instead of a detection
    // (to measure the fit apart from the detector and the placement).
    FrameOutcome stepFrom(const cv::Mat& grey, const cv::Mat& startShape);
    // The tracker's current 2D shape (2n x 1 CV_64F).
    const cv::Mat& shape() const { return tracker_.shape; }

private:
    LandmarkTracker& tracker_;
    int framesPerDetection_;
    bool checkFailure_;
    bool lastFrameFailed_ = true;
    const std::vector<int> narrowWindows_{7};
    const std::vector<int> wideWindows_{11, 9, 7};
};

// One frame of a still picture, as the host would see it.
struct StillFrame {
    FrameOutcome outcome;
    cv::Mat shape; // the tracker's 2D shape after the frame (a copy)
};

// A still photo shown to the run loop for `frames` frames: the first from a
// detection (or, when startShape is given, from that shape) with the windows
// 11, 9, 7, the following ones with window 7 after a tracked frame, or from a
// new detection with the wide windows after a frame that was not tracked.
std::vector<StillFrame> trackStill(LandmarkTracker& tracker, const cv::Mat& grey, int frames = 3,
                                   const cv::Mat& startShape = cv::Mat());

// The error of a frame against the annotated shape: the normalised mean error
// of its shape when detection or re-location found a face (the fitted shape is
// what the host sees, also when the tracker declines to go on from it), 1.0
// when no face was found or the shape is not finite.
double stillFrameError(const StillFrame& frame, const cv::Mat& annotated);
