#pragma once
// Cascades and images for detector tests.

#include "detect/FaceDetector.h"

#include <opencv2/core.hpp>

#include <string>

// OpenCV's frontal face cascade from Debian's opencv-data package.
std::string openCvFrontalFaceCascadePath();

// A valid cascade of one stage with one two-node tree on a 4 x 4 window:
// small enough to write by hand into synthetic tracker models.
HaarCascade tinyHaarCascade();

// A detector holding `cascade` with the given parameters, ready to detect.
FaceDetector makeDetector(const HaarCascade& cascade, int requiredNeighbours = 2,
                          int smallestFace = 20, double reduction = 1.0, double pyramidStep = 1.1);

// Intersection over union of two shapes' bounding boxes (shapeBounds).
double shapeBoxOverlap(const cv::Mat& a, const cv::Mat& b);

// A BGR frame scaled to fit 480 rows and centred on a black 640 x 480
// picture, like a webcam frame of a face at arm's length.
cv::Mat padToWebcamFrame(const cv::Mat& frame);
