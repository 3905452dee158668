#pragma once
// A small, complete LandmarkFitter built in code for tests (no model file
// needed), and images that its patch experts respond to.
//
// The model: `points` landmarks on an ellipse (x radius 30, y radius 40 in
// model units, depth 10 +- 6 so the shape is not planar), with the shape
// modes of makeSyntheticShapeModel (orthonormal random directions, one per
// entry of `variances`). The reference shape is the mean's projection with
// identity parameters (X and Y rows of the mean), so one window pixel is one
// image pixel at global scale 1. Every landmark of every view has the same
// expert: one intensity Patch whose template is a Gaussian blob
// (`patchSize` square, standard deviation `dotSigma`), logistic scale
// `patchScale` and bias `patchBias` (about 0.99 at a perfect match, 0.007 on
// a flat region). View v has the centre (0, v * viewStep, 0) (a turn about
// the y axis) and every landmark visible.
//
// renderDots draws a bright Gaussian blob at every landmark of a 2D shape, so
// a fit started near the shape settles with each landmark on its blob.

#include "fit/LandmarkFitter.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

struct SyntheticFitterOptions {
    int points = 6;                        // at least 4
    std::vector<double> variances = {100.0, 25.0};
    int views = 1;
    double viewStep = 0.6;
    int patchSize = 7;
    double dotSigma = 1.2;
    double patchScale = -10.0;
    double patchBias = 5.0;
    std::uint64_t seed = 1;                // mode directions
    // Angle of the first mean point on its ellipse; pi / 2 makes the mean
    // symmetric about X = 0 (it has a mirror permutation).
    double firstAngle = 0.3;
};

// Text of the fitter section (written with LandmarkFitter::writeSection).
std::string syntheticFitterSection(const SyntheticFitterOptions& options = {});

// The same fitter read back through LandmarkFitter::readSection, so its work
// matrices are allocated; parameters are identity (zero local, scale 1).
LandmarkFitter makeSyntheticFitter(const SyntheticFitterOptions& options = {});

// CV_32F size x size Gaussian blob centred at ((size - 1) / 2, (size - 1) / 2).
cv::Mat blobTemplate(int size, double sigma);

// CV_8U grey image: background 40 plus a blob of height 200 and standard
// deviation sigma (pixels) at every landmark (x_i, y_i) of the 2n x 1 CV_64F
// shape, saturated at 255.
cv::Mat renderDots(cv::Size size, const cv::Mat& shape2D, double sigma = 1.2);
