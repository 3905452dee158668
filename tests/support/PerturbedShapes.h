#pragma once
// Starts for the refiner tests on held-out photos: the shipped model's fit
// of a validation face from its annotation, moved by a small random
// similarity about its centre (rotation up to 0.05 rad, scale within 3%,
// shift up to 0.05 eye distances), as a fit that is near but not on its face.

#include "FaceData.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Moves `shape` (2n x 1 CV_64F) in place; `eyes` is the annotation's
// outer-eye-corner distance. Draws four numbers from `rng`.
void moveBySmallSimilarity(cv::Mat& shape, double eyes, cv::RNG& rng);

struct PerturbedFit {
    AnnotatedFace face; // a validation face of helen-train
    cv::Mat start;      // its fit, moved
};

// The first `count` validation faces of helen-train with their moved fits
// by the model at `modelPath` (its fit alone, without refinement), drawn
// from one generator seeded with `seed`, face after face. Empty when the
// shared faces are not there; a face the fit does not find is a test failure.
std::vector<PerturbedFit> perturbedHeldOutFits(const std::string& modelPath, int count, std::uint64_t seed);
