#pragma once
// Linear classifier on the normalised face texture under a fitted shape,
// one per view.

#include "check/PiecewiseAffineWarp.h"

#include <opencv2/core.hpp>

#include <iosfwd>
#include <vector>

class FailureChecker {
public:
    FailureChecker() = default;
    FailureChecker(const FailureChecker& other) = default;
    FailureChecker& operator=(const FailureChecker& other);

    // Section: tag, bias, weights (N values, CV_64F), warp section.
    void readSection(std::istream& stream);
    void writeSection(std::ostream& stream) const;

    // True when the shape is accepted as lying on a face: score > 0.
    bool check(const cv::Mat& image, const cv::Mat& shape) { return score(image, shape) > 0.0; }
    // The classifier's score, weights . normalised texture + bias.
    double score(const cv::Mat& image, const cv::Mat& shape);

    PiecewiseAffineWarp warp;
    double bias = 0.0;
    cv::Mat weights;
    cv::Mat texture;
    cv::Mat textureVector;
};

class MultiViewFailureChecker {
public:
    // Section: tag, view count V, V failure checker sections.
    void readSection(std::istream& stream);
    void writeSection(std::ostream& stream) const;

    bool check(int view, const cv::Mat& image, const cv::Mat& shape) { return score(view, image, shape) > 0.0; }
    // The score of the view's checker; minus infinity for a view it has no checker for.
    double score(int view, const cv::Mat& image, const cv::Mat& shape);

    std::vector<FailureChecker> checkers;
};
