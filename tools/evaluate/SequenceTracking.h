#pragma once
// Trackers over a sequence of frames, as the measuring modes run them: ours
// through the run loop's frame policy (FrameTracker: a freshly loaded model,
// detection only when needed, with or without the failure check), dlib's
// detector and predictor on every frame.

#include "track/FrameTracker.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

class DlibPeer;

// Per frame, the tracker's landmarks where it reported the frame tracked,
// an empty matrix where it did not.
using ShapeSequence = std::vector<cv::Mat>;

// Our tracker over the frames from a model freshly loaded from modelPath
// (throws ModelError when it cannot be read), as brovik --video would run it
// with these settings: the published landmarks, or with `fits` the fits
// before refinement. With a scale other than 1 every frame is resampled
// linearly by it before it is tracked (as brovik -s resamples), one at a
// time, and the landmarks are mapped back to the frame's pixels (pixel
// centres: x in the scaled frame is scale (x + 0.5) - 0.5 in it).
ShapeSequence trackSequence(const std::string& modelPath, const std::vector<cv::Mat>& greyFrames,
                            const TrackingSettings& settings, bool fits = false, double scale = 1.0);
// The same with the run loop's settings, with or without the failure check.
ShapeSequence trackSequence(const std::string& modelPath, const std::vector<cv::Mat>& greyFrames, bool checkFailure);

// A face tracked in a frame, and per frame every face tracked in it.
struct TrackedShape {
    int id = -1;
    cv::Mat shape; // 2n x 1 CV_64F
};
using FaceSequence = std::vector<std::vector<TrackedShape>>;

// Our tracker over the frames with the settings (maxFaces among them), as
// trackSequence: every face it tracked in each frame with its id.
FaceSequence trackFaceSequence(const std::string& modelPath, const std::vector<cv::Mat>& greyFrames,
                               const TrackingSettings& settings);

// dlib's points of the largest face it finds on each frame.
ShapeSequence dlibSequence(DlibPeer& dlib, const std::vector<cv::Mat>& greyFrames, int upsample);

// A still picture in grey: read in colour, then converted, as a camera frame
// reaches the tracker. Empty when it cannot be read.
cv::Mat readGreyFrame(const std::string& path);

// The frames of an image sequence (DIR/%04d.jpg) or video read exactly as
// brovik --video reads them (the run loop's file source: OpenCV's FFmpeg
// back end first, which decodes JPEG frames a little differently from
// cv::imread), each converted to grey. False when it cannot be opened.
bool readSequence(const std::string& pathOrPattern, std::vector<cv::Mat>& greyFrames);

// The image-sequence pattern of a folder whose pictures are named 0000.EXT,
// 0001.EXT, ... (the names `frames` in order); empty when they are not so named.
std::string sequencePattern(const std::string& folder, const std::vector<std::string>& frames);

// The .jpg and .png files directly in a folder, in name order.
std::vector<std::string> listImages(const std::string& folder);
// The folders directly in a folder, in name order.
std::vector<std::string> listFolders(const std::string& folder);

// Frames with a shape.
int shapeCount(const ShapeSequence& shapes);
