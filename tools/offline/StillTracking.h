#pragma once
// Still photos shown to the run loop's frame policy (FrameTracker) frame by
// frame, for the evaluator, the model builder's closing check and the
// benchmarks, so that all of them report the same figures for the same photos.

#include "track/FrameTracker.h"

#include <opencv2/core.hpp>

#include <vector>

// One frame of a still picture, as the host would see it.
struct StillFrame {
    FrameResult result;
    double milliseconds = 0.0; // time spent tracking the frame
    cv::Mat shape;             // the tracker's 2D shape after the frame (a copy)
    cv::Mat fitted;            // its fit before refinement (a copy; the shape where nothing refines)
};

// A still photo shown for `frames` frames from the start of a run: the first
// from a detection (or, when startShape is given, from that shape), each
// following one as the frame policy decides after the one before.
std::vector<StillFrame> trackStill(FrameTracker& tracker, const cv::Mat& grey, int frames = 3,
                                   const cv::Mat& startShape = cv::Mat());

// The error of a frame against the annotated shape: the normalised mean error
// of its shape when the frame found a face (the fitted shape is what the host
// sees, also when the tracker declines to go on from it), 1.0 when no face
// was found or the shape is not finite.
double stillFrameError(const StillFrame& frame, const cv::Mat& annotated);
