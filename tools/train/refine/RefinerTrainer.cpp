/*
 * Fits a cascade of boosted regression trees that moves start shapes onto annotated ones. A level
 * samples picture features at the current shapes, expresses what is left to the truth in the
 * reference frame, compresses it onto a small basis and lets growTree take one tree after another
 * off the remaining targets. The leaves are then rounded, the shapes are moved by the rounded
 * leaves, and the next level starts from those shapes, so levels and trees have to run in
 * sequence. Work inside a step is spread over threads, with results written to slots fixed by
 * sample or block index.
 */
#include "refine/RefinerTrainer.h"

#include "FaceData.h"
#include "fit/LandmarkFitter.h"
#include "Metrics.h"
#include "Parallel.h"
#include "model/ShapeModelBuilder.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>

namespace {

// Samples per block of the split sums: the sums of a node are added block by
// block in order, whatever the number of threads.
const int kBlock = 1024;

// A split as the refiner stores it: (a, b, threshold x 256).
struct Split {
    // The threshold, values[2], stays 0 when randomSplit is given a node without samples.
    int values[3] = {0, 0, 0};
    bool right(const float* f) const { return splitsRight(f, values); }
};

// Centres the shape and scales it to an outer-eye-corner distance of 1.
void normaliseShape(cv::Mat& shape)
{
    // A shape is one column with all x values first and all y values after them, so 136 rows hold
    // 68 points and point i is at rows i and n + i.
    const int n = shape.rows / 2;
    const double cx = cv::mean(shape.rowRange(0, n))[0];
    const double cy = cv::mean(shape.rowRange(n, 2 * n))[0];
    // Row ranges are views into the same data, so these subtractions change the caller's shape in
    // place.
    shape.rowRange(0, n) -= cx;
    shape.rowRange(n, 2 * n) -= cy;
    // With coinciding eye corners the shape is left centred but unscaled, which avoids a division
    // by zero.
    const double eyes = eyeCornerDistance(shape);
    if (eyes > 0.0)
        shape /= eyes;
}

// Feature points of a level: uniform over the padded box of the reference
// shape, each anchored at its nearest landmark.
void placeFeatures(const cv::Mat& reference, int count, double padding, std::mt19937& rng,
                   RefinerLevel& level, cv::Mat& positions)
{
    const int n = reference.rows / 2;
    double minX, maxX, minY, maxY;
    cv::minMaxLoc(reference.rowRange(0, n), &minX, &maxX);
    cv::minMaxLoc(reference.rowRange(n, 2 * n), &minY, &maxY);
    // For x from -1 to 1 and a padding of 0.1, padX is 0.2 and features are drawn from -1.2 to
    // 1.2.
    const double padX = padding * (maxX - minX), padY = padding * (maxY - minY);
    std::uniform_real_distribution<double> ux(minX - padX, maxX + padX), uy(minY - padY, maxY + padY);
    level.anchors.create(count, 1, CV_32S);
    level.offsets.create(count, 2, CV_32F);
    positions.create(count, 2, CV_64F);
    for (int j = 0; j < count; ++j) {
        // x is drawn before y for every point; swapping the two would give other features for the
        // same seed.
        const double x = ux(rng), y = uy(rng);
        int nearest = 0;
        double best = HUGE_VAL;
        for (int i = 0; i < n; ++i) {
            const double d = std::hypot(x - reference.at<double>(i), y - reference.at<double>(n + i));
            // The strict comparison gives a tie to the landmark with the lower index.
            if (d < best) {
                best = d;
                nearest = i;
            }
        }
        level.anchors.at<int>(j) = nearest;
        level.offsets.at<float>(j, 0) = static_cast<float>(x - reference.at<double>(nearest));
        level.offsets.at<float>(j, 1) = static_cast<float>(y - reference.at<double>(nearest));
        // The positions stay in reference coordinates for the distance prior in randomSplit; they
        // are needed during training and are not stored in the level.
        positions.at<double>(j, 0) = x;
        positions.at<double>(j, 1) = y;
    }
}

// The leading directions of the displacements (second moment, not centred).
cv::Mat displacementBasis(const std::vector<float>& targets, int count, int dims, double share, int most)
{
    // The matrix is a header over the caller's floats, without a copy. The const_cast is needed
    // for the constructor, and the data is only read here.
    cv::Mat rows(count, dims, CV_32F, const_cast<float*>(targets.data()));
    cv::Mat moment;
    // Computes rows^T * rows, a dims x dims matrix, in double precision because it sums over all
    // samples. It is not divided by the count, which changes neither the directions nor the shares
    // compared below.
    cv::mulTransposed(rows, moment, true, cv::noArray(), 1.0, CV_64F);
    cv::Mat values, vectors;
    // cv::eigen returns the eigenvalues in descending order with the eigenvectors as rows, so the
    // first k rows are the strongest directions.
    cv::eigen(moment, values, vectors);
    const double total = cv::sum(values)[0];
    int k = 0;
    double kept = 0.0;
    const int limit = most > 0 ? std::min(most, dims) : dims;
    // At least one direction is kept, even if all displacements are zero, so k is never 0 for the
    // callers. With eigenvalues 90, 9.95 and 0.05 and a share of 0.999, the sum passes 99.9 after
    // the second, giving k = 2.
    while (k < limit && (k == 0 || kept < share * total)) {
        kept += values.at<double>(k);
        ++k;
    }
    cv::Mat basis;
    // Transposed, the directions become columns, so a row of displacements times the basis gives
    // its k coefficients.
    cv::Mat(vectors.rowRange(0, k).t()).convertTo(basis, CV_32F);
    return basis;
}

// Where a level's features lie in a row: `pixels` grey levels, then
// `shapeValues` shape values, then the zero; `stride` in all.
struct FeatureLayout {
    // With 400 pixels and 136 shape values, indices 0 to 399 are grey levels, 400 to 535 shape
    // values, and 536 is the zero.
    int pixels = 0;
    int shapeValues = 0;
    int stride = 0;
};

// Draws one candidate: first the kind of test, then the two feature indices, then a threshold from
// a sample of the node. The number of draws taken from rng varies, so candidates have to be made
// one after another on a single thread to be reproducible.
Split randomSplit(std::mt19937& rng, const cv::Mat& positions, double lambda, double shapeShare,
                  const std::vector<float>& features, const FeatureLayout& layout, const std::vector<int>& order,
                  int begin, int end)
{
    std::uniform_int_distribution<int> pick(0, layout.pixels - 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Split s;
    int& a = s.values[0];
    int& b = s.values[1];
    // A share of 0 skips the draw altogether, so the random sequence then belongs to the pixel
    // pairs alone.
    const bool onShape = shapeShare > 0.0 && unit(rng) < shapeShare;
    if (onShape) {
        a = layout.pixels + std::uniform_int_distribution<int>(0, layout.shapeValues - 1)(rng);
        // Comparing against the constant zero turns the usual difference f[a] - f[b] into a test
        // of the single shape value f[a].
        b = layout.pixels + layout.shapeValues;
    }
    // Rejection sampling: pairs are drawn uniformly and accepted by distance. The limit of 1000
    // bounds the loop when lambda is tiny; the last pair drawn is then used as it is.
    for (int attempt = 0; !onShape && attempt < 1000; ++attempt) {
        a = pick(rng);
        b = pick(rng);
        if (a == b)
            continue;
        const double d = std::hypot(positions.at<double>(a, 0) - positions.at<double>(b, 0),
                                    positions.at<double>(a, 1) - positions.at<double>(b, 1));
        // With lambda 0.15, a pair 0.15 apart is accepted with probability exp(-1), about 0.37,
        // and one 0.6 apart with exp(-4), about 0.02.
        if (unit(rng) < std::exp(-d / lambda))
            break;
    }
    if (end > begin) {
        // The difference at one of the node's samples: a threshold inside
        // the range of the node's values.
        std::uniform_int_distribution<int> sample(begin, end - 1);
        // The draw is a position in the node's part of order, which has to be mapped to a sample
        // index before it can address a feature row.
        const float* f =
            features.data() + static_cast<size_t>(order[static_cast<size_t>(sample(rng))]) * layout.stride;
        s.values[2] = static_cast<int>(std::lround(kThresholdSteps * (f[a] - f[b])));
    }
    return s;
}

// Half-open part of order that holds a node's samples; begin == end is an empty node.
struct NodeRange {
    int begin = 0;
    int end = 0;
};

// One tree on the remaining targets; subtracts its leaves from the targets
// and adds them to the level's prediction of each sample.
void growTree(int depth, int candidates, double shrinkage, double lambda, double shapeShare, const cv::Mat& positions,
              const FeatureLayout& layout, int k,
              const std::vector<float>& features, std::vector<float>& targets, std::vector<float>& predicted,
              std::vector<int>& order, std::mt19937& rng, int threads, RefinerLevel& level, int tree)
{
    // The tree is grown on the samples listed in order, which may be fewer than there are in
    // targets.
    const int count = static_cast<int>(order.size());
    // Inner nodes are numbered as in a heap, where the children of node i are 2i + 1 and 2i + 2.
    // Depth 4 gives 15 inner nodes, 0 to 14, and 16 leaves.
    const int nodesPerTree = (1 << depth) - 1;
    std::vector<NodeRange> ranges{NodeRange{0, count}};
    for (int d = 0; d < depth; ++d) {
        const int nodes = static_cast<int>(ranges.size());
        // All candidates of a depth are drawn here, before the parallel part, so the use of rng
        // does not depend on how threads are scheduled.
        std::vector<std::vector<Split>> tried(static_cast<size_t>(nodes));
        for (int q = 0; q < nodes; ++q)
            for (int c = 0; c < candidates; ++c)
                tried[static_cast<size_t>(q)].push_back(
                    randomSplit(rng, positions, lambda, shapeShare, features, layout, order, ranges[q].begin,
                                ranges[q].end));

        // Blocks of each node's samples; each block sums what goes left per candidate.
        struct Block {
            int node, begin, end;
        };
        // A node with 2500 samples becomes blocks of 1024, 1024 and 452; an empty node gets none.
        std::vector<Block> blocks;
        for (int q = 0; q < nodes; ++q)
            for (int b = ranges[q].begin; b < ranges[q].end; b += kBlock)
                blocks.push_back(Block{q, b, std::min(b + kBlock, ranges[q].end)});
        // With 20 candidates and k = 10 a block owns 210 doubles: candidate 3 starts at 30 and the
        // total at 200.
        const size_t stride = static_cast<size_t>(candidates + 1) * k; // candidates' left sums, then the total
        std::vector<double> sums(blocks.size() * stride, 0.0);
        std::vector<int> lefts(blocks.size() * candidates, 0);
        parallelFor(static_cast<int>(blocks.size()), threads, [&](int index, int) {
            const Block& block = blocks[static_cast<size_t>(index)];
            const std::vector<Split>& splits = tried[static_cast<size_t>(block.node)];
            // Each block writes to its own slice of sums and lefts, so the threads need no lock.
            double* sum = sums.data() + static_cast<size_t>(index) * stride;
            int* left = lefts.data() + static_cast<size_t>(index) * candidates;
            for (int s = block.begin; s < block.end; ++s) {
                const size_t i = static_cast<size_t>(order[static_cast<size_t>(s)]);
                const float* f = features.data() + i * layout.stride;
                const float* y = targets.data() + i * k;
                for (int c = 0; c < candidates; ++c) {
                    // The samples summed per candidate are those for which right() is true. The
                    // other side follows as the total minus this sum, and the score treats both
                    // sides alike, so the choice of split does not depend on which side is summed.
                    if (splits[static_cast<size_t>(c)].right(f)) {
                        double* target = sum + static_cast<size_t>(c) * k;
                        for (int j = 0; j < k; ++j)
                            target[j] += y[j];
                        ++left[c];
                    }
                }
                double* total = sum + static_cast<size_t>(candidates) * k;
                for (int j = 0; j < k; ++j)
                    total[j] += y[j];
            }
        });

        std::vector<NodeRange> children;
        size_t blockIndex = 0;
        for (int q = 0; q < nodes; ++q) {
            std::vector<double> nodeSums(stride, 0.0);
            std::vector<int> nodeLefts(static_cast<size_t>(candidates), 0);
            // Blocks were listed node by node, so one running index visits them all. Adding them
            // in this fixed order keeps the floating-point result independent of the thread count.
            for (; blockIndex < blocks.size() && blocks[blockIndex].node == q; ++blockIndex) {
                for (size_t j = 0; j < stride; ++j)
                    nodeSums[j] += sums[blockIndex * stride + j];
                for (int c = 0; c < candidates; ++c)
                    nodeLefts[static_cast<size_t>(c)] += lefts[blockIndex * candidates + c];
            }
            const int n = ranges[q].end - ranges[q].begin;
            const double* total = nodeSums.data() + static_cast<size_t>(candidates) * k;
            int best = 0;
            // Scores are never negative, so starting at -1 lets candidate 0 win even in an empty
            // node, where every score is 0.
            double bestScore = -1.0;
            for (int c = 0; c < candidates; ++c) {
                const double* left = nodeSums.data() + static_cast<size_t>(c) * k;
                const int nl = nodeLefts[static_cast<size_t>(c)], nr = n - nl;
                double sl = 0.0, sr = 0.0;
                for (int j = 0; j < k; ++j) {
                    sl += left[j] * left[j];
                    const double r = total[j] - left[j];
                    sr += r * r;
                }
                // The squared error left after giving each side its mean is a constant minus this
                // score, so the highest score is the best split. In one dimension, sums 6 over 3
                // samples and -4 over 2 give 12 + 8 = 20. An empty side adds nothing and is not
                // divided by.
                const double score = (nl > 0 ? sl / nl : 0.0) + (nr > 0 ? sr / nr : 0.0);
                if (score > bestScore) {
                    bestScore = score;
                    best = c;
                }
            }
            const Split& split = tried[static_cast<size_t>(q)][static_cast<size_t>(best)];
            // Heap index of node q at depth d: d = 2 and q = 1 gives 4, whose children 9 and 10
            // are q = 2 and 3 one depth further down.
            const int node = (1 << d) - 1 + q;
            for (int v = 0; v < 3; ++v)
                level.splits.at<int>(tree * nodesPerTree + node, v) = split.values[v];
            // Left (not greater) first, then right, each in sample order.
            auto middle = std::stable_partition(
                order.begin() + ranges[q].begin, order.begin() + ranges[q].end, [&](int i) {
                    const float* f = features.data() + static_cast<size_t>(i) * layout.stride;
                    return !split.right(f);
                });
            // The two children share the parent's range without a gap. Pushing left before right
            // puts them at 2q and 2q + 1, the order the heap numbering relies on.
            const int mid = static_cast<int>(middle - order.begin());
            children.push_back(NodeRange{ranges[q].begin, mid});
            children.push_back(NodeRange{mid, ranges[q].end});
        }
        ranges.swap(children);
    }

    // Leaves: the shrunk mean of the remaining targets of the tree's samples.
    const int leavesPerTree = 1 << depth;
    // After the last depth, ranges holds the leaves from left to right, so range l is leaf l.
    for (int l = 0; l < leavesPerTree; ++l) {
        float* leaf = level.leaves.ptr<float>(tree * leavesPerTree + l);
        const NodeRange r = ranges[static_cast<size_t>(l)];
        std::vector<double> mean(static_cast<size_t>(k), 0.0);
        for (int s = r.begin; s < r.end; ++s) {
            const float* y = targets.data() + static_cast<size_t>(order[static_cast<size_t>(s)]) * k;
            for (int j = 0; j < k; ++j)
                mean[static_cast<size_t>(j)] += y[j];
        }
        // A leaf no sample reached gets zeros, so a sample that lands there later is not moved.
        // Otherwise a mean of 0.5 with a shrinkage of 0.1 is stored as 0.05.
        const int n = r.end - r.begin;
        for (int j = 0; j < k; ++j)
            leaf[j] = n > 0 ? static_cast<float>(shrinkage * mean[static_cast<size_t>(j)] / n) : 0.0f;
    }
    // Every sample, also those the tree was not grown on, moves by its leaf.
    const int* splits = level.splits.ptr<int>(tree * nodesPerTree);
    const int samples = static_cast<int>(targets.size() / static_cast<size_t>(k));
    for (int i = 0; i < samples; ++i) {
        const float* f = features.data() + static_cast<size_t>(i) * layout.stride;
        int node = 0;
        // The walk ends at the first index past the inner nodes; at depth 4 that is 15 to 30, and
        // subtracting 15 gives leaf 0 to 15.
        while (node < nodesPerTree)
            node = 2 * node + 1 + (splitsRight(f, splits + 3 * node) ? 1 : 0);
        const float* leaf = level.leaves.ptr<float>(tree * leavesPerTree + node - nodesPerTree);
        float* y = targets.data() + static_cast<size_t>(i) * k;
        float* sum = predicted.data() + static_cast<size_t>(i) * k;
        for (int j = 0; j < k; ++j) {
            // The next tree is fitted to what this one leaves over, which is the boosting step.
            y[j] -= leaf[j];
            sum[j] += leaf[j];
        }
    }
}

// Mean and median normalised error of the shapes, as text.
std::string errorText(const std::vector<cv::Mat>& shapes, const std::vector<cv::Mat>& truths)
{
    // Both lists must run in parallel, one truth per shape and in the same coordinates.
    std::vector<double> errors;
    for (size_t i = 0; i < shapes.size(); ++i)
        errors.push_back(normalisedMeanError(shapes[i], truths[i]));
    return cv::format("mean %.2f%%, median %.2f%%", 100 * meanOf(errors), 100 * medianOf(errors));
}

} // namespace

// Starts from the first shape and, for five rounds, aligns every shape to the current mean by a
// similarity transform and averages the results. The input shapes are cloned before they are
// moved.
cv::Mat refinerReferenceShape(const std::vector<cv::Mat>& shapes)
{
    CV_Assert(!shapes.empty());
    cv::Mat mean = shapes.front().clone();
    normaliseShape(mean);
    for (int round = 0; round < 5; ++round) {
        cv::Mat sum = cv::Mat::zeros(mean.rows, 1, CV_64F);
        for (const cv::Mat& s : shapes) {
            cv::Mat aligned = s.clone();
            transformShape(aligned, estimateSimilarity(s, mean));
            sum += aligned;
        }
        mean = sum / static_cast<double>(shapes.size());
        // Normalising after each round fixes position and size, which averaging alone would let
        // drift.
        normaliseShape(mean);
    }
    return mean;
}

// Runs the levels in order, with current holding the shapes as moved so far. The pictures behind
// the samples must stay alive during the call, since they are used through pointers.
ShapeRefiner trainShapeRefiner(const std::vector<RefinerSample>& samples, const cv::Mat& referenceShape,
                               const RefinerTrainingOptions& options, std::ostream& progress)
{
    CV_Assert(!samples.empty() && options.depth >= 1 && options.features >= 2 && options.candidates >= 1);
    const int count = static_cast<int>(samples.size());
    const int n = referenceShape.rows / 2;
    const int dims = 2 * n;
    const int p = options.features;

    ShapeRefiner refiner;
    refiner.depth = options.depth;
    refiner.frame = options.frame;
    refiner.referenceShape = referenceShape.clone();

    // With a face frame, every sample is read in the frame its start cuts,
    // as refine() reads a face: the start and the truth move into it.
    std::vector<cv::Mat> current(samples.size()), truths(samples.size()), frames;
    std::vector<const cv::Mat*> pictures(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        // The start is cloned because the levels move it in place. The truth shares its data with
        // the sample and is cloned below before it is mapped.
        current[i] = samples[i].start.clone();
        truths[i] = samples[i].truth;
        pictures[i] = samples[i].image;
    }
    if (options.frame.eyeDistance > 0.0) {
        // Sized once up front, so the pointers put into pictures stay valid.
        frames.resize(samples.size());
        // One copy of the refiner per worker, so no two threads call cutFaceFrame on the same
        // object.
        std::vector<ShapeRefiner> cutters(static_cast<size_t>(workerCount(options.threads)), refiner);
        parallelFor(count, options.threads, [&](int i, int worker) {
            cv::Mat picture;
            double toPicture[6];
            cutters[static_cast<size_t>(worker)].cutFaceFrame(*samples[static_cast<size_t>(i)].image,
                                                              current[static_cast<size_t>(i)], picture, toPicture);
            frames[static_cast<size_t>(i)] = picture.clone();
            pictures[static_cast<size_t>(i)] = &frames[static_cast<size_t>(i)];
            // The start is mapped after the cut, because the cut is made from its position in the
            // original picture.
            mapShape(current[static_cast<size_t>(i)], toPicture, true);
            truths[static_cast<size_t>(i)] = samples[static_cast<size_t>(i)].truth.clone();
            mapShape(truths[static_cast<size_t>(i)], toPicture, true);
        });
    }
    progress << "  " << count << " samples, start error " << errorText(current, truths) << std::endl;

    std::vector<float> features;
    std::vector<float> displacement(static_cast<size_t>(count) * dims);
    std::vector<double> linear(static_cast<size_t>(count) * 4);
    for (int l = 0; l < options.levels; ++l) {
        // A level's generator depends on the seed and the level alone. Unsigned arithmetic wraps
        // on overflow, so large seeds are well defined.
        std::mt19937 rng(options.seed * 7919u + 104729u * static_cast<unsigned>(l));
        RefinerLevel level;
        cv::Mat positions;
        placeFeatures(referenceShape, p, options.padding, rng, level, positions);

        // Features and remaining displacements of every sample in this level's frame.
        const int featureCount = levelFeatureCount(level, n);
        const FeatureLayout layout{p, 2 * n, featureCount};
        features.resize(static_cast<size_t>(count) * featureCount);
        parallelFor(count, options.threads, [&](int i, int) {
            const cv::Mat& picture = *pictures[static_cast<size_t>(i)];
            const cv::Mat& shape = current[static_cast<size_t>(i)];
            double m[4];
            readLevelFeatures(level, picture, shape, referenceShape, m, features.data() + static_cast<size_t>(i) * featureCount);
            // The matrix is kept because the same one must carry the predicted move back into the
            // picture after the trees are grown.
            std::copy(m, m + 4, linear.begin() + 4 * i);
            const double* xs = shape.ptr<double>();
            // Image displacement into the reference frame: the inverse of m.
            const double det = m[0] * m[3] - m[1] * m[2];
            const double* truth = truths[static_cast<size_t>(i)].ptr<double>();
            float* r = displacement.data() + static_cast<size_t>(i) * dims;
            for (int k = 0; k < n; ++k) {
                const double dx = truth[k] - xs[k], dy = truth[n + k] - xs[n + k];
                // For m = (0, -2, 2, 0) the determinant is 4, and an image displacement (2, 4)
                // becomes (2, -1); applying m to that gives (2, 4) again.
                r[k] = static_cast<float>((m[3] * dx - m[1] * dy) / det);
                r[n + k] = static_cast<float>((-m[2] * dx + m[0] * dy) / det);
            }
        });

        level.basis = displacementBasis(displacement, count, dims, options.basisVariance, options.maxBasis);
        const int k = level.basis.cols;
        std::vector<float> targets(static_cast<size_t>(count) * k);
        cv::Mat projected(count, k, CV_32F, targets.data());
        // projected is a header over targets. As size and type already match, copyTo writes into
        // that memory instead of allocating, and this is how targets gets filled.
        cv::Mat(cv::Mat(count, dims, CV_32F, displacement.data()) * level.basis).copyTo(projected);

        const int trees = options.trees;
        const int nodesPerTree = (1 << options.depth) - 1;
        level.splits.create(trees * nodesPerTree, 3, CV_32S);
        level.leaves.create(trees * (1 << options.depth), k, CV_32F);
        std::vector<float> predicted(static_cast<size_t>(count) * k, 0.0f);
        std::vector<int> order;
        for (int t = 0; t < trees; ++t) {
            // Every tree has its own generator, so its draws do not depend on how many numbers
            // earlier trees used.
            std::mt19937 treeRng(options.seed * 15485863u + 32452843u * static_cast<unsigned>(l) +
                                 49979687u * static_cast<unsigned>(t));
            // The samples this tree is grown on: all, or a random share of them.
            order.clear();
            std::uniform_real_distribution<double> draw(0.0, 1.0);
            for (int i = 0; i < count; ++i)
                if (options.subsample >= 1.0 || draw(treeRng) < options.subsample)
                    order.push_back(i);
            growTree(options.depth, options.candidates, options.shrinkage, options.lambda, options.shapeSplits,
                     positions, layout, k, features,
                     targets, predicted, order, treeRng, options.threads, level, t);
        }
        // The leaves as the file will hold them, and the shapes moved by them.
        roundLeafValues(level.leaves);
        // growTree summed the leaves before rounding. The sums are rebuilt from the rounded ones,
        // so the next level trains on the error that the stored values really leave.
        std::fill(predicted.begin(), predicted.end(), 0.0f);
        const int leavesPerTree = 1 << options.depth;
        parallelFor(count, options.threads, [&](int i, int) {
            const float* f = features.data() + static_cast<size_t>(i) * layout.stride;
            float* sum = predicted.data() + static_cast<size_t>(i) * k;
            for (int t = 0; t < trees; ++t) {
                int node = 0;
                while (node < nodesPerTree) {
                    node = 2 * node + 1 + (splitsRight(f, level.splits.ptr<int>(t * nodesPerTree + node)) ? 1 : 0);
                }
                const float* leaf = level.leaves.ptr<float>(t * leavesPerTree + node - nodesPerTree);
                for (int j = 0; j < k; ++j)
                    sum[j] += leaf[j];
            }
            cv::Mat& shape = current[static_cast<size_t>(i)];
            double* xs = shape.ptr<double>();
            const double* m = linear.data() + 4 * i;
            for (int q = 0; q < n; ++q) {
                float dx = 0.0f, dy = 0.0f;
                for (int j = 0; j < k; ++j) {
                    dx += level.basis.at<float>(q, j) * sum[j];
                    dy += level.basis.at<float>(n + q, j) * sum[j];
                }
                // Turns the move from the reference frame into picture coordinates with the matrix
                // read before the shape changed.
                xs[q] += m[0] * dx + m[1] * dy;
                xs[n + q] += m[2] * dx + m[3] * dy;
            }
        });
        refiner.levels.push_back(level);
        progress << "  level " << l + 1 << ": basis " << k << ", training error "
                 << errorText(current, truths) << std::endl;
    }
    return refiner;
}
