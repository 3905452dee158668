#pragma once
// Still photos shown to the run loop's frame policy (FrameTracker) frame by
// frame, for the evaluator, the model builder's closing check and the
// benchmarks, so that all of them report the same figures for the same photos.

#include "FaceData.h"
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
// The same with the first frame started from a found face (FrameTracker::trackFromFace).
std::vector<StillFrame> trackStillFromFace(FrameTracker& tracker, const cv::Mat& grey, int frames,
                                           const FoundFace& face);

// The face box that the HOG detector's frontal filter would have to find for
// its placement to put the initial shape best onto `annotated` (least
// squares over all points; with the box's roll): a perfect frontal detector,
// for measuring the fit from a found face apart from the detector. The
// tracker's model must have the HOG placement (not found() otherwise).
FoundFace annotationBox(const LandmarkTracker& tracker, const cv::Mat& annotated);

// The start that training fits of an annotated face begin from: the model's
// initial shape aligned to the annotation, or, for a face in the 3D
// convention (which may be turned far: a frontal shape aligned to it starts
// far from it), the model's mean shape at the annotation's pose.
cv::Mat annotationStart(LandmarkTracker& tracker, const AnnotatedFace& face);

// The error of a frame against the annotated shape: the normalised mean error
// of its shape when the frame found a face (the fitted shape is what the host
// sees, also when the tracker declines to go on from it), 1.0 when no face
// was found or the shape is not finite.
double stillFrameError(const StillFrame& frame, const cv::Mat& annotated);
