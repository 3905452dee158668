#pragma once
// Trackers over a sequence of frames, as the measuring modes run them: ours
// as the run loop runs it (a freshly loaded model, detection only when
// needed, the run loop's windows and constants, with or without the failure
// check), dlib's detector and predictor on every frame.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

class DlibPeer;

// Per frame, the tracker's landmarks where it reported the frame tracked,
// an empty matrix where it did not.
using ShapeSequence = std::vector<cv::Mat>;

// Our tracker over the frames from a model freshly loaded from modelPath
// (throws ModelError when it cannot be read), as brovik --video would run it.
ShapeSequence trackSequence(const std::string& modelPath, const std::vector<cv::Mat>& greyFrames, bool checkFailure);

// dlib's points of the largest face it finds on each frame.
ShapeSequence dlibSequence(DlibPeer& dlib, const std::vector<cv::Mat>& greyFrames, int upsample);

// A picture read as the run loop sees a video or image-sequence frame: in
// colour, then converted to grey. Empty when it cannot be read.
cv::Mat readGreyFrame(const std::string& path);

// The .jpg and .png files directly in a folder, in name order.
std::vector<std::string> listImages(const std::string& folder);
// The folders directly in a folder, in name order.
std::vector<std::string> listFolders(const std::string& folder);

// Frames with a shape.
int shapeCount(const ShapeSequence& shapes);
