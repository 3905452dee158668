#pragma once
// A small ShapeRefiner built in code for tests: every matrix filled with
// seeded random values of the right sizes and ranges, so that it reads,
// writes and refines like a trained one, without meaning anything.

#include "ShapeRefiner.h"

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
