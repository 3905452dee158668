#pragma once
// Small consistent warps and failure checkers for tests.

#include "check/FailureChecker.h"
#include "check/PiecewiseAffineWarp.h"

#include <opencv2/core.hpp>

// Five landmarks: the corners of the square [x0, x0 + side] x [y0, y0 + side]
// (clockwise from the top left) and its centre; 10 x 1 CV_64F.
cv::Mat squareShape(double x0, double y0, double side);
// The four triangles between the square's sides and its centre; 4 x 3 CV_32S.
cv::Mat squareTriangles();
// The warp built from squareShape(x0, y0, side) and squareTriangles().
PiecewiseAffineWarp makeSquareWarp(double x0 = 2.0, double y0 = 3.0, double side = 10.0);

// A failure checker on makeSquareWarp() with the given bias and weights
// (N x 1 CV_64F, N the warp's pixel count; empty gives weights 1, -1, 1, ...).
FailureChecker makeSquareChecker(double bias, const cv::Mat& weights = cv::Mat());

// `shape` (2n x 1) moved by (dx, dy).
cv::Mat shiftedShape(const cv::Mat& shape, double dx, double dy);
