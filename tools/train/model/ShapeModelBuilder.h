#pragma once
// Learns the 3D point distribution model from 2D annotations: a rigid
// factorisation gives a first 3D mean; then pose estimation, lifting of the
// 2D points to 3D with the model's depths and a PCA of the lifted shapes
// alternate.

#include "model/ShapeModel.h"

#include <opencv2/core.hpp>

#include <iosfwd>
#include <vector>

struct ShapeModelOptions {
    double varianceKept = 0.95; // share of the non-rigid variance the kept modes explain
    int maxModes = 30;
    int iterations = 5;         // pose / lift / PCA rounds after the factorisation
    double eyeDistance = 25.0;  // outer-eye-corner distance of the frontal mean (model units)
    int threads = 0;            // 0: all cores
    // The first meanShapes shapes alone define the mean, its frame and its
    // frontal pose; the others add only their variation to the modes (0: all
    // define it). The trainer puts the 300-W-markup faces first, so that
    // turned faces of another convention do not move the frontal mean.
    int meanShapes = 0;
    // The weight of each of the other shapes in the modes (the covariance),
    // against 1 for those that define the mean.
    double extraWeight = 1.0;
};

struct ShapeModelSummary {
    int modes = 0;
    double explained = 0.0;       // share of the non-rigid variance the modes explain
    double rigidShare = 0.0;      // share of the lifted shapes' variance that was rigid motion
    double meanResidual = 0.0;    // mean point distance of the fitted shapes, over the eye distance
    double asymmetry = 0.0;       // mean distance between the mean and its mirror image (model units)
};

struct BuiltShapeModel {
    cv::Mat basis;       // 3n x m, orthonormal columns
    cv::Mat eigenvalues; // m x 1, variances in model units
    cv::Mat mean;        // 3n x 1, centred, frontal, symmetric, nose towards the camera (smaller Z)
    ShapeModelSummary summary;
};

// shapes: 2n x 1 annotations (the caller adds mirror images). n = 68 enables
// the symmetry constraints that use the 68-point flip permutation.
BuiltShapeModel buildShapeModel(const std::vector<cv::Mat>& shapes, const ShapeModelOptions& options,
                                std::ostream& progress);

// A ShapeModel holding these matrices, read back through its own section
// reader so that its work matrices exist and the written format is checked.
ShapeModel makeShapeModel(const cv::Mat& basis, const cv::Mat& eigenvalues, const cv::Mat& mean);

// Frontal 2D projection of a 3D shape (its X and Y rows) scaled by `scale`.
cv::Mat frontalProjection(const cv::Mat& shape3D, double scale = 1.0);

// Distance between the outer eye corners (points 36 and 45) of a 2D shape.
double eyeCornerDistance(const cv::Mat& shape2D);

// Mean point distance between the projection of the model fitted to shape2D
// (estimateParameters) and shape2D, over its eye-corner distance.
double modelFitError(ShapeModel& model, const cv::Mat& shape2D, cv::Mat& local, cv::Mat& global);
