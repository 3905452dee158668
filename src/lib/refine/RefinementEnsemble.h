#pragma once
// Test-time ensemble of the shape refiner: a fitted shape is refined more
// than once, from views of it that the refiner should answer alike, and the
// answers are averaged point by point.
//
// - Mirrored run (mirrored): the shape is mirrored into the picture's
//   left-right mirror image (x -> width - x with the model's mirror
//   permutation, so that a left eye corner becomes a right one), refined
//   there (the refiner reads the picture mirrored; nothing is copied) and
//   mirrored back. The refiner was trained on photos and their mirror
//   images alike, so its errors on the two are not the same. The mirror
//   permutation comes from the shape model's mean 3D shape, which is
//   symmetric about X = 0 (mirrorPermutation); without one (empty) the
//   mirrored run is left out.
// - Perturbed runs (perturbed = k): the start shape is moved by k fixed
//   small similarities about its centre, taken in turn from a symmetric
//   list (shifts of +-shift reference scales along x, then along y, scales
//   of 1 +- scale, rotations by +-scale radians), refined, and the refined
//   shape is moved back by the inverse similarity. A refiner is not
//   shift-equivariant, so the runs differ.
//
// The result is the mean of all runs (the plain refinement included), or,
// with median, the per-coordinate median (of two runs, their mean). With
// neither a mirrored nor a perturbed run (mirrored false, perturbed 0) it is
// exactly ShapeRefiner::refine. A shape the refiner leaves as it is (wrong
// size, non-finite) is left as it is.
//
// Buffers grow to the largest face and shape seen and are kept, so a frame
// allocates nothing once they have grown.

#include "refine/ShapeRefiner.h"

#include <opencv2/core.hpp>

#include <vector>

// The defaults are the run loop's: the picture and its mirror image. On the
// validation photos the refined landmarks come to 4.66 / 4.06 (mean /
// median NME) with the mirrored run and to 4.73 / 4.08 with one run, at the
// cost of a second run of the refiner (about 0.08 ms); perturbed runs add
// nothing measurable (docs/training.md).
struct RefinementEnsembleSettings {
    bool mirrored = true;   // also refine the mirror image
    int perturbed = 0;      // runs from perturbed starts (0 .. 8)
    double shift = 0.02;    // perturbation shift, share of the reference scale (eye distance)
    double scale = 0.02;    // perturbation scale step
    bool median = false;    // per-coordinate median of the runs instead of their mean
};

// Largest perturbed runs (the length of the list of perturbations).
constexpr int kMaxPerturbedRefinements = 8;
// Largest distance between a point's reflection and its mirror point in a
// symmetric mean shape, as a share of the shape's width.
constexpr double kMirrorTolerance = 1e-3;

// The mirror permutation of a 3D shape (3n x 1 CV_64F: x's, y's, z's)
// symmetric about X = 0: mirror[i] is the point nearest to (-X_i, Y_i, Z_i).
// Empty when the shape is not symmetric: some point's reflection lies
// further than kMirrorTolerance from its mirror point, or the mirror of a
// point's mirror is not the point.
std::vector<int> mirrorPermutation(const cv::Mat& meanShape3D);

class RefinementEnsemble {
public:
    // Refines `shape` (2n x 1 CV_64F) on the CV_8U grey picture by the
    // ensemble of `settings`; `mirror` is the model's mirror permutation.
    void refine(ShapeRefiner& refiner, const cv::Mat& grey, cv::Mat& shape,
                const RefinementEnsembleSettings& settings, const std::vector<int>& mirror);

private:
    // One mirrored run from start_ into run.
    bool refineMirrored(ShapeRefiner& refiner, const cv::Mat& grey, const std::vector<int>& mirror, cv::Mat& run);

    cv::Mat start_;
    std::vector<cv::Mat> runs_;
    std::vector<double> values_; // one coordinate's runs (the median), a mirrored shape
};
