#pragma once
// The reader of OpenCV's Haar cascade XML files, by which the trainer takes
// one of OpenCV's trained cascades into a tracker model.

#include "detect/HaarCascade.h"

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

} // namespace CascadeImport
