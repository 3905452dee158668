/*
 * Loads, stores and runs a cascade of regression trees that nudges a landmark shape towards what
 * the grey image shows. Reading checks each matrix against the sizes already established, so the
 * evaluation code can index without further tests. For each level, refinement derives a linear map
 * from the current shape, samples grey values into features_, lets the trees turn these into
 * coefficients_, and adds the resulting displacement to the shape. That order is fixed, because
 * each step consumes what the one before it left in the shared buffers, and the next level starts
 * from the moved shape.
 */
#include "ShapeRefiner.h"

#include "IO.h"
#include "LandmarkFitter.h"
#include "ModelError.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>

namespace {

const char* const kUnitPath = "src/lib/ShapeRefiner.cpp";

// Tag written in front of the refiner section (readers ignore it).
const int kRefinerTag = 30;

// Deepest tree a file may hold: 2^d leaves per tree.
const int kMaxDepth = 12;
// Leaf values are stored as integers of at most this magnitude times the step.
const double kLeafSteps = 1 << 20;

// The caller passes its own __LINE__, so the message tells which check failed. Being noreturn, it
// lets the checks in readSection go without a return after them.
[[noreturn]] void reportMalformed(int line)
{
    raiseModelError(
        formatText("ERROR(%s,%d) : Malformed or truncated model file\n", kUnitPath, line));
}

// Reshaping to one channel turns extra channels into columns, so each component is tested. Depths
// other than float and double pass untested.
bool allFinite(const cv::Mat& m)
{
    cv::Mat values = m.reshape(1);
    if (values.depth() == CV_32F) {
        for (int r = 0; r < values.rows; ++r)
            for (int c = 0; c < values.cols; ++c)
                if (!std::isfinite(values.at<float>(r, c)))
                    return false;
    } else if (values.depth() == CV_64F) {
        for (int r = 0; r < values.rows; ++r)
            for (int c = 0; c < values.cols; ++c)
                if (!std::isfinite(values.at<double>(r, c)))
                    return false;
    }
    return true;
}

// Elements are read as int, so callers must establish CV_32S first; readSection does so earlier in
// the same || chain.
bool indicesBelow(const cv::Mat& m, int limit)
{
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; ++c) {
            const int v = m.at<int>(r, c);
            if (v < 0 || v >= limit)
                return false;
        }
    return true;
}

// An empty or all-zero matrix yields 1.0 rather than 0, which keeps 1.0 / step finite and
// satisfies the positive step that readSection demands.
double leafStep(const cv::Mat& leaves)
{
    double largest = 0.0;
    if (!leaves.empty())
        cv::minMaxLoc(cv::abs(leaves), nullptr, &largest);
    return largest > 0.0 ? largest / kLeafSteps : 1.0;
}

} // namespace

// Counts split nodes over the whole level, not trees: five trees of depth 2 give 15. sumLeaves
// divides by the nodes per tree to get the number of trees.
int RefinerLevel::treeCount() const { return thresholds.rows; }

void referenceToImage(const cv::Mat& reference, const cv::Mat& shape, double (&linear)[4])
{
    const Similarity s = estimateSimilarity(reference, shape);
    // The map is given up only when both a and b vanish; a = 0 with b = 2 is a valid quarter turn
    // with scale 2 and gives {0, -2, 2, 0}, taking (1, 0) to (0, 2).
    if (!std::isfinite(s.a) || !std::isfinite(s.b) || (s.a == 0.0 && s.b == 0.0)) {
        linear[0] = 1.0;
        linear[1] = 0.0;
        linear[2] = 0.0;
        linear[3] = 1.0;
        return;
    }
    linear[0] = s.a;
    linear[1] = -s.b;
    linear[2] = s.b;
    linear[3] = s.a;
}

float sampleGrey(const cv::Mat& grey, double x, double y)
{
    const int lastX = grey.cols - 1;
    const int lastY = grey.rows - 1;
    // Clamping comes before the integer casts, so x = -3.2 reads column 0. The image must not be
    // empty, and NaN would pass through both clamps.
    x = std::min(std::max(x, 0.0), static_cast<double>(lastX));
    y = std::min(std::max(y, 0.0), static_cast<double>(lastY));
    const int x0 = static_cast<int>(x);
    const int y0 = static_cast<int>(y);
    // On the last column x0 + 1 would leave the row; the neighbour then coincides with x0 and fx
    // is 0.
    const int x1 = std::min(x0 + 1, lastX);
    const int y1 = std::min(y0 + 1, lastY);
    const float fx = static_cast<float>(x - x0);
    const float fy = static_cast<float>(y - y0);
    const unsigned char* row0 = grey.ptr<unsigned char>(y0);
    const unsigned char* row1 = grey.ptr<unsigned char>(y1);
    const float top = row0[x0] + fx * (row0[x1] - row0[x0]);
    const float bottom = row1[x0] + fx * (row1[x1] - row1[x0]);
    return top + fy * (bottom - top);
}

void ShapeRefiner::readSection(std::istream& stream)
{
    IO::readInt(stream); // section tag, not used
    const int n = IO::readInt(stream);
    const int treeDepth = IO::readInt(stream);
    const int levelCount = IO::readCount(stream, 12);
    // The depth is bounded before it is used as a shift count below.
    if (n < 1 || treeDepth < 1 || treeDepth > kMaxDepth)
        reportMalformed(__LINE__);
    cv::Mat reference;
    IO::readMatrix(stream, reference);
    if (reference.rows != 2 * n || reference.cols != 1 || reference.type() != CV_64F ||
        !allFinite(reference))
        reportMalformed(__LINE__);

    // Depth 3, for example, means 7 split nodes and 8 leaves per tree.
    const int nodesPerTree = (1 << treeDepth) - 1;
    const int leavesPerTree = 1 << treeDepth;
    std::vector<RefinerLevel> read(static_cast<size_t>(levelCount));
    for (RefinerLevel& level : read) {
        IO::readMatrix(stream, level.anchors);
        IO::readMatrix(stream, level.offsets);
        IO::readMatrix(stream, level.splits);
        IO::readMatrix(stream, level.thresholds);
        IO::readMatrix(stream, level.basis);
        const double step = IO::readDouble(stream);
        cv::Mat quantised;
        IO::readMatrix(stream, quantised);

        const int p = level.anchors.rows;
        if (p < 1 || level.anchors.cols != 1 || level.anchors.type() != CV_32S ||
            !indicesBelow(level.anchors, n))
            reportMalformed(__LINE__);
        if (level.offsets.rows != p || level.offsets.cols != 2 || level.offsets.type() != CV_32F ||
            !allFinite(level.offsets))
            reportMalformed(__LINE__);
        // The node count must be a whole number of trees: at depth 2, 9 rows make 3 trees and
        // require 12 leaf rows, while 10 rows are rejected.
        const int nodes = level.thresholds.rows;
        if (nodes % nodesPerTree != 0 || level.thresholds.cols != 1 ||
            level.thresholds.type() != CV_32F || !allFinite(level.thresholds))
            reportMalformed(__LINE__);
        if (level.splits.rows != nodes || level.splits.cols != 2 || level.splits.type() != CV_32S ||
            !indicesBelow(level.splits, p))
            reportMalformed(__LINE__);
        const int k = level.basis.cols;
        if (level.basis.rows != 2 * n || k < 1 || level.basis.type() != CV_32F ||
            !allFinite(level.basis))
            reportMalformed(__LINE__);
        const int trees = nodes / nodesPerTree;
        if (quantised.rows != trees * leavesPerTree || quantised.cols != k ||
            quantised.type() != CV_32S || !std::isfinite(step) || !(step > 0.0))
            reportMalformed(__LINE__);
        quantised.convertTo(level.leaves, CV_32F, step);
        // A finite step can still scale an integer beyond the float range, so the products are
        // tested too.
        if (!allFinite(level.leaves))
            reportMalformed(__LINE__);
    }

    // Members change only here, after every level has passed, so a rejected section never leaves a
    // half-replaced model.
    depth = treeDepth;
    referenceShape = reference;
    levels.swap(read);
}

void ShapeRefiner::writeSection(std::ostream& stream) const
{
    stream << kRefinerTag << '\n' << pointCount() << ' ' << depth << ' ' << levels.size() << '\n';
    IO::writeMatrix(stream, referenceShape);
    for (const RefinerLevel& level : levels) {
        IO::writeMatrix(stream, level.anchors);
        IO::writeMatrix(stream, level.offsets);
        IO::writeMatrix(stream, level.splits);
        IO::writeMatrix(stream, level.thresholds);
        IO::writeMatrix(stream, level.basis);
        const double step = leafStep(level.leaves);
        const std::streamsize precision = stream.precision();
        // max_digits10 digits identify a double uniquely, so the step survives the trip through
        // text; the previous precision is restored before the matrix is written.
        stream.precision(std::numeric_limits<double>::max_digits10);
        stream << step << '\n';
        stream.precision(precision);
        cv::Mat quantised;
        level.leaves.convertTo(quantised, CV_32S, 1.0 / step); // rounds to nearest
        IO::writeMatrix(stream, quantised);
    }
}

// Applies the same scaling as writeSection followed by readSection. With a largest magnitude of 1,
// a leaf of 0.3 becomes 314573 steps, or about 0.3000002.
void roundLeafValues(cv::Mat& leaves)
{
    const double step = leafStep(leaves);
    cv::Mat quantised;
    leaves.convertTo(quantised, CV_32S, 1.0 / step);
    quantised.convertTo(leaves, CV_32F, step);
}

void ShapeRefiner::sampleFeatures(const RefinerLevel& level, const cv::Mat& grey,
                                  const cv::Mat& shape, const double (&toImage)[4])
{
    const int n = shape.rows / 2;
    const int p = level.anchors.rows;
    features_.resize(static_cast<size_t>(p));
    const double* xs = shape.ptr<double>();
    const double* ys = xs + n;
    const int* anchors = level.anchors.ptr<int>();
    for (int j = 0; j < p; ++j) {
        const float* offset = level.offsets.ptr<float>(j);
        const int k = anchors[j];
        const double x = xs[k] + toImage[0] * offset[0] + toImage[1] * offset[1];
        const double y = ys[k] + toImage[2] * offset[0] + toImage[3] * offset[1];
        features_[static_cast<size_t>(j)] = sampleGrey(grey, x, y);
    }
}

void ShapeRefiner::sumLeaves(const RefinerLevel& level)
{
    const int k = level.basis.cols;
    coefficients_.assign(static_cast<size_t>(k), 0.0f);
    const int nodesPerTree = (1 << depth) - 1;
    const int leavesPerTree = 1 << depth;
    const int trees = level.treeCount() / nodesPerTree;
    // Splits and thresholds are walked as flat arrays from row 0, so both matrices must be
    // continuous.
    const int* splits = level.splits.ptr<int>();
    const float* thresholds = level.thresholds.ptr<float>();
    const float* f = features_.data();
    float* sum = coefficients_.data();
    for (int t = 0; t < trees; ++t) {
        const int* treeSplits = splits + 2 * t * nodesPerTree;
        const float* treeThresholds = thresholds + t * nodesPerTree;
        int node = 0;
        // Leaves are numbered on from the split nodes, so leaving the node range means a leaf is
        // reached. At depth 2, going right and then left visits 0, 2, 5, and 5 - 3 selects leaf 2.
        while (node < nodesPerTree) {
            const bool right = f[treeSplits[2 * node]] - f[treeSplits[2 * node + 1]] >
                               treeThresholds[node];
            node = 2 * node + 1 + (right ? 1 : 0);
        }
        const float* leaf = level.leaves.ptr<float>(t * leavesPerTree + node - nodesPerTree);
        for (int c = 0; c < k; ++c)
            sum[c] += leaf[c];
    }
}

// The work buffers are members, so one object must not refine in two threads at once.
void ShapeRefiner::refine(const cv::Mat& grey, cv::Mat& shape)
{
    const int n = pointCount();
    if (levels.empty() || n < 1 || shape.rows != 2 * n || shape.cols != 1 ||
        shape.type() != CV_64F || grey.empty() || grey.type() != CV_8U)
        return;
    double* values = shape.ptr<double>();
    // All coordinates are tested before the first update, so a rejected shape is never partly
    // moved.
    for (int i = 0; i < 2 * n; ++i)
        if (!std::isfinite(values[i]))
            return;

    for (const RefinerLevel& level : levels) {
        double toImage[4];
        // Recomputed per level, since the previous level may have turned or scaled the shape.
        referenceToImage(referenceShape, shape, toImage);
        sampleFeatures(level, grey, shape, toImage);
        sumLeaves(level);
        const int k = level.basis.cols;
        for (int i = 0; i < n; ++i) {
            const float* bx = level.basis.ptr<float>(i);
            const float* by = level.basis.ptr<float>(n + i);
            float dx = 0.0f, dy = 0.0f;
            for (int c = 0; c < k; ++c) {
                dx += bx[c] * coefficients_[static_cast<size_t>(c)];
                dy += by[c] * coefficients_[static_cast<size_t>(c)];
            }
            // dx and dy are both complete before either coordinate changes. With toImage {0, -2,
            // 2, 0}, a displacement of (1, 0.5) moves the landmark by (-1, 2).
            values[i] += toImage[0] * dx + toImage[1] * dy;
            values[n + i] += toImage[2] * dx + toImage[3] * dy;
        }
    }
}
