#pragma once
// Shape refiner: a cascade of gradient-boosted regression-tree ensembles that
// moves a fitted 2D shape (2n x 1 CV_64F, all x then all y) closer to the
// landmarks it marks.
//
// Contract of one level, run on the shape the previous level left:
// - Frame. The similarity that maps the current shape onto `referenceShape`
//   (least squares) fixes the level's frame; only its rotation and scale are
//   used, as the linear map M from the reference frame into the image.
// - Features. Feature j is the grey level (bilinear, border replicated) at
//   landmark anchors[j] of the current shape plus M * offsets[j].
// - Trees. T complete binary trees of depth d, nodes stored breadth first
//   (node k has children 2k + 1 and 2k + 2). Node k of tree t compares
//   f[a] - f[b] with its threshold, (a, b) = row t * (2^d - 1) + k of
//   `splits`: greater goes to the right child. Leaf l of tree t is row
//   t * 2^d + l of `leaves`, K coefficients.
// - Update. The leaves reached are summed over the level's trees; the sum
//   times `basis` (2n x K) is a 2D shape displacement in the reference
//   frame, which M carries into the image and adds to the shape.
//
// An empty refiner (no levels) leaves every shape as it is. refine() does not
// allocate once its work buffers have grown to the model's sizes.

#include <opencv2/core.hpp>

#include <iosfwd>
#include <vector>

struct RefinerLevel {
    cv::Mat anchors;    // P x 1 CV_32S, landmark indices 0 .. n-1
    cv::Mat offsets;    // P x 2 CV_32F, reference-frame offsets from the anchor
    cv::Mat splits;     // T (2^d - 1) x 2 CV_32S, feature indices 0 .. P-1
    cv::Mat thresholds; // T (2^d - 1) x 1 CV_32F
    cv::Mat basis;      // 2n x K CV_32F
    cv::Mat leaves;     // T 2^d x K CV_32F

    int treeCount() const;
};

class ShapeRefiner {
public:
    // Section: tag, landmark count n, depth d, level count L, the reference
    // shape (2n x 1 CV_64F), then per level: anchors, offsets, splits,
    // thresholds, basis, the leaf step q (double) and the leaves as
    // integers (CV_32S) that times q give the leaf values. Sizes, indices and
    // values that do not fit together are reported as a malformed model file.
    void readSection(std::istream& stream);
    // Writes the section readSection reads; leaf values are rounded to the
    // level's leaf step (the largest magnitude over 2^20 steps, at most).
    // Prepare the stream with IO::prepareOutput.
    void writeSection(std::ostream& stream) const;

    bool empty() const { return levels.empty(); }
    int pointCount() const { return referenceShape.rows / 2; }

    // Moves `shape` (2n x 1 CV_64F, n = pointCount()) in place on a CV_8U
    // grey image. A shape of another size, or one with a non-finite
    // coordinate, is left as it is.
    void refine(const cv::Mat& grey, cv::Mat& shape);

    int depth = 0;
    cv::Mat referenceShape; // 2n x 1 CV_64F
    std::vector<RefinerLevel> levels;

private:
    void sampleFeatures(const RefinerLevel& level, const cv::Mat& grey, const cv::Mat& shape,
                        const double (&toImage)[4]);
    void sumLeaves(const RefinerLevel& level);

    std::vector<float> features_;
    std::vector<float> coefficients_;
};

// The linear part (m00, m01, m10, m11) of the similarity that maps
// `reference` onto `shape`, both 2n x 1 CV_64F: reference-frame vectors to
// image vectors. The identity when it is degenerate.
void referenceToImage(const cv::Mat& reference, const cv::Mat& shape, double (&linear)[4]);

// Rounds leaf values to the step a written section stores them with, so
// that a refiner built in memory refines exactly as its file will.
void roundLeafValues(cv::Mat& leaves);

// Grey level at (x, y) of a CV_8U image, bilinear, the border replicated
// (pixel centres at integer coordinates).
float sampleGrey(const cv::Mat& grey, double x, double y);
