#pragma once
// Accuracy figures over per-face landmark errors (normalised mean errors):
// mean, median, failure rate and the area under the cumulative error curve.

#include <opencv2/core.hpp>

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

// Per-landmark distances between two 2D shapes (2n x 1) over the annotated
// outer-eye-corner distance (points 36 and 45); empty when they cannot be compared.
std::vector<double> normalisedPointErrors(const cv::Mat& predicted, const cv::Mat& annotated);

// The face parts of the 68-point markup: name and landmark range [first, last).
struct FacePart {
    const char* name;
    int first;
    int last;
};
const std::vector<FacePart>& faceParts68();
