// Accuracy figures of the evaluator against hand-computed values.

#include "FaceData.h"
#include "Metrics.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Four faces: two within the 0.08 threshold, one just beyond, one missed (1.0).
const std::vector<double> handCase = {0.02, 0.10, 0.04, 1.0};

} // namespace

TEST(Metrics, SummaryOfHandComputedCase)
{
    const ErrorSummary s = summariseErrors(handCase, 0.08);
    EXPECT_EQ(s.count, 4);
    EXPECT_DOUBLE_EQ(s.mean, 1.16 / 4);
    EXPECT_DOUBLE_EQ(s.median, (0.04 + 0.10) / 2); // even count: mean of the middle two
    EXPECT_DOUBLE_EQ(s.failureRate, 0.5);
    // Curve: 0 below 0.02, 1/4 from 0.02, 2/4 from 0.04 on; area up to 0.08 is
    // 0.25 * 0.02 + 0.5 * 0.04 = 0.025, over 0.08 gives 0.3125.
    EXPECT_DOUBLE_EQ(s.auc, 0.3125);
}

TEST(Metrics, AreaMatchesNumericIntegralOfTheCurve)
{
    const std::vector<double> errors = {0.013, 0.027, 0.031, 0.055, 0.079, 0.081, 0.2};
    const int steps = 80000;
    double integral = 0.0;
    for (int k = 0; k < steps; ++k)
        integral += cumulativeShare(errors, 0.08 * (k + 0.5) / steps) / steps;
    EXPECT_NEAR(areaUnderCurve(errors, 0.08), integral, 1e-4);
}

TEST(Metrics, EdgeCases)
{
    EXPECT_DOUBLE_EQ(medianOf({0.3, 0.1, 0.2}), 0.2);
    EXPECT_DOUBLE_EQ(cumulativeShare(handCase, 0.04), 0.5); // at or below
    EXPECT_DOUBLE_EQ(failureRate({0.08}, 0.08), 0.0);       // exactly at the threshold is no failure
    EXPECT_DOUBLE_EQ(areaUnderCurve({0.0, 0.0}, 0.08), 1.0);
    EXPECT_DOUBLE_EQ(areaUnderCurve({1.0}, 0.08), 0.0);
    const ErrorSummary empty = summariseErrors({}, 0.08);
    EXPECT_EQ(empty.count, 0);
    EXPECT_DOUBLE_EQ(empty.mean, 0.0);
    EXPECT_DOUBLE_EQ(empty.auc, 0.0);
    // A non-finite error is a failure and adds nothing to the area.
    EXPECT_DOUBLE_EQ(failureRate({NAN, 0.01}, 0.08), 0.5);
    EXPECT_DOUBLE_EQ(areaUnderCurve({NAN, 0.0}, 0.08), 0.5);
}

TEST(Metrics, NormalisedMeanErrorOfHandComputedShapes)
{
    const int n = 68;
    cv::Mat annotated(2 * n, 1, CV_64F);
    for (int i = 0; i < n; ++i) {
        annotated.at<double>(i) = 3.0 * i;
        annotated.at<double>(n + i) = 1.0;
    }
    // Outer eye corners 36 and 45 lie 9 points apart on a line: 27 pixels.
    cv::Mat predicted = annotated.clone();
    predicted.at<double>(0) += 3.0;      // point 0 off by (3, 4): distance 5
    predicted.at<double>(n + 0) += 4.0;
    predicted.at<double>(n + 50) -= 8.1; // point 50 off by 8.1
    EXPECT_DOUBLE_EQ(normalisedMeanError(predicted, annotated), (5.0 + 8.1) / n / 27.0);
    EXPECT_DOUBLE_EQ(normalisedMeanError(annotated, annotated), 0.0);
    // A shape of another size cannot be compared: counted as a miss.
    EXPECT_DOUBLE_EQ(normalisedMeanError(cv::Mat::zeros(10, 1, CV_64F), annotated), 1.0);
}
