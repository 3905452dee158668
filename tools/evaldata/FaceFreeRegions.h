#pragma once
// Geometry of the face-free measurement frames: which parts of a picture lie
// well away from every face in it, and how such a part becomes a 640 x 480
// frame.

#include <opencv2/core.hpp>

#include <vector>

// A face's box grown so that hair, ears and chin stay out of the regions
// around it: `side` of the box's width on the left and on the right, `above`
// and `below` of its height over and under it.
cv::Rect growKeepOut(const cv::Rect& face, double side = 0.35, double above = 0.7, double below = 0.35);

// Sides of a rectangle, to be combined with |.
enum StripSide { kLeftStrip = 1, kRightStrip = 2, kStripAbove = 4, kStripBelow = 8, kAllStrips = 15 };

// The full strips of a picture of `size` beside `keepOut` on the given sides
// (left of it, right of it, above it, below it; each clipped to the
// picture), largest first, without those that meet any rectangle of
// `others` or whose shorter side is below minSide pixels.
std::vector<cv::Rect> stripsAround(const cv::Size& size, const cv::Rect& keepOut, const std::vector<cv::Rect>& others,
                                   int minSide, int sides = kAllStrips);

// `region` scaled to fit `frame` (by at most maxScale, shrunk as needed) and
// centred on black; the scale used goes to `scale` when given.
cv::Mat fitIntoFrame(const cv::Mat& region, const cv::Size& frame, double maxScale, double* scale = nullptr);

// Bounding box of a 2n x 1 CV_64F shape (all x, then all y), rounded outwards.
cv::Rect shapeBox(const cv::Mat& shape);
