/*
 * Moves the landmarks of a face shape by a cascade of regression trees over grey samples, and
 * reads and writes that cascade as a stream section. refine checks the input, optionally cuts a
 * face-aligned picture and maps the shape into it, then refineLevels runs the levels. Each level
 * fits the reference to the current shape, reads features, sums one leaf per tree into
 * coefficients and turns these into point offsets. The levels must run in stored order, as each
 * reads the picture around the points the last one left. Work buffers are members, so calls on one
 * object must not overlap.
 */
#include "refine/ShapeRefiner.h"

#include "IO.h"
#include "fit/LandmarkFitter.h"
#include "ModelError.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>

namespace {

// Tag written in front of the refiner section (readers ignore it).
const int kRefinerTag = 30;

// Deepest tree a file may hold: 2^d leaves per tree.
const int kMaxDepth = 12;
// Largest face frame side and smoothing a file may ask for.
const int kMaxFrameSize = 1024;
const double kMaxFrameBlur = 16.0;
// Smoothing of the picture is held to this sigma (pixels): more belongs to a
// face far larger than any picture.
const double kMaxPictureBlur = 32.0;

// Leaf values are stored as integers of at most this magnitude times the step.
const double kLeafSteps = 4096;

bool allFinite(const cv::Mat& m)
{
    // With one channel, the data can be walked as plain rows and columns. A matrix that is neither
    // float nor double passes both branches and counts as finite.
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

// Whether columns [first, last) of a CV_32S matrix hold values in [0, limit).
bool indicesBelow(const cv::Mat& m, int limit, int first = 0, int last = -1)
{
    // A negative last means up to the final column. The splits are checked for columns 0 and 1
    // only, so their third value is not held to the limit.
    if (last < 0)
        last = m.cols;
    for (int r = 0; r < m.rows; ++r)
        for (int c = first; c < last; ++c) {
            const int v = m.at<int>(r, c);
            if (v < 0 || v >= limit)
                return false;
        }
    return true;
}

// Picks the step that turns the level's largest magnitude into 4096: if that is 2.0, the step is 2
// / 4096 and a leaf of 0.5 is stored as 1024.
double leafStep(const cv::Mat& leaves)
{
    double largest = 0.0;
    if (!leaves.empty())
        cv::minMaxLoc(cv::abs(leaves), nullptr, &largest);
    // Empty or all-zero leaves get 1.0, because callers divide by the step and readSection rejects
    // one that is not positive.
    return largest > 0.0 ? largest / kLeafSteps : 1.0;
}

} // namespace

// Bilinear sample at (x, y), where whole numbers are pixel centres. Points outside the picture
// read its nearest edge. The picture needs at least one pixel, which refine checks before the
// levels run.
float sampleGrey(const cv::Mat& grey, double x, double y)
{
    const int lastX = grey.cols - 1;
    const int lastY = grey.rows - 1;
    // Written so that a NaN coordinate reads the first pixel.
    x = x > 0.0 ? std::min(x, static_cast<double>(lastX)) : 0.0;
    y = y > 0.0 ? std::min(y, static_cast<double>(lastY)) : 0.0;
    const int x0 = static_cast<int>(x);
    const int y0 = static_cast<int>(y);
    // On the last column or row the neighbour is the pixel itself. The fraction is 0 there, so the
    // value is unaffected and the read stays inside.
    const int x1 = std::min(x0 + 1, lastX);
    const int y1 = std::min(y0 + 1, lastY);
    const float fx = static_cast<float>(x - x0);
    const float fy = static_cast<float>(y - y0);
    const unsigned char* row0 = grey.ptr<unsigned char>(y0);
    const unsigned char* row1 = grey.ptr<unsigned char>(y1);
    // Between pixels of 10 and 20, a fraction of 0.25 gives 12.5.
    const float top = row0[x0] + fx * (row0[x1] - row0[x0]);
    const float bottom = row1[x0] + fx * (row1[x1] - row1[x0]);
    return top + fy * (bottom - top);
}

// Reads the fields in the order writeSection puts them out. They go into locals first, so an
// exception part of the way through leaves the current model as it was.
void ShapeRefiner::readSection(std::istream& stream)
{
    IO::readInt(stream); // section tag, not used
    const int n = IO::readInt(stream);
    const int treeDepth = IO::readInt(stream);
    const int levelCount = IO::readCount(stream, 12);
    // The depth is bounded before it serves as a shift count below.
    if (n < 1 || treeDepth < 1 || treeDepth > kMaxDepth)
        IO::reportMalformed(LQ_HERE);
    FaceFrameSettings faceFrame;
    // An eye distance of exactly 0 means that no face frame is cut, and then the size may be 0 as
    // well. The range tests are negated so that a NaN fails them.
    faceFrame.eyeDistance = IO::readDouble(stream);
    faceFrame.size = IO::readInt(stream);
    faceFrame.blur = IO::readDouble(stream);
    // A frame of more than kMaxFrameSize pixels a side is no face frame.
    if (!(faceFrame.eyeDistance == 0.0 || (faceFrame.eyeDistance >= 1.0 && faceFrame.eyeDistance <= kMaxFrameSize)) ||
        !(faceFrame.blur >= 0.0 && faceFrame.blur <= kMaxFrameBlur) || faceFrame.size < 0 ||
        faceFrame.size > kMaxFrameSize || (faceFrame.eyeDistance > 0.0 && faceFrame.size < 2))
        IO::reportMalformed(LQ_HERE);
    cv::Mat reference;
    IO::readMatrix(stream, reference);
    if (reference.rows != 2 * n || reference.cols != 1 || reference.type() != CV_64F ||
        !allFinite(reference))
        IO::reportMalformed(LQ_HERE);

    // A full binary tree of depth d has 2^d - 1 split nodes and 2^d leaves: 7 and 8 for depth 3.
    const int nodesPerTree = (1 << treeDepth) - 1;
    const int leavesPerTree = 1 << treeDepth;
    std::vector<RefinerLevel> read(static_cast<size_t>(levelCount));
    for (RefinerLevel& level : read) {
        IO::readMatrix(stream, level.anchors);
        IO::readMatrix(stream, level.offsets);
        IO::readMatrix(stream, level.splits);
        IO::readMatrix(stream, level.basis);
        const double step = IO::readDouble(stream);
        cv::Mat quantised;
        IO::readMatrix(stream, quantised);

        // The anchors fix p, the number of grey samples. Their values index the landmarks in
        // readLevelFeatures without a further test, hence the range check here.
        const int p = level.anchors.rows;
        if (p < 1 || level.anchors.cols != 1 || level.anchors.type() != CV_32S ||
            !indicesBelow(level.anchors, n))
            IO::reportMalformed(LQ_HERE);
        if (level.offsets.rows != p || level.offsets.cols != 2 || level.offsets.type() != CV_32F ||
            !allFinite(level.offsets))
            IO::reportMalformed(LQ_HERE);
        // Rows come in whole trees. The feature count depends on the anchors, so this test must
        // follow theirs.
        const int nodes = level.splits.rows;
        if (nodes % nodesPerTree != 0 || level.splits.cols != 3 || level.splits.type() != CV_32S ||
            !indicesBelow(level.splits, levelFeatureCount(level, n), 0, 2))
            IO::reportMalformed(LQ_HERE);
        const int k = level.basis.cols;
        if (level.basis.rows != 2 * n || k < 1 || level.basis.type() != CV_32F ||
            !allFinite(level.basis))
            IO::reportMalformed(LQ_HERE);
        // At depth 3, 70 split rows make 10 trees and call for 80 leaf rows. Each leaf row holds k
        // coefficients, one per basis column.
        const int trees = nodes / nodesPerTree;
        if (quantised.rows != trees * leavesPerTree || quantised.cols != k ||
            quantised.type() != CV_32S || !std::isfinite(step) || !(step > 0.0))
            IO::reportMalformed(LQ_HERE);
        // A finite step times a large integer can still overflow a float, so the products are
        // tested as well.
        quantised.convertTo(level.leaves, CV_32F, step);
        if (!allFinite(level.leaves))
            IO::reportMalformed(LQ_HERE);
    }

    // The model is replaced only from here on, once every level has passed.
    depth = treeDepth;
    frame = faceFrame;
    referenceShape = reference;
    levels.swap(read);
}

void ShapeRefiner::writeSection(std::ostream& stream) const
{
    stream << kRefinerTag << '\n' << pointCount() << ' ' << depth << ' ' << levels.size() << '\n';
    const std::streamsize digits = stream.precision();
    // max_digits10 digits bring a double back unchanged from text. The stream's own precision is
    // put back before the matrices are written.
    stream.precision(std::numeric_limits<double>::max_digits10);
    stream << frame.eyeDistance << ' ' << frame.size << ' ' << frame.blur << '\n';
    stream.precision(digits);
    IO::writeMatrix(stream, referenceShape);
    for (const RefinerLevel& level : levels) {
        IO::writeMatrix(stream, level.anchors);
        IO::writeMatrix(stream, level.offsets);
        IO::writeMatrix(stream, level.splits);
        IO::writeMatrix(stream, level.basis);
        // Each level gets its own step, so a level with small corrections keeps as fine a relative
        // grid as one with large corrections.
        const double step = leafStep(level.leaves);
        const std::streamsize precision = stream.precision();
        stream.precision(std::numeric_limits<double>::max_digits10);
        stream << step << '\n';
        stream.precision(precision);
        cv::Mat quantised;
        level.leaves.convertTo(quantised, CV_32S, 1.0 / step); // rounds to nearest
        IO::writeMatrix(stream, quantised);
    }
}

// Applies the conversions of writing and reading in place, so leaves in memory take the values a
// file would give back. With a step of 2 / 4096, a leaf of 0.3 becomes 614 steps, about 0.2998.
void roundLeafValues(cv::Mat& leaves)
{
    const double step = leafStep(leaves);
    cv::Mat quantised;
    leaves.convertTo(quantised, CV_32S, 1.0 / step);
    quantised.convertTo(leaves, CV_32F, step);
}

// Length of the feature vector: p grey samples, then n x and n y shape values, then one constant.
// With 400 anchors and 68 points it is 537.
int levelFeatureCount(const RefinerLevel& level, int n) { return level.anchors.rows + 2 * n + 1; }

// Fills features, which must have room for levelFeatureCount values, and hands back the linear map
// in toImage. The caller needs that same map to carry the level's offsets into the picture.
void readLevelFeatures(const RefinerLevel& level, const cv::Mat& grey, const cv::Mat& shape,
                       const cv::Mat& reference, double (&toImage)[4], float* features, bool mirrored)
{
    // The mirror image's pixel centre x is the picture's lastX - x.
    const double lastX = grey.cols - 1;
    const int n = shape.rows / 2;
    const int p = level.anchors.rows;
    // Fitted anew for each level, so the sampling pattern turns and scales with the shape as it
    // now stands. The translation is used only for the shape features further down.
    const Similarity s = estimateSimilarity(reference, shape);
    linearPart(s, toImage);
    const double* xs = shape.ptr<double>();
    const double* ys = xs + n;
    const int* anchors = level.anchors.ptr<int>();
    // The rows the samples read are asked for first: on a large face they
    // lie far apart in the frame, and their reads overlap this way.
    for (int j = 0; j < p; ++j) {
        const float* offset = level.offsets.ptr<float>(j);
        const int k = anchors[j];
        const double x = xs[k] + toImage[0] * offset[0] + toImage[1] * offset[1];
        const double y = ys[k] + toImage[2] * offset[0] + toImage[3] * offset[1];
        const double mx = mirrored ? lastX - x : x;
        // Only positions whose four pixels lie inside are asked for; sampleGrey clamps the others,
        // while the address formed here would leave the picture. A NaN fails the test before it is
        // cast to int.
        if (mx > 0.0 && y > 0.0 && mx < grey.cols - 1 && y < grey.rows - 1) {
            const unsigned char* row = grey.ptr<unsigned char>(static_cast<int>(y)) + static_cast<int>(mx);
            __builtin_prefetch(row);
            // Bilinear sampling also reads the row below.
            __builtin_prefetch(row + grey.step[0]);
        }
    }
    for (int j = 0; j < p; ++j) {
        const float* offset = level.offsets.ptr<float>(j);
        const int k = anchors[j];
        // The offset is in reference units: with a = 50 and b = 0, an offset of (0.1, -0.2) reads
        // 5 pixels right of the landmark and 10 above it.
        const double x = xs[k] + toImage[0] * offset[0] + toImage[1] * offset[1];
        const double y = ys[k] + toImage[2] * offset[0] + toImage[3] * offset[1];
        features[j] = sampleGrey(grey, mirrored ? lastX - x : x, y);
    }
    // The shape in the reference frame, as its distance from the reference
    // shape in steps of 1/256 reference unit.
    const double det = toImage[0] * toImage[3] - toImage[1] * toImage[2];
    const double* rx = reference.ptr<double>();
    const double* ry = rx + n;
    float* shapeFeatures = features + p;
    for (int i = 0; i < n; ++i) {
        // Undoes the fit in reverse order: first the translation is taken off, then the inverse of
        // the 2 x 2 part is applied. What remains is how this face differs from the reference
        // apart from position, size and rotation.
        const double dx = xs[i] - s.tx, dy = ys[i] - s.ty;
        const double u = (toImage[3] * dx - toImage[1] * dy) / det;
        const double v = (-toImage[2] * dx + toImage[0] * dy) / det;
        shapeFeatures[i] = static_cast<float>(kShapeFeatureScale * (u - rx[i]));
        shapeFeatures[n + i] = static_cast<float>(kShapeFeatureScale * (v - ry[i]));
    }
    // Index p + 2n is the highest a split may name, and it must be set because the buffer is
    // reused between levels.
    features[p + 2 * n] = 0.0f;
}

// Needs features_ filled for this same level, and leaves the k sums in coefficients_ for
// refineLevels.
void ShapeRefiner::sumLeaves(const RefinerLevel& level)
{
    const int k = level.basis.cols;
    coefficients_.assign(static_cast<size_t>(k), 0.0f);
    const int nodesPerTree = (1 << depth) - 1;
    const int leavesPerTree = 1 << depth;
    const int trees = level.treeCount(depth);
    const int* splits = level.splits.ptr<int>();
    const float* f = features_.data();
    // The leaves are found first and asked for, then summed in tree order
    // (the same sums): a level's leaves (600 kB) lie scattered and are
    // mostly out of the cache once the loop has made the frame's pictures,
    // and asking for all of them first lets their reads overlap
    // (docs/benchmarks.md, "Camera size, face size and start-up").
    leafRows_.resize(static_cast<size_t>(trees));
    const size_t leafBytes = static_cast<size_t>(k) * sizeof(float);
    for (int t = 0; t < trees; ++t) {
        // Each node takes three integers and the trees lie one after another.
        const int* treeSplits = splits + 3 * t * nodesPerTree;
        int node = 0;
        // The children of node i are 2i + 1 and 2i + 2, so the walk ends at nodesPerTree plus the
        // leaf number. At depth 2, right then left goes 0, 2, 5, which is leaf 5 - 3 = 2.
        while (node < nodesPerTree)
            node = 2 * node + 1 + (splitsRight(f, treeSplits + 3 * node) ? 1 : 0);
        const float* leaf = level.leaves.ptr<float>(t * leavesPerTree + node - nodesPerTree);
        // One request per 64 bytes: a row of 20 floats, 80 bytes, gets two.
        for (size_t b = 0; b < leafBytes; b += 64)
            __builtin_prefetch(reinterpret_cast<const char*>(leaf) + b);
        leafRows_[static_cast<size_t>(t)] = leaf;
    }
    float* sum = coefficients_.data();
    for (int t = 0; t < trees; ++t) {
        const float* leaf = leafRows_[static_cast<size_t>(t)];
        for (int c = 0; c < k; ++c)
            sum[c] += leaf[c];
    }
}

// Cuts a square picture in which the face has the reference's position, size and rotation.
// toPicture maps its pixels to the shape's coordinates. picture is a view of frameBuffer_, so the
// next cut overwrites it.
void ShapeRefiner::cutFaceFrame(const cv::Mat& grey, const cv::Mat& shape, cv::Mat& picture,
                                double (&toPicture)[6], bool mirrored)
{
    const int size = frame.size;
    const Similarity s = estimateSimilarity(referenceShape, shape);
    // Frame pixel c is reference point (c - centre) / eyeDistance.
    const double centre = 0.5 * size;
    // Shape pixels per frame pixel: a fit of 100 pixels per reference unit and an eye distance of
    // 32 give 3.125.
    const double a = s.a / frame.eyeDistance, b = s.b / frame.eyeDistance;
    toPicture[0] = a;
    toPicture[1] = -b;
    toPicture[3] = b;
    toPicture[4] = a;
    // Chosen so that the frame's centre lands on (s.tx, s.ty), the image of the reference origin.
    toPicture[2] = s.tx - (a - b) * centre;
    toPicture[5] = s.ty - (b + a) * centre;

    if (frameBuffer_.rows < size || frameBuffer_.cols < size || frameBuffer_.type() != CV_8U)
        frameBuffer_.create(size, size, CV_8U);
    picture = frameBuffer_(cv::Rect(0, 0, size, size));

    // Frame pixels to the pixels of the picture read: of the mirror image,
    // the picture's pixel centre x is the mirror's width - 1 - x.
    double toSource[6];
    std::copy(toPicture, toPicture + 6, toSource);
    // Only the x row flips. toPicture keeps the mirror image's coordinates, because the shape is
    // held in them and refine maps it back with that matrix.
    if (mirrored) {
        toSource[0] = -toPicture[0];
        toSource[1] = -toPicture[1];
        toSource[2] = (grey.cols - 1) - toPicture[2];
    }

    // Smoothing on the picture: frame.blur frame pixels are sigma picture
    // pixels, over the part of the picture the frame covers.
    const double sigma = std::min(frame.blur * std::hypot(a, b), kMaxPictureBlur);
    cv::Mat source = grey;
    double shiftX = 0.0, shiftY = 0.0;
    // For a smaller sigma the warp reads the grey picture directly.
    if (sigma > 0.25) {
        // An affine map takes the square's extremes to its corners, so four points bound the
        // covered area even when it is rotated.
        double minX = HUGE_VAL, maxX = -HUGE_VAL, minY = HUGE_VAL, maxY = -HUGE_VAL;
        for (const double cx : {0.0, static_cast<double>(size)})
            for (const double cy : {0.0, static_cast<double>(size)}) {
                const double x = toSource[0] * cx + toSource[1] * cy + toSource[2];
                const double y = toSource[3] * cx + toSource[4] * cy + toSource[5];
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
        // Three sigmas allow for the reach of the blur, and two more pixels for interpolation and
        // rounding.
        const double margin = 3.0 * sigma + 2.0;
        const double left = std::max(0.0, std::floor(minX - margin));
        const double top = std::max(0.0, std::floor(minY - margin));
        const double right = std::min(static_cast<double>(grey.cols), std::ceil(maxX + margin));
        const double bottom = std::min(static_cast<double>(grey.rows), std::ceil(maxY + margin));
        // A frame that lies wholly outside leaves no region, and the warp then works from grey and
        // its repeated border. The casts to int follow this test, when the edges are known to lie
        // within the picture.
        if (right - left >= 1.0 && bottom - top >= 1.0) {
            const cv::Rect region(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                                  static_cast<int>(bottom - top));
            // Each side keeps its largest value so far, so wide and tall regions in turn do not
            // cause repeated allocation.
            if (blurBuffer_.rows < region.height || blurBuffer_.cols < region.width)
                blurBuffer_.create(std::max(region.height, blurBuffer_.rows), std::max(region.width, blurBuffer_.cols),
                                   CV_8U);
            source = blurBuffer_(cv::Rect(0, 0, region.width, region.height));
            // source already has the region's size and type, so the blur writes into blurBuffer_.
            cv::GaussianBlur(grey(region), source, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
            shiftX = region.x;
            shiftY = region.y;
        }
    }
    // The blurred patch starts at column 0, so its origin is taken off: with shiftX = 120, picture
    // column 150 is patch column 30.
    const cv::Matx23d map(toSource[0], toSource[1], toSource[2] - shiftX, toSource[3], toSource[4],
                          toSource[5] - shiftY);
    // WARP_INVERSE_MAP says that the matrix already runs from output pixels to source pixels, so
    // OpenCV does not invert it.
    cv::warpAffine(source, picture, map, picture.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
}

// Refines shape in place. Input that does not fit the model or the expected types returns without
// a change or an error.
void ShapeRefiner::refine(const cv::Mat& grey, cv::Mat& shape, bool mirrored)
{
    const int n = pointCount();
    if (levels.empty() || n < 1 || shape.rows != 2 * n || shape.cols != 1 ||
        shape.type() != CV_64F || grey.empty() || grey.type() != CV_8U)
        return;
    // This pointer also serves the final check, which works because the steps between change the
    // shape's data in place.
    const double* values = shape.ptr<double>();
    for (int i = 0; i < 2 * n; ++i)
        if (!std::isfinite(values[i]))
            return;
    shape.copyTo(start_);
    if (frame.eyeDistance <= 0.0) {
        refineLevels(grey, shape, mirrored);
    } else {
        cv::Mat picture;
        double toPicture[6];
        cutFaceFrame(grey, shape, picture, toPicture, mirrored);
        // The same toPicture takes the points into the frame and back, so a point the levels do
        // not move returns to its place up to rounding.
        mapShape(shape, toPicture, true);
        // The mirrored flag is not passed on, since the cut picture already shows the mirrored
        // view.
        refineLevels(picture, shape);
        mapShape(shape, toPicture, false);
    }
    // A shape the levels cannot carry (a degenerate frame) stays as it was.
    for (int i = 0; i < 2 * n; ++i)
        if (!std::isfinite(values[i])) {
            start_.copyTo(shape);
            return;
        }
}

// Runs every level on a shape given in the pixel coordinates of grey. refine has already checked
// the sizes and types relied on here.
void ShapeRefiner::refineLevels(const cv::Mat& grey, cv::Mat& shape, bool mirrored)
{
    const int n = pointCount();
    double* values = shape.ptr<double>();
    for (const RefinerLevel& level : levels) {
        double toImage[4];
        // The length changes with the level's anchor count, so it is set before the features are
        // read.
        features_.resize(static_cast<size_t>(levelFeatureCount(level, n)));
        readLevelFeatures(level, grey, shape, referenceShape, toImage, features_.data(), mirrored);
        sumLeaves(level);
        const int k = level.basis.cols;
        // Rows i and n + i of the basis hold point i's x and y parts, and their products with the
        // coefficients give its offset in reference units.
        for (int i = 0; i < n; ++i) {
            const float* bx = level.basis.ptr<float>(i);
            const float* by = level.basis.ptr<float>(n + i);
            float dx = 0.0f, dy = 0.0f;
            for (int c = 0; c < k; ++c) {
                dx += bx[c] * coefficients_[static_cast<size_t>(c)];
                dy += by[c] * coefficients_[static_cast<size_t>(c)];
            }
            // toImage dates from the start of the level, so points moved earlier in this loop do
            // not affect it. With a = 50 and b = 0, a dx of 0.02 moves the point by 1 pixel.
            values[i] += toImage[0] * dx + toImage[1] * dy;
            values[n + i] += toImage[2] * dx + toImage[3] * dy;
        }
    }
}
