#pragma once
// Trains a ShapeRefiner: a cascade of regression-tree ensembles fitted by
// gradient boosting to move given start shapes onto the annotated ones, in
// the manner of the ensemble-of-regression-trees method (shape-indexed grey
// level differences, one similarity-normalised frame per level, shrinkage).
//
// Each level learns from the shapes the previous levels left: the targets
// are the remaining displacements in the reference frame, projected onto
// the level's basis (the leading principal directions of those
// displacements, not centred, so that a common offset is kept). The result
// does not depend on the thread count: random choices come from generators
// seeded from (seed, level, tree), and sums are taken over fixed blocks of
// samples in a fixed order.

#include "refine/ShapeRefiner.h"

#include <opencv2/core.hpp>

#include <iosfwd>
#include <vector>

struct RefinerSample {
    const cv::Mat* image = nullptr; // CV_8U grey photo
    cv::Mat truth;                  // 2n x 1 CV_64F annotated shape
    cv::Mat start;                  // 2n x 1 CV_64F shape the refiner starts from
};

struct RefinerTrainingOptions {
    int levels = 10;
    int trees = 300;         // per level
    int depth = 4;
    int features = 400;      // shape-indexed points per level
    int candidates = 20;     // random splits tried per node
    double shrinkage = 0.1;  // share of a leaf's mean displacement it keeps
    // Prior on the distance of the two points of a split, exp(-d / lambda),
    // d in outer-eye-corner distances.
    double lambda = 0.15;
    double padding = 0.1;    // feature region around the reference shape, share of its size
    double basisVariance = 0.999; // share of the displacements' second moment the basis keeps
    int maxBasis = 32;            // most basis vectors per level (0: 2n)
    double subsample = 1.0;       // share of the samples each tree is grown on (all move by it)
    FaceFrameSettings frame;      // the face frame the levels read (none: the photo itself)
    double shapeSplits = 0.3;     // share of the tried splits that test a shape value alone
    unsigned seed = 1;
    int threads = 0;
};

// The refiner's reference shape: the Procrustes mean of the shapes, centred,
// with an outer-eye-corner distance (points 36 and 45) of 1.
cv::Mat refinerReferenceShape(const std::vector<cv::Mat>& shapes);

// Trains on the samples (their start shapes are not changed). Progress and
// the training error after each level go to `progress`.
ShapeRefiner trainShapeRefiner(const std::vector<RefinerSample>& samples, const cv::Mat& referenceShape,
                               const RefinerTrainingOptions& options, std::ostream& progress);
