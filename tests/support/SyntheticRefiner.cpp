/*
 * Fills a ShapeRefiner with random matrices sized from the options, and supplies pictures and
 * start shapes to run it on. One generator feeds the levels in a fixed order, so a seed repeats
 * the same refiner, and an added or moved fill changes the values drawn after it. Shapes hold the
 * X values first, which lets placedShape shift the two halves separately.
 */
#include "SyntheticRefiner.h"

#include "IO.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <sstream>

ShapeRefiner makeSyntheticRefiner(const SyntheticRefinerOptions& options)
{
    cv::RNG rng(options.seed);
    const int n = options.points;
    ShapeRefiner refiner;
    refiner.depth = options.depth;
    // Points on an ellipse about the origin, outer-eye-corner distance about 1.
    refiner.referenceShape.create(2 * n, 1, CV_64F);
    for (int i = 0; i < n; ++i) {
        const double angle = 2.0 * CV_PI * i / n;
        refiner.referenceShape.at<double>(i) = 0.8 * std::cos(angle);
        refiner.referenceShape.at<double>(n + i) = std::sin(angle);
    }
    // A full binary tree of depth d has 2^d - 1 splits and 2^d leaves: depth 2 with 3 trees gives
    // 9 split rows and 12 leaf rows.
    const int nodes = options.trees * ((1 << options.depth) - 1);
    const int leaves = options.trees * (1 << options.depth);
    for (int l = 0; l < options.levels; ++l) {
        RefinerLevel level;
        level.anchors.create(options.features, 1, CV_32S);
        rng.fill(level.anchors, cv::RNG::UNIFORM, 0, n);
        level.offsets.create(options.features, 2, CV_32F);
        rng.fill(level.offsets, cv::RNG::UNIFORM, -0.3, 0.3);
        level.splits.create(nodes, 3, CV_32S);
        // The upper bound is exclusive (0 to features - 1). This fill must precede the hand-set
        // values in row 0, which it would overwrite.
        rng.fill(level.splits.colRange(0, 2), cv::RNG::UNIFORM, 0, options.features);
        // One split on a shape value alone.
        level.splits.at<int>(0, 0) = options.features + 1;
        level.splits.at<int>(0, 1) = options.features + 2 * n;
        rng.fill(level.splits.col(2), cv::RNG::UNIFORM, -20 * kThresholdSteps, 20 * kThresholdSteps);
        level.basis.create(2 * n, options.basis, CV_32F);
        rng.fill(level.basis, cv::RNG::UNIFORM, -0.5, 0.5);
        level.leaves.create(leaves, options.basis, CV_32F);
        rng.fill(level.leaves, cv::RNG::UNIFORM, -options.leafScale, options.leafScale);
        roundLeafValues(level.leaves);
        refiner.levels.push_back(level);
    }
    return refiner;
}

std::string syntheticRefinerSection(const SyntheticRefinerOptions& options)
{
    std::ostringstream out;
    IO::prepareOutput(out);
    makeSyntheticRefiner(options).writeSection(out);
    return out.str();
}

cv::Mat texture(cv::Size size, int seed)
{
    cv::Mat image(size, CV_8U);
    cv::RNG(static_cast<std::uint64_t>(seed)).fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(0, 0), 2.0);
    return image;
}

cv::Mat placedShape(const ShapeRefiner& refiner, double scale, double x, double y)
{
    // The product is a new matrix, so the shifts below leave the refiner's own shape alone. With
    // scale 100 and (200, 150), landmark 0 goes from (0.8, 0) to (280, 150).
    cv::Mat shape = refiner.referenceShape * scale;
    const int n = shape.rows / 2;
    shape.rowRange(0, n) += x;
    shape.rowRange(n, 2 * n) += y;
    return shape;
}
