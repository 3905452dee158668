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

namespace {

const int kN = 68;

// 68 points 3 px apart left to right, in rows 3 px apart (a face 201 x 24
// px): the outer eye corners (36, 45) lie 27 px apart on one row.
cv::Mat gridFace(double x = 0.0, double y = 0.0)
{
    cv::Mat s(2 * kN, 1, CV_64F);
    for (int i = 0; i < kN; ++i) {
        s.at<double>(i) = x + 3.0 * i;
        s.at<double>(kN + i) = y + 3.0 * (i % 9);
    }
    return s;
}

cv::Mat shifted(const cv::Mat& shape, double dx, double dy)
{
    cv::Mat s = shape.clone();
    s.rowRange(0, kN) += dx;
    s.rowRange(kN, 2 * kN) += dy;
    return s;
}

FaceOutcome foundWithError(double error)
{
    FaceOutcome f;
    f.found = true;
    f.onFace = true;
    f.error = error;
    return f;
}

} // namespace

TEST(Metrics, JitterIsTheFrameToFrameChangeOfTheErrorNotTheError)
{
    // Ground truth moving 5 px a frame and the eye distance growing: a
    // tracker that follows it with a steady offset of (3, 4) has no jitter
    // at all, however large its error.
    std::vector<cv::Mat> truth, steady, shaky;
    for (int t = 0; t < 4; ++t) {
        truth.push_back(shifted(gridFace(), 5.0 * t, 0.0));
        steady.push_back(shifted(truth.back(), 3.0, 4.0));
        // Off by +1 px in x on even frames, -1 on odd ones: a change of 2 px per frame.
        shaky.push_back(shifted(truth.back(), t % 2 == 0 ? 1.0 : -1.0, 0.0));
    }
    const Jitter still = errorJitter(steady, truth);
    EXPECT_EQ(still.pairs, 3);
    EXPECT_NEAR(still.mean(), 0.0, 1e-12);
    EXPECT_NEAR(errorJitter(shaky, truth).mean(), 2.0 / 27.0, 1e-12);

    // A frame without a shape breaks both pairs it belongs to.
    shaky[2] = cv::Mat();
    const Jitter broken = errorJitter(shaky, truth);
    EXPECT_EQ(broken.pairs, 1);
    EXPECT_NEAR(broken.sum, 2.0 / 27.0, 1e-12);

    // Normalised by the eye distance of the later frame's ground truth.
    std::vector<cv::Mat> grown = {gridFace(), gridFace() * 2.0};
    std::vector<cv::Mat> offset = {shifted(grown[0], 0.0, 0.0), shifted(grown[1], 0.0, 6.0)};
    EXPECT_NEAR(errorJitter(offset, grown).mean(), 6.0 / 54.0, 1e-12);
    EXPECT_EQ(errorJitter({}, {}).pairs, 0);
    EXPECT_DOUBLE_EQ(Jitter().mean(), 0.0);
}

TEST(Metrics, RegionErrorsAverageEachFacePartOverTheShapes)
{
    // Face 1: jaw points 1.0, all others 0; face 2: mouth points 0.5, others 0;
    // a missed face (no point errors) does not count.
    std::vector<double> jaw(kN, 0.0), mouth(kN, 0.0);
    for (int i = 0; i < 17; ++i)
        jaw[static_cast<size_t>(i)] = 1.0;
    for (int i = 48; i < 68; ++i)
        mouth[static_cast<size_t>(i)] = 0.5;
    const RegionErrors r = regionErrors({jaw, {}, mouth});
    EXPECT_EQ(r.shapes, 2);
    EXPECT_NEAR(r.overall, (17 * 1.0 + 20 * 0.5) / (2.0 * kN), 1e-12);
    ASSERT_EQ(r.parts.size(), faceParts68().size());
    const std::vector<double> expected = {0.5, 0.0, 0.0, 0.0, 0.25}; // jaw, brows, nose, eyes, mouth
    for (size_t p = 0; p < expected.size(); ++p)
        EXPECT_NEAR(r.parts[p], expected[p], 1e-12) << faceParts68()[p].name;

    const std::string row = regionTableRow("fit", r);
    EXPECT_EQ(row, "| fit | 2 | 19.85% | 50.00% | 0.00% | 0.00% | 0.00% | 25.00% |\n");
    EXPECT_NE(regionTableHeader().find("| jaw 0-16 | brows 17-26 | nose 27-35 | eyes 36-47 | mouth 48-67 |"),
              std::string::npos);
    EXPECT_EQ(regionErrors({}).shapes, 0);
}

TEST(Metrics, StillsAreJudgedByTheFacesFound)
{
    const cv::Mat annotated = gridFace(100.0, 50.0);
    // Judging one face: missed, found near, found elsewhere, found but not finite.
    const FaceOutcome missed = judgeFace(false, shifted(annotated, 1.0, 0.0), annotated);
    EXPECT_FALSE(missed.found);
    EXPECT_DOUBLE_EQ(missed.error, 1.0);
    EXPECT_TRUE(missed.pointErrors.empty());
    const FaceOutcome near = judgeFace(true, shifted(annotated, 0.0, 2.7), annotated);
    EXPECT_TRUE(near.found && near.onFace);
    EXPECT_NEAR(near.error, 0.1, 1e-12);
    EXPECT_EQ(near.pointErrors.size(), static_cast<size_t>(kN));
    const FaceOutcome elsewhere = judgeFace(true, shifted(annotated, 0.0, 30.0), annotated);
    EXPECT_TRUE(elsewhere.found);
    EXPECT_FALSE(elsewhere.onFace);
    cv::Mat broken = annotated.clone();
    broken.at<double>(3) = NAN;
    const FaceOutcome notFinite = judgeFace(true, broken, annotated);
    EXPECT_TRUE(notFinite.found);
    EXPECT_DOUBLE_EQ(notFinite.error, 1.0);
    EXPECT_TRUE(notFinite.pointErrors.empty());

    // Four found faces (0.02, 0.04, 0.10 and one off the face at 0.30) and one
    // missed: mean and median over the found ones; over all, the miss is an
    // error of 1.0 and a failure and adds nothing to the area.
    std::vector<FaceOutcome> faces = {foundWithError(0.02), foundWithError(0.04), foundWithError(0.10),
                                      foundWithError(0.30), FaceOutcome()};
    faces[3].onFace = false;
    const FoundFaceSummary s = summariseFaces(faces, 0.08);
    EXPECT_EQ(s.faces, 5);
    EXPECT_EQ(s.found, 4);
    EXPECT_EQ(s.offFace, 1);
    EXPECT_DOUBLE_EQ(s.foundMean, 0.46 / 4);
    EXPECT_DOUBLE_EQ(s.foundMedian, 0.07);
    EXPECT_DOUBLE_EQ(s.all.mean, 1.46 / 5);
    EXPECT_DOUBLE_EQ(s.all.median, 0.10);
    EXPECT_DOUBLE_EQ(s.all.failureRate, 3.0 / 5);
    EXPECT_DOUBLE_EQ(s.all.auc, ((1 - 0.25) + (1 - 0.5)) / 5);
    EXPECT_EQ(faceTableRow("set", "who", s), "| set | who | 5 | 80.0% | 1 | 11.50% | 7.00% | 29.20% | 60.0% | 0.250 |\n");
    EXPECT_NE(faceTableHeader(0.08).find("AUC@0.08 (miss = failure)"), std::string::npos);

    const FoundFaceSummary none = summariseFaces({FaceOutcome()}, 0.08);
    EXPECT_EQ(none.found, 0);
    EXPECT_DOUBLE_EQ(none.foundMean, 0.0);
    EXPECT_DOUBLE_EQ(none.all.failureRate, 1.0);
}
