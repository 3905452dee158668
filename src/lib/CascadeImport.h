#pragma once
// Conversion between the detector's HaarCascade data and OpenCV's cascade
// XML formats. Used to import OpenCV's trained Haar cascades into a tracker
// model, and by FaceDetector to hand its cascade to cv::CascadeClassifier.

#include "FaceDetector.h"

#include <opencv2/core/persistence.hpp>

#include <string>

namespace CascadeImport {

// Reads an OpenCV Haar cascade file in either of OpenCV's XML layouts:
// the current one (type "opencv-cascade-classifier", BOOST stages of HAAR
// features, as in /usr/share/opencv4/haarcascades) or the older one (type
// "opencv-haar-classifier": trees of nodes with left/right values or node
// links, stages with parent and next links). Node and leaf indices follow
// OpenCV's convention: a value > 0 is a node index, a value <= 0 is minus a
// leaf index. Stage links of the older layout are kept as stored (child is
// derived as OpenCV derives it); the current layout gives a plain chain.
// Prints an "ERROR(...) : ..." line and throws ModelError when the file
// cannot be opened or does not hold a Haar cascade.
HaarCascade readFile(const std::string& path);

// The same for the cascade's node of an opened cv::FileStorage.
HaarCascade readNode(const cv::FileNode& node);

// The cascade in OpenCV's current layout as XML text, for cv::FileStorage
// with FileStorage::MEMORY; its first top-level node is what
// cv::CascadeClassifier::read takes. Stage links are not expressed in that
// layout: the stages are written as a chain, so callers must only pass
// chains (FaceDetector::prepareCascade checks this).
std::string toOpenCvXml(const HaarCascade& cascade);

} // namespace CascadeImport
