// The tracker's template search stands in for cv::matchTemplate with
// TM_CCOEFF_NORMED: the scores of the definition (closer to it than OpenCV's
// own), the same best placement, OpenCV's special cases.

#include "TemplateMatcher.h"

#include "AllocationCounter.h"
#include "LandmarkTracker.h"
#include "VideoFrames.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace {

cv::Mat noise(cv::RNG& rng, int rows, int cols)
{
    cv::Mat m(rows, cols, CV_8U);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// A smooth picture with structure, like a reduced camera frame.
cv::Mat scene(cv::RNG& rng, int rows, int cols)
{
    cv::Mat m = noise(rng, rows, cols);
    cv::GaussianBlur(m, m, cv::Size(0, 0), 3.0);
    cv::circle(m, cv::Point(cols / 2, rows / 2), rows / 4, cv::Scalar(230), -1);
    cv::rectangle(m, cv::Rect(cols / 5, rows / 6, cols / 8, rows / 5), cv::Scalar(20), -1);
    return m;
}

// Straight from the definition, in double precision: 0 where the window or
// the template has no variance.
cv::Mat exactScores(const cv::Mat& image, const cv::Mat& templ)
{
    cv::Mat image64, templ64;
    image.convertTo(image64, CV_64F);
    templ.convertTo(templ64, CV_64F);
    const cv::Mat centred = templ64 - cv::mean(templ64)[0];
    const double templNorm = cv::norm(centred);
    cv::Mat out(image.rows - templ.rows + 1, image.cols - templ.cols + 1, CV_64F);
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x) {
            const cv::Mat window = image64(cv::Rect(x, y, templ.cols, templ.rows));
            const cv::Mat w = window - cv::mean(window)[0];
            const double d = cv::norm(w) * templNorm;
            out.at<double>(y, x) = d > 0 ? centred.dot(w) / d : 0.0;
        }
    return out;
}

struct Comparison {
    double toExact = 0.0;  // largest score difference from the definition
    double toOpenCv = 0.0; // ... from cv::matchTemplate
    cv::Point best, openCvBest;
};

Comparison compare(const cv::Mat& image, const cv::Mat& templ)
{
    Comparison c;
    cv::Mat expected, scores, scores64;
    cv::matchTemplate(image, templ, expected, cv::TM_CCOEFF_NORMED);
    TemplateMatcher matcher;
    matcher.match(image, templ, scores);
    EXPECT_EQ(scores.type(), CV_32F);
    EXPECT_EQ(scores.size(), expected.size());
    if (scores.size() != expected.size())
        return Comparison{1e9, 1e9, {}, {}};
    scores.convertTo(scores64, CV_64F);
    c.toExact = cv::norm(scores64, exactScores(image, templ), cv::NORM_INF);
    c.toOpenCv = cv::norm(scores, expected, cv::NORM_INF);
    c.best = LandmarkTracker::bestMatchPosition(scores);
    c.openCvBest = LandmarkTracker::bestMatchPosition(expected);
    return c;
}

} // namespace

TEST(TemplateMatcher, ScoresAndBestPlacementOfOpenCvsMatcher)
{
    cv::RNG rng(11);
    const cv::Mat frame = scene(rng, 144, 192);
    cv::Mat partlyFlat = frame.clone();
    partlyFlat(cv::Rect(0, 0, 90, 70)).setTo(128);
    struct Case {
        const char* name;
        cv::Mat image, templ;
    };
    const Case cases[] = {
        {"face-sized template in a 192 x 144 frame", frame, frame(cv::Rect(60, 40, 60, 70)).clone()},
        {"small template", frame, frame(cv::Rect(10, 100, 9, 7)).clone()},
        {"template as large as the frame", frame, frame.clone()},
        {"noise", noise(rng, 50, 61), noise(rng, 13, 17)},
        {"frame with a flat part", partlyFlat, frame(cv::Rect(100, 60, 40, 50)).clone()},
        {"odd frame size", scene(rng, 86, 105), noise(rng, 30, 21)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // OpenCV's own single-precision correlation is off by up to about
        // 1e-3 on low-contrast windows; ours stays close to the definition.
        const Comparison r = compare(c.image, c.templ);
        EXPECT_LT(r.toExact, 2e-5);
        EXPECT_LT(r.toOpenCv, 3e-3);
        EXPECT_EQ(r.best, r.openCvBest);
    }
}

TEST(TemplateMatcher, FlatTemplateScoresOneEverywhere)
{
    cv::RNG rng(3);
    const cv::Mat image = scene(rng, 40, 50);
    cv::Mat scores;
    TemplateMatcher matcher;
    matcher.match(image, cv::Mat(8, 9, CV_8U, cv::Scalar(77)), scores);
    ASSERT_EQ(scores.size(), cv::Size(42, 33));
    EXPECT_EQ(cv::countNonZero(scores != 1.0f), 0);
}

TEST(TemplateMatcher, BestPlacementOnVideoFramesAsOpenCvs)
{
    const std::vector<cv::Mat> frames = loadPaddedVideo(LQ_DATA_DIR "/video/face-d6.mp4", 60);
    if (frames.size() < 60)
        GTEST_SKIP() << "shared video face-d6.mp4 not found (LQ_DATA_DIR)";
    // Templates cut around the face in one frame, searched in a later one,
    // as the tracker does between frames.
    for (size_t k = 0; k + 5 < frames.size(); k += 10) {
        SCOPED_TRACE(k);
        cv::Mat small, next;
        cv::resize(frames[k], small, cv::Size(192, 144), 0, 0, cv::INTER_LINEAR);
        cv::resize(frames[k + 5], next, cv::Size(192, 144), 0, 0, cv::INTER_LINEAR);
        const cv::Mat templ = small(cv::Rect(60 + static_cast<int>(k % 7), 30, 70, 80)).clone();
        const Comparison r = compare(next, templ);
        EXPECT_LT(r.toExact, 2e-5);
        EXPECT_EQ(r.best, r.openCvBest);
    }
}

TEST(TemplateMatcher, AllocatesLessThanOpenCvsMatcherOnceSized)
{
    if (!allocationCountingSupported())
        GTEST_SKIP() << "allocation counting is not available in sanitizer builds";
    // One thread: the counter sees every thread's allocations.
    cv::setNumThreads(1);
    cv::RNG rng(5);
    const cv::Mat image = scene(rng, 144, 192), templ = image(cv::Rect(50, 40, 60, 70)).clone();
    cv::Mat scores, expected;
    TemplateMatcher matcher;
    matcher.match(image, templ, scores);
    cv::matchTemplate(image, templ, expected, cv::TM_CCOEFF_NORMED);
    const long ours = countAllocations([&] { matcher.match(image, templ, scores); });
    const long opencv = countAllocations([&] { cv::matchTemplate(image, templ, expected, cv::TM_CCOEFF_NORMED); });
    EXPECT_LT(ours, opencv);
}
