#pragma once
// Draws a fitted face into a BGR image: the triangle mesh in black, the
// connections in blue, the visible landmarks as small red circles.

#include <opencv2/core.hpp>

// shape: 2n x 1 CV_64F (x's, then y's). connectivity: 2 x K CV_32S pairs.
// visibility: CV_32S, entry k non-zero when landmark k is visible. The
// triangulation (T x 3 CV_32S) is the process-wide one of SharedState.
// Indices outside 0..n-1 or beyond the visibility vector count as not
// visible, so nothing outside shape or visibility is read.
void drawOverlay(cv::Mat& image, const cv::Mat& shape, const cv::Mat& connectivity, const cv::Mat& visibility);

// The same with the triangulation passed in.
void drawOverlay(cv::Mat& image, const cv::Mat& shape, const cv::Mat& connectivity, const cv::Mat& visibility,
                 const cv::Mat& triangulation);
