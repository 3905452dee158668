#pragma once
// Accuracy figures over per-face landmark errors (normalised mean errors):
// mean, median, failure rate and the area under the cumulative error curve.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

struct ErrorSummary {
    int count = 0;
    double mean = 0.0;
    double median = 0.0;
    double failureRate = 0.0; // share of errors above the threshold
    double auc = 0.0;         // area under the cumulative error curve up to the threshold, 0..1
};

double meanOf(const std::vector<double>& values);
// Middle value; the mean of the two middle values for an even count; 0 when empty.
double medianOf(std::vector<double> values);
// Share of errors strictly above the threshold.
double failureRate(const std::vector<double>& errors, double threshold);
// Share of errors at or below e: the cumulative error curve at e.
double cumulativeShare(const std::vector<double>& errors, double e);
// (1 / threshold) times the integral of the cumulative error curve from 0 to
// the threshold; equals the mean over faces of max(0, 1 - error / threshold).
double areaUnderCurve(const std::vector<double>& errors, double threshold);
ErrorSummary summariseErrors(const std::vector<double>& errors, double threshold);

// The size that point errors are divided by: the annotated outer-eye-corner
// distance (points 36 and 45), the usual NME; or, for faces that turn so far
// that the eyes' distance vanishes, 0.61 times the square root of the area
// of the annotation's bounding box (what the eye distance is on average on
// frontal faces: 0.61 on aflw2000's within 15 degrees, 0.62 on HELEN's).
enum class FaceSize { EyeCorners, Box };
double faceSize(const cv::Mat& annotated, FaceSize size);

// Per-landmark distances between two 2D shapes (2n x 1) over the face size
// of the annotation; empty when they cannot be compared.
std::vector<double> normalisedPointErrors(const cv::Mat& predicted, const cv::Mat& annotated,
                                          FaceSize size = FaceSize::EyeCorners);

// The face parts of the 68-point markup: name and landmark range [first, last).
struct FacePart {
    const char* name;
    int first;
    int last;
};
const std::vector<FacePart>& faceParts68();

// The smallest and largest x and y of a 2n x 1 shape (all x, then all y; n >= 1).
struct ShapeExtent {
    double minX, maxX, minY, maxY;
};
ShapeExtent shapeExtent(const cv::Mat& shape);

// Smallest axis-aligned box holding every point of a 2n x 1 shape (all x, then all y).
cv::Rect2d shapeBounds(const cv::Mat& shape);

// One annotated face as a tracker (or a peer) left it: a shape where a face
// was found, nothing where it was missed.
struct FaceOutcome {
    bool found = false;
    bool onFace = false;             // found, and the shape's box overlaps the annotation's box
    double error = 1.0;              // normalised mean error; 1.0 when missed or not finite
    std::vector<double> pointErrors; // per landmark over the eye-corner distance; empty when missed
};
// `shape` is ignored when !found.
FaceOutcome judgeFace(bool found, const cv::Mat& shape, const cv::Mat& annotated,
                      FaceSize size = FaceSize::EyeCorners);

// Stills judged by the faces found: the share found, mean and median over
// the found faces, and the failure rate and AUC over all faces with a missed
// face a failure (error 1.0); `all` is the summary over all faces.
struct FoundFaceSummary {
    int faces = 0;
    int found = 0;
    int offFace = 0;            // found faces whose shape does not overlap the annotated face
    double foundMean = 0.0;
    double foundMedian = 0.0;
    ErrorSummary all;
};
FoundFaceSummary summariseFaces(const std::vector<FaceOutcome>& faces, double threshold);
// A Markdown table of such summaries, one row per set and tracker.
std::string faceTableHeader(double threshold);
std::string faceTableRow(const std::string& set, const std::string& who, const FoundFaceSummary& summary);

// Mean normalised point error per face part over shapes: one entry of
// per-landmark errors (as normalisedPointErrors gives them) per face or
// frame; empty entries (no shape) are left out.
struct RegionErrors {
    int shapes = 0;
    double overall = 0.0;      // mean over all landmarks: the mean NME
    std::vector<double> parts; // one per faceParts68() entry
};
RegionErrors regionErrors(const std::vector<std::vector<double>>& pointErrors);
// A Markdown table of region errors, one row per stage (fit from the
// annotation, fit from the detector, a peer, ...).
std::string regionTableHeader();
std::string regionTableRow(const std::string& label, const RegionErrors& errors);

// Frame-to-frame change of the error on a sequence with ground truth: for
// consecutive frames t - 1, t that both have a shape, the mean over
// landmarks of |(p_t - g_t) - (p_{t-1} - g_{t-1})| over the face size
// (the outer-eye-corner distance by default) of g_t. Still offsets do not count, only how the error moves.
struct Jitter {
    int pairs = 0;
    double sum = 0.0; // of the per-pair values (pooled over sequences by adding)
    double mean() const { return pairs > 0 ? sum / pairs : 0.0; }
};
// shapes[t] empty where frame t has no shape; truth[t] the frame's ground truth.
Jitter errorJitter(const std::vector<cv::Mat>& shapes, const std::vector<cv::Mat>& truth,
                   FaceSize size = FaceSize::EyeCorners);
