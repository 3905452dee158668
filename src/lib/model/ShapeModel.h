#pragma once
// 3D point distribution model: a mean 3D shape of n landmarks plus m linear
// deformation modes with their variances, projected into the image by a
// scaled orthographic camera.
//
// Layouts: a 3D shape is 3n x 1 (all X, all Y, all Z); a 2D shape is 2n x 1
// (all x, all y); global parameters are 6 x 1 (scale, angle about x, about y,
// about z, tx, ty); local parameters are m x 1. All CV_64F.

#include "model/Rotations.h"

#include <opencv2/core.hpp>

#include <iosfwd>

class ShapeModel {
public:
    // Section: tag, basis (3n x m), eigenvalues (m values), mean (3n x 1),
    // each matrix stored as CV_64F. Allocates the scratch matrices.
    // Reports a section whose matrices are not CV_64F or do not fit together
    // (mean not 3n x 1 with n > 0, basis rows != mean rows, fewer eigenvalues
    // than modes) as a malformed model file.
    void readSection(std::istream& stream);
    // Writes the section readSection reads; prepare the stream with IO::prepareOutput.
    void writeSection(std::ostream& stream) const;

    int pointCount() const { return mean.rows / 3; }
    int modeCount() const { return basis.cols; }

    void identityParameters(cv::Mat& local, cv::Mat& global) const;
    // shape3D = mean + basis * local.
    void computeShape3D(const cv::Mat& local, cv::Mat& shape3D) const;
    // Scaled orthographic projection of the parameters into a 2n x 1 shape.
    void computeShape2D(const cv::Mat& local, const cv::Mat& global, cv::Mat& shape2D);
    // The same for the local parameters of the last computeShape2D call, whose
    // 3D shape it reuses, at new global parameters; valid until a call that
    // computes another 3D shape (throws cv::Exception after one).
    void computeShape2DOfLastShape(const cv::Mat& global, cv::Mat& shape2D);
    // Pose and shape whose projection matches shape2D (alternating alignment, at most 100 rounds).
    void estimateParameters(const cv::Mat& shape2D, cv::Mat& local, cv::Mat& global);
    // The same from the local parameters `local` holds (m x 1 CV_64F) instead
    // of zero, in at most maxRounds rounds: for a shape near the projection
    // of those parameters, a few rounds come close to what estimateParameters
    // finds in many. Allocates nothing once the model is read, given an
    // m x 1 local and a 6 x 1 global (the frame policy runs it on every
    // refined frame).
    void estimateParametersFrom(const cv::Mat& shape2D, cv::Mat& local, cv::Mat& global, int maxRounds);
    // Rounds the last estimateParameters or estimateParametersFrom call ran.
    int estimateIterations() const { return estimateIterations_; }
    // Limits every local parameter to +-c * sqrt(its eigenvalue).
    void clampLocalParameters(cv::Mat& local, double c) const;

    // Jacobians of the 2D shape, written into caller-allocated 2n x 6 and
    // 2n x (6 + m) CV_64F matrices.
    void rigidJacobian(const cv::Mat& local, const cv::Mat& global, cv::Mat& jacobian);
    void fullJacobian(const cv::Mat& local, const cv::Mat& global, cv::Mat& jacobian);
    // The same at the local parameters of the last computeShape2D call, whose
    // 3D shape they reuse; valid only while no other call of this model has
    // come between (throws cv::Exception otherwise).
    void rigidJacobianOfLastShape(const cv::Mat& global, cv::Mat& jacobian);
    void fullJacobianOfLastShape(const cv::Mat& global, cv::Mat& jacobian);
    // Applies a (6 + m) x 1 increment; the rotation rows compose on the right.
    void updateParameters(const cv::Mat& delta, cv::Mat& local, cv::Mat& global);
    // Composes the image-plane similarity (a, -b; b, a | tx, ty) into the pose.
    void applySimilarity(double a, double b, double tx, double ty, cv::Mat& global);

    cv::Mat basis;       // 3n x m
    cv::Mat eigenvalues; // m values, one row or one column
    cv::Mat mean;        // 3n x 1

private:
    void allocateScratch();
    // Fills rotation_, projection_ and the three generator products from the pose.
    void prepareJacobian(const cv::Mat& local, const cv::Mat& global);
    // The pose part of prepareJacobian.
    void preparePose(const cv::Mat& global);
    // shape2D from shape3D_ and the six global parameters.
    void projectShape3D(const double (&pose)[6], cv::Mat& shape2D);
    void writeRigidJacobian(cv::Mat& jacobian);
    void writeFullJacobian(cv::Mat& jacobian);

    cv::Mat shape3D_;      // 3n x 1
    cv::Mat rotation_;     // 3 x 3
    cv::Mat projection_;   // 2 x 3
    cv::Mat projectionX_;  // projection * Gx
    cv::Mat projectionY_;  // projection * Gy
    cv::Mat projectionZ_;  // projection * Gz
    cv::Mat rotationA_;    // 3 x 3 temporaries of the parameter updates and estimates
    cv::Mat rotationB_;
    cv::Mat rotationC_;
    cv::Mat previousLocal_;     // local parameters of the estimate's round before
    ShapeAlignment alignment_;  // work areas of the estimate's alignments
    int estimateIterations_ = 0;
    bool shape3DOfLastShape2D_ = false; // shape3D_ is that of the last computeShape2D
};
