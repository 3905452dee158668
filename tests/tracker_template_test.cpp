// Template renewal and re-location of LandmarkTracker, and the placement of
// the initial shape, on a tracker whose shape is set by hand.

#include "track/LandmarkTracker.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// 2n x 1 shape from the x and y coordinates of its landmarks.
cv::Mat makeShape(const std::vector<double>& xs, const std::vector<double>& ys)
{
    const int n = static_cast<int>(xs.size());
    cv::Mat shape(2 * n, 1, CV_64F);
    for (int i = 0; i < n; ++i) {
        shape.at<double>(i) = xs[i];
        shape.at<double>(n + i) = ys[i];
    }
    return shape;
}

// Smoothed noise: every reduced-frame placement looks different.
cv::Mat texturedFrame(int cols, int rows, uint64_t seed = 7)
{
    cv::Mat frame(rows, cols, CV_8U);
    cv::RNG rng(seed);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(frame, frame, cv::Size(5, 5), 1.5);
    return frame;
}

class TemplateTest : public ::testing::Test {
protected:
    void setShape(const std::vector<double>& xs, const std::vector<double>& ys)
    {
        tracker.shape = makeShape(xs, ys);
    }
    LandmarkTracker tracker;
};

} // namespace

TEST_F(TemplateTest, RegionAndScoreSizesOn640x480)
{
    const cv::Mat frame = texturedFrame(640, 480);
    // x: 0.3 * 100 = 30 to 0.3 * 298 = 89.4, so 60 columns; y: 30 to 99.3, 70 rows.
    setShape({100, 298, 200}, {100, 331, 150});
    const cv::Rect rect = tracker.updateTemplate(frame, true);
    EXPECT_EQ(tracker.faceTemplate.picture().size(), cv::Size(192, 144));
    EXPECT_EQ(tracker.faceTemplate.pixels().size(), cv::Size(60, 70));
    EXPECT_EQ(rect, cv::Rect(100, 100, 200, 233)); // 30, 30, 60, 70 times 10/3, truncated
    // The template is a copy: it keeps its pixels when the reduced frame changes.
    const cv::Mat expected = tracker.faceTemplate.picture()(cv::Rect(30, 30, 60, 70)).clone();
    tracker.relocateFace(cv::Mat(480, 640, CV_8U, cv::Scalar(0)));
    EXPECT_EQ(cv::countNonZero(tracker.faceTemplate.picture()), 0);
    EXPECT_EQ(cv::norm(tracker.faceTemplate.pixels(), expected, cv::NORM_INF), 0.0);

    tracker.templateRect = rect;
    const cv::Rect found = tracker.relocateFace(frame);
    EXPECT_EQ(tracker.faceTemplate.scores().size(), cv::Size(133, 75));
    EXPECT_EQ(tracker.faceTemplate.scores().type(), CV_32F);
    // An unmoved face is found at the stored template position.
    EXPECT_EQ(found, rect);
}

TEST_F(TemplateTest, MovedFaceIsFoundOnTheReducedGrid)
{
    const cv::Mat frame = texturedFrame(640, 480);
    setShape({100, 298, 200}, {100, 331, 150});
    tracker.templateRect = tracker.updateTemplate(frame, true);
    // Shift the picture by 20 columns right and 10 rows down (6 and 3 reduced pixels).
    cv::Mat moved(frame.size(), frame.type(), cv::Scalar(0));
    frame(cv::Rect(0, 0, 620, 470)).copyTo(moved(cv::Rect(20, 10, 620, 470)));
    const cv::Rect found = tracker.relocateFace(moved);
    EXPECT_EQ(found.x, 120); // 36 * 10/3
    EXPECT_EQ(found.y, 110); // 33 * 10/3
    EXPECT_EQ(found.size(), tracker.templateRect.size());
}

TEST_F(TemplateTest, ShapesThatGiveNoTemplate)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<double> xs, ys;
    };
    // Past the edge: no template with the cascade alone (these trackers).
    const Case cases[] = {
        {"landmark at x = -0.5", {-0.5, 300, 200}, {100, 300, 200}},
        {"landmark at y = -0.5", {100, 300, 200}, {-0.5, 300, 200}},
        {"x on the right border", {100, 640, 200}, {100, 300, 200}},
        {"y on the bottom border", {100, 300, 200}, {100, 480, 200}},
        {"NaN in the middle", {100, nan, 200}, {100, 300, 200}},
        {"NaN y", {100, 300, 200}, {100, 300, nan}},
        {"infinite x", {100, 300, -inf}, {100, 300, 200}},
        {"all on one reduced column", {100, 100, 100}, {100, 300, 200}},
        {"all on one reduced row", {100, 300, 200}, {50, 50, 50}},
    };
    const cv::Mat frame = texturedFrame(640, 480);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LandmarkTracker t;
        t.shape = makeShape({100, 298, 200}, {100, 331, 150});
        ASSERT_GT(t.updateTemplate(frame, true).area(), 0);
        const uchar* before = t.faceTemplate.pixels().data;
        t.shape = makeShape(c.xs, c.ys);
        const cv::Rect rect = t.updateTemplate(frame, true);
        EXPECT_TRUE(rect.width == 0 || rect.height == 0) << rect;
        if (std::string(c.name).rfind("all on one", 0) == 0) {
            EXPECT_TRUE(t.faceTemplate.pixels().empty());
        } else {
            EXPECT_EQ(rect, cv::Rect(0, 0, 0, 0));
            EXPECT_EQ(t.faceTemplate.pixels().data, before); // left as it was
        }
    }
}

TEST_F(TemplateTest, FacePartlyOutsideKeepsATemplateOfThePartInsideWithTheHogDetector)
{
    // A placement for the HOG detector's faces is what makes the tracker use it.
    ShapePlacement hog;
    hog.initialShape = cv::Mat::zeros(6, 1, CV_64F);
    tracker.starts.hogPlacements = {hog};
    ASSERT_TRUE(tracker.usesHogDetector());
    const cv::Mat frame = texturedFrame(640, 480);
    // Box x -50 to 250 (a sixth outside), y 100 to 300: the part inside less
    // a tenth of the box's width at the left edge, x 30 to 250, on the
    // reduced grid 9 to 75.
    setShape({-50, 250, 100}, {100, 300, 200});
    const cv::Rect rect = tracker.updateTemplate(frame, true);
    EXPECT_EQ(tracker.faceTemplate.pixels().size(), cv::Size(66, 60));
    EXPECT_EQ(rect, cv::Rect(30, 100, 220, 200));
    EXPECT_EQ(cv::norm(tracker.faceTemplate.pixels(), tracker.faceTemplate.picture()(cv::Rect(9, 30, 66, 60)),
                       cv::NORM_INF),
              0.0);

    // The face moves on out of the picture by 20 pixels (6 reduced ones, less
    // than the margin): its template is still found where it went.
    tracker.templateRect = rect;
    cv::Mat moved(frame.size(), frame.type(), cv::Scalar(0));
    frame(cv::Rect(20, 0, 620, 480)).copyTo(moved(cv::Rect(0, 0, 620, 480)));
    const cv::Rect found = tracker.relocateFace(moved);
    EXPECT_EQ(found.x, 10); // 3 * 10/3
    EXPECT_EQ(found.y, rect.y);

    // The same on the other edges: right and bottom are cut as well.
    setShape({400, 700, 500}, {250, 500, 300});
    const cv::Rect cut = tracker.updateTemplate(frame, true);
    ASSERT_GT(cut.area(), 0);
    EXPECT_LT(cut.br().x, 640 - 30 + 4);
    EXPECT_LT(cut.br().y, 480 - 25 + 4);
    // A box wholly inside gives the box itself: nothing changes there.
    setShape({100, 298, 200}, {100, 331, 150});
    EXPECT_EQ(tracker.updateTemplate(frame, true), cv::Rect(100, 100, 200, 233));

    // Too little of the face left in the picture ends the track.
    for (const auto& box : {std::make_pair(std::vector<double>{-100, 100, 0}, std::vector<double>{100, 300, 200}),
                            std::make_pair(std::vector<double>{100, 300, 200}, std::vector<double>{400, 700, 500}),
                            std::make_pair(std::vector<double>{650, 700, 660}, std::vector<double>{100, 300, 200})}) {
        setShape(box.first, box.second);
        EXPECT_EQ(tracker.updateTemplate(frame, true), cv::Rect(0, 0, 0, 0));
    }
    // And with the cascade alone a shape past the edge always does.
    tracker.detectorChoice = DetectorChoice::Cascade;
    setShape({-50, 250, 100}, {100, 300, 200});
    EXPECT_EQ(tracker.updateTemplate(frame, true), cv::Rect(0, 0, 0, 0));
}

TEST_F(TemplateTest, OddFrameSizeClipsTheRegionToTheReducedFrame)
{
    // 352 x 288: 0.3 times is 105.6 x 86.4, the reduced frame 105 x 86.
    const cv::Mat frame = texturedFrame(352, 288);
    // x: 90 to 105.57, region 90 + ceil(15.57) = 106 > 105; y: 60 to 86.37, 60 + 27 = 87 > 86.
    setShape({300, 351.9, 320}, {200, 287.9, 250});
    const cv::Rect rect = tracker.updateTemplate(frame, true);
    ASSERT_EQ(tracker.faceTemplate.picture().size(), cv::Size(105, 86));
    EXPECT_EQ(tracker.faceTemplate.pixels().size(), cv::Size(15, 26));
    EXPECT_EQ(rect, cv::Rect(300, 200, 50, 86));
    tracker.templateRect = rect;
    EXPECT_EQ(tracker.relocateFace(frame), rect);

    // A region that starts on the last reduced column lies wholly outside.
    setShape({351, 351.5, 351.9}, {200, 287.9, 250});
    const cv::Rect outside = tracker.updateTemplate(frame, true);
    EXPECT_EQ(outside.width, 0);
    EXPECT_TRUE(tracker.faceTemplate.pixels().empty());
}

TEST_F(TemplateTest, ContinuedFrameUsesTheReducedFrameOfTheRelocation)
{
    const cv::Mat frame = texturedFrame(640, 480);
    setShape({100, 298, 200}, {100, 331, 150});
    tracker.updateTemplate(frame, true);
    // The search of a flat frame leaves its reduced picture, which the cut
    // of the same frame takes.
    tracker.relocateFace(cv::Mat(480, 640, CV_8U, cv::Scalar(7)));
    tracker.updateTemplate(frame, false);
    EXPECT_EQ(cv::countNonZero(tracker.faceTemplate.pixels() != 7), 0);

    tracker.updateTemplate(frame, true);
    EXPECT_GT(cv::countNonZero(tracker.faceTemplate.pixels() != 7), 0);
}

TEST_F(TemplateTest, NoTemplateMeansNoFace)
{
    EXPECT_EQ(tracker.relocateFace(texturedFrame(640, 480)), cv::Rect(0, 0, 0, 0));
}

TEST_F(TemplateTest, FlatTemplateMatchesEverywhereAndTheTopLeftWins)
{
    // A template without contrast scores alike at every placement.
    cv::Mat frame = texturedFrame(640, 480);
    frame(cv::Rect(300, 300, 200, 150)).setTo(90);
    setShape({320, 480, 400}, {320, 430, 400});
    tracker.templateRect = tracker.updateTemplate(frame, true);
    ASSERT_FALSE(tracker.faceTemplate.pixels().empty());
    const cv::Rect found = tracker.relocateFace(frame);
    EXPECT_EQ(found.x, 0);
    EXPECT_EQ(found.y, 0);
}

TEST(BestMatch, ScanOrderTiesAndNaN)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> values; // 3 x 4, row-major
        cv::Point expected;        // (column, row)
    };
    const Case cases[] = {
        {"single best", {0, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0}, {2, 1}},
        {"tie in one row: left wins", {0, 0, 0, 0, 0, 0.9f, 0, 0.9f, 0, 0, 0, 0}, {1, 1}},
        {"tie in two rows: upper wins although right", {0, 0, 0, 0.9f, 0.9f, 0, 0, 0, 0, 0, 0, 0},
         {3, 0}},
        {"NaN never wins", {nan, 0.1f, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan}, {1, 0}},
        {"all NaN: origin", {nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan}, {0, 0}},
        {"scores of -1 still beat the start value", {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                     -0.5f},
         {3, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat scores = cv::Mat(c.values, true).reshape(1, 3);
        EXPECT_EQ(FaceTemplate::bestMatchPosition(scores), c.expected);
    }
}

TEST(Placement, FormulaAddsOneToTheScaleTermOnly)
{
    struct Case {
        const char* name;
        double p[4];
        std::vector<double> xs, ys; // expected
    };
    // Face (10, 21, 100, 51): centre (60, 46) with integer halving.
    // tx = 60 + 100 * 0.1 = 70, ty = 46 + 51 * -0.2 = 35.8.
    const Case cases[] = {
        // a = 0.02 * 100 + 1 = 3, b = 0.
        {"no rotation", {0.02, 0.0, 0.1, -0.2}, {73, 64}, {35.8, 47.8}},
        // a = 1 (cos is ~0), b = 2.
        {"quarter turn", {0.02, M_PI / 2, 0.1, -0.2}, {71, 60}, {37.8, 35.8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LandmarkTracker t;
        t.starts.initialShape = makeShape({1, -2}, {0, 4});
        t.shape = cv::Mat(4, 1, CV_64F);
        const double* storage = t.shape.ptr<double>();
        std::copy(c.p, c.p + 4, t.starts.placement);
        t.placeInitialShape(cv::Rect(10, 21, 100, 51));
        EXPECT_EQ(t.shape.ptr<double>(), storage); // written in place
        for (int i = 0; i < 2; ++i) {
            EXPECT_NEAR(t.shape.at<double>(i), c.xs[i], 1e-12);
            EXPECT_NEAR(t.shape.at<double>(2 + i), c.ys[i], 1e-12);
        }
    }
}

TEST_F(TemplateTest, TemplateSizeChangesReuseTheStorage)
{
    const cv::Mat frame = texturedFrame(640, 480);
    // A large template, then a small one (whose score map is the large one):
    // templates and score maps between the two become regions of their storage.
    setShape({100, 433, 200}, {100, 433, 150}); // 100 x 100 reduced pixels
    tracker.updateTemplate(frame, true);
    tracker.relocateFace(frame);
    setShape({100, 133, 120}, {100, 133, 120}); // 10 x 10
    tracker.updateTemplate(frame, false);
    tracker.relocateFace(frame);
    const uchar* templateData = tracker.faceTemplate.pixels().datastart;
    const uchar* scoreData = tracker.faceTemplate.scores().datastart;
    const uchar* smallData = tracker.faceTemplate.picture().data;

    const std::vector<std::vector<double>> shapes = {
        {120, 330, 200, 140, 380, 170},
        {200, 420, 300, 90, 250, 120},
        {150, 300, 200, 100, 410, 250},
    };
    for (const auto& s : shapes) {
        setShape({s[0], s[1], s[2]}, {s[3], s[4], s[5]});
        tracker.templateRect = tracker.updateTemplate(frame, false);
        const cv::Rect found = tracker.relocateFace(frame);
        EXPECT_EQ(tracker.faceTemplate.pixels().datastart, templateData);
        EXPECT_EQ(tracker.faceTemplate.scores().datastart, scoreData);
        EXPECT_EQ(tracker.faceTemplate.picture().data, smallData);
        // Matching into the region gives what a fresh score map gives.
        // (OpenCV agreement is template_search_test's business.)
        cv::Mat fresh;
        TemplateSearch().match(tracker.faceTemplate.picture(), tracker.faceTemplate.pixels().clone(), fresh);
        ASSERT_EQ(fresh.size(), tracker.faceTemplate.scores().size());
        EXPECT_EQ(cv::norm(fresh, tracker.faceTemplate.scores(), cv::NORM_INF), 0.0);
        EXPECT_EQ(found.tl(), tracker.templateRect.tl());
    }
}
