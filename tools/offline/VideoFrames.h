#pragma once
// Frames for the measurements: the shared videos as grey 640 x 480 pictures,
// each video frame scaled down when it does not fit and centred on black,
// as a webcam at arm's length would show the face.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// Frame size every measurement uses.
const cv::Size kBenchFrameSize(640, 480);

// Grey copy of `frame` centred in a black picture of `size`; scaled down
// (keeping its aspect) first when larger in either dimension.
cv::Mat padInto(const cv::Mat& frame, cv::Size size = kBenchFrameSize);

// Up to maxFrames (all when <= 0) frames of a video, padded; empty when the
// video cannot be read.
std::vector<cv::Mat> loadPaddedVideo(const std::string& path, int maxFrames = 0);

// The *.mp4 files of a folder in name order.
std::vector<std::string> listVideos(const std::string& folder);

// File name without folder and extension.
std::string baseName(const std::string& path);
