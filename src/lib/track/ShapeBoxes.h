#pragma once
// The bounding boxes of 2D shapes (2n x 1 CV_64F, x then y) and what the
// frame policy reads from them: whether two shapes lie on one face, whether
// a shape reaches past the picture's edge, whether it jumped in one frame.

#include <opencv2/core.hpp>

// Bounding box of a 2n x 1 shape; false when it has no point or one that is not finite.
bool boundsOf(const cv::Mat& shape, cv::Rect2d& box);
// Two shapes lie on one face: their boxes share kSameFaceShare of the smaller.
bool sameFace(const cv::Mat& a, const cv::Mat& b);
constexpr double kSameFaceShare = 0.5;
// Whether a shape's box reaches past the edge of a frame of this size (or it has no box).
bool reachesPastEdge(const cv::Mat& shape, cv::Size frame);
// Whether a shape's box moved from `before` by more than kJumpShare of its
// size in one frame (re-location onto something else, often as a face
// leaves the picture), or it has no box.
bool jumped(const cv::Rect2d& before, const cv::Mat& shape);
constexpr double kJumpShare = 0.3;
