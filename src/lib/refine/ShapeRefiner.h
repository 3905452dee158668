#pragma once
// Shape refiner: a cascade of gradient-boosted regression-tree ensembles that
// moves a fitted 2D shape (2n x 1 CV_64F, all x then all y) closer to the
// landmarks it marks.
//
// Face frame. With frame.eyeDistance > 0 the levels do not read the picture
// itself but a square frame.size x frame.size picture of the face: the
// reference frame scaled by frame.eyeDistance, centred on the frame, placed
// by the similarity that maps the reference shape onto the start shape and
// smoothed by a Gaussian of frame.blur frame pixels (taken on the picture
// before the resampling). All levels run in it, so that every face is read
// at one scale; the result is carried back into the picture.
//
// Contract of one level, run on the shape the previous level left:
// - Frame. The similarity that maps the current shape onto `referenceShape`
//   (least squares) fixes the level's frame; only its rotation and scale are
//   used, as the linear map M from the reference frame into the image.
// - Features. Feature j < P is the grey level (bilinear, border replicated)
//   at landmark anchors[j] of the current shape plus M * offsets[j].
//   Features P .. P + 2n - 1 are the current shape itself, carried into the
//   reference frame by the inverse of the similarity, less the reference
//   shape, in steps of 1/256 reference unit (x's, then y's); feature P + 2n
//   is 0, so that a split (a, P + 2n, h) tests one feature alone.
// - Trees. T complete binary trees of depth d, nodes stored breadth first
//   (node k has children 2k + 1 and 2k + 2). Node k of tree t is row
//   t * (2^d - 1) + k of `splits`, (a, b, h): it compares f[a] - f[b] with
//   the threshold h / 256 grey levels, and greater goes to the right child.
//   Leaf l of tree t is row t * 2^d + l of `leaves`, K coefficients.
// - Update. The leaves reached are summed over the level's trees; the sum
//   times `basis` (2n x K) is a 2D shape displacement in the reference
//   frame, which M carries into the image and adds to the shape.
//
// An empty refiner (no levels) leaves every shape as it is. refine() does not
// allocate once its work buffers have grown to the model's sizes.

#include "refine/ReferenceFrame.h"

#include <opencv2/core.hpp>

#include <iosfwd>
#include <vector>

// Name of the optional tracker-model section that holds the refiner.
constexpr const char* kShapeRefinerSection = "shape-refiner";
// Name of the optional section that holds the refiner of turned heads: a
// line with the view yaw in degrees (above 0, at most 90) from which it
// refines instead of the other, then a refiner section.
constexpr const char* kTurnedRefinerSection = "shape-refiner-turned";

// Split thresholds are stored in steps of 1/256 grey level.
constexpr int kThresholdSteps = 256;
// Shape features are in steps of 1/256 reference unit.
constexpr double kShapeFeatureScale = 256.0;

struct RefinerLevel {
    cv::Mat anchors;    // P x 1 CV_32S, landmark indices 0 .. n-1
    cv::Mat offsets;    // P x 2 CV_32F, reference-frame offsets from the anchor
    cv::Mat splits;     // T (2^d - 1) x 3 CV_32S: feature indices 0 .. P-1, threshold x 256
    cv::Mat basis;      // 2n x K CV_32F
    cv::Mat leaves;     // T 2^d x K CV_32F

    // Trees of the level for trees of depth d.
    int treeCount(int depth) const { return splits.rows / ((1 << depth) - 1); }
};

struct FaceFrameSettings {
    double eyeDistance = 0.0; // frame pixels per reference unit; 0: no frame
    int size = 0;             // side of the square frame in pixels
    double blur = 0.0;        // Gaussian sigma in frame pixels
};

class ShapeRefiner {
public:
    // Section: tag, landmark count n, depth d, level count L, the face
    // frame's eye distance, size and blur, the reference shape (2n x 1
    // CV_64F), then per level: anchors, offsets, splits, basis,
    // the leaf step q (double) and the leaves as integers (CV_32S) that times
    // q give the leaf values. Sizes, indices and values that do not fit
    // together are reported as a malformed model file.
    void readSection(std::istream& stream);
    // Writes the section readSection reads; leaf values are rounded to the
    // level's leaf step (see roundLeafValues). Prepare the stream with
    // IO::prepareOutput.
    void writeSection(std::ostream& stream) const;

    bool empty() const { return levels.empty(); }
    int pointCount() const { return referenceShape.rows / 2; }

    // Moves `shape` (2n x 1 CV_64F, n = pointCount()) in place on a CV_8U
    // grey image. A shape of another size, or one with a non-finite
    // coordinate, is left as it is, and so is one that the levels would move
    // to a non-finite coordinate.
    // mirrored: the image is read as its left-right mirror image (a pixel
    // centre at x read at width - 1 - x, so that a point of an annotation
    // at x lies at width - x), and `shape` is given and refined in the
    // mirror image's coordinates; nothing is copied.
    void refine(const cv::Mat& grey, cv::Mat& shape, bool mirrored = false);

    // The face frame of `shape` cut from `grey` (or, mirrored, from its
    // mirror image, as above) into `picture` (a view of storage the refiner
    // keeps), and the affine map (m00 m01 m02 m10 m11 m12) from frame pixels
    // to picture pixels (of the mirror image, mirrored). For the trainer,
    // which must read faces as refine() does.
    void cutFaceFrame(const cv::Mat& grey, const cv::Mat& shape, cv::Mat& picture, double (&toPicture)[6],
                      bool mirrored = false);
    // The levels alone, on a picture in which `shape` is given (no frame);
    // mirrored as for refine().
    void refineLevels(const cv::Mat& picture, cv::Mat& shape, bool mirrored = false);

    int depth = 0;
    FaceFrameSettings frame;
    cv::Mat referenceShape; // 2n x 1 CV_64F
    std::vector<RefinerLevel> levels;

private:
    void sumLeaves(const RefinerLevel& level);

    std::vector<float> features_;
    std::vector<float> coefficients_;
    std::vector<const float*> leafRows_; // the leaf of each tree of a level, in tree order
    cv::Mat frameBuffer_; // the face frame
    cv::Mat start_;       // the shape refine() was given
    cv::Mat blurBuffer_;  // grow-only storage of the smoothed picture region
};

// Whether the split (a, b, h) sends features f to the right child.
inline bool splitsRight(const float* f, const int* split)
{
    // 256 (f[a] - f[b]) is exact, so this is f[a] - f[b] > h / 256.
    return static_cast<float>(kThresholdSteps) * (f[split[0]] - f[split[1]]) >
           static_cast<float>(split[2]);
}

// Rounds leaf values to the step a written section stores them with (the
// largest magnitude over 4096 steps), so that a refiner built in memory
// refines exactly as its file will.
void roundLeafValues(cv::Mat& leaves);

// Features of a level: P grey levels, 2n shape values, the constant 0.
int levelFeatureCount(const RefinerLevel& level, int n);
// Reads the features of a level at `shape` (2n x 1 CV_64F) in a CV_8U
// picture (mirrored: in its left-right mirror image, as for refine) into
// `features` (levelFeatureCount values), and gives the linear map of the
// level's frame, reference vectors to picture vectors.
void readLevelFeatures(const RefinerLevel& level, const cv::Mat& grey, const cv::Mat& shape,
                       const cv::Mat& reference, double (&toImage)[4], float* features, bool mirrored = false);

// Grey level at (x, y) of a CV_8U image, bilinear, the border replicated
// (pixel centres at integer coordinates).
float sampleGrey(const cv::Mat& grey, double x, double y);
