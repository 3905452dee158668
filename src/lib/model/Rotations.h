#pragma once
// Rotations of the shape model: the pose angles of the global parameters
// (about the x, y and z axes, radians) as a 3 x 3 CV_64F rotation and back,
// the nearest rotation to a matrix, and the pose that aligns a 3D shape with
// a 2D one (shape layouts as in ShapeModel.h).

#include <opencv2/core.hpp>

// R = Rx(a) * Ry(b) * Rz(c), third row as the cross product of the first two.
void eulerToRotation(double a, double b, double c, cv::Mat& rotation);
// Angles of a rotation by way of a unit quaternion; within a hair of a half
// turn (1 + trace <= 1e-6) they are read off the matrix directly instead.
// Never returns a non-finite angle (a non-finite matrix gives 0, 0, 0).
void rotationToEuler(const cv::Mat& rotation, double& a, double& b, double& c);
// Replaces a 3 x 3 matrix by the nearest proper rotation.
void orthonormalizeRotation(cv::Mat& matrix);
// Least-squares scale, angles and translation that map shape3D onto shape2D.
// A planar 3D shape or collinear 2D points leave the pose undetermined: the
// result is then unrotated, with the scale that matches the spread of the
// points and the translation that matches their centroids (all finite).
// Allocates its work areas on each call; ShapeAlignment keeps them.
void alignShape3DTo2D(const cv::Mat& shape2D, const cv::Mat& shape3D, double& scale, double& a,
                      double& b, double& c, double& tx, double& ty);

// alignShape3DTo2D with work areas that stay between calls: once sized for a
// point count, an alignment allocates nothing (it runs in every frame that
// estimates parameters). Results are alignShape3DTo2D's bit for bit.
class ShapeAlignment {
public:
    void align(const cv::Mat& shape2D, const cv::Mat& shape3D, double& scale, double& a, double& b,
               double& c, double& tx, double& ty);
    // Sizes the work areas for shapes of n points (align does it too).
    void reserve(int n);

private:

    cv::Mat points2D_; // n x 2, centred
    cv::Mat points3D_; // n x 3, centred
    cv::Mat inverseTimesPoints3D_; // 3 x n: (S^T S)^-1 S^T
};
