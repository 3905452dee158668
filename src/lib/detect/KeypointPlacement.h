#pragma once
// The start shape for a face whose eyes, nose tip and mouth a detector has
// located (CnnFace's keypoints), so that a turned face starts turned: the
// model's mean 3D shape turned by the yaw and pitch whose projection fits
// those four points best, then rotated in the picture's plane, scaled and
// moved onto them. Least squares over a grid (yaw -80 to 80 degrees in steps
// of 2.5, pitch -20 to 20 in steps of 5), the similarity in closed form for
// each; of equal fits the smaller pitch. The model's points for the four
// (68-point markup): the centres of points 36-41 and of 42-47, the midpoint
// of 30 and 33 (the network's nose tip lies between them), the centre of
// 48-59.
//
// The result is a 2D shape (2n x 1, all x then all y) from which the
// tracker estimates its parameters, as from a placement in a box.

#include <opencv2/core.hpp>

#include <array>

// Writes the start shape into `shape` and its yaw (radians, the model's
// convention before the rotation in the picture's plane) into *yaw when
// given; false (shape untouched) for a mean shape that is not of 68 points
// or keypoints that are not finite or coincide.
bool placeByKeypoints(const cv::Mat& mean3D, const std::array<cv::Point2d, 6>& keypoints, cv::Mat& shape,
                      double* yaw = nullptr);
