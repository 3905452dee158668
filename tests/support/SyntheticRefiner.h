#pragma once
// A small ShapeRefiner built in code for tests: every matrix filled with
// seeded random values of the right sizes and ranges, so that it reads,
// writes and refines like a trained one, without meaning anything.

#include "refine/ShapeRefiner.h"

#include <cstdint>
#include <string>

struct SyntheticRefinerOptions {
    int points = 6;       // landmarks n
    int levels = 2;
    int trees = 3;        // per level
    int depth = 2;
    int features = 8;     // per level
    int basis = 3;        // K
    double leafScale = 0.05; // leaves uniform in +-leafScale (reference units)
    std::uint64_t seed = 1;
};

ShapeRefiner makeSyntheticRefiner(const SyntheticRefinerOptions& options = {});

// The refiner's section text (ShapeRefiner::writeSection).
std::string syntheticRefinerSection(const SyntheticRefinerOptions& options = {});

// A textured picture (seeded noise, smoothed), so that the refiner's grey
// levels differ from point to point.
cv::Mat texture(cv::Size size, int seed);

// The refiner's reference shape scaled by `scale` and moved by (x, y) into a picture.
cv::Mat placedShape(const ShapeRefiner& refiner, double scale, double x, double y);
