// Starts of turned heads, on the shipped model's shape model: a pose turned
// to a yaw keeps the place and size a box's frontal start gave it (the
// frontal start fits the turned shape as the identity); the keypoint start's
// correction turns the pose further by its gain and grows it by its slope
// about the shape's centre, and reads back from its model section, which
// refuses values out of range.

#include "ErrorLines.h"
#include "IO.h"
#include "fit/LandmarkFitter.h"
#include "track/FoundFaceStarts.h"
#include "track/FrameTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

const char* const kModel = LQ_SOURCE_DIR "/lib/face2.tracker.data";

cv::Point2d centreOf(const cv::Mat& shape)
{
    const int n = shape.rows / 2;
    return cv::Point2d(cv::mean(shape.rowRange(0, n))[0], cv::mean(shape.rowRange(n, 2 * n))[0]);
}

cv::Mat pose(double scale, double pitch, double yaw, double roll, double tx, double ty)
{
    return (cv::Mat_<double>(6, 1) << scale, pitch, yaw, roll, tx, ty);
}

} // namespace

TEST(TurnedStart, TurnedHeadKeepsThePlaceTheFrontalStartGaveIt)
{
    FrameTracker tracker(kModel);
    ShapeModel& model = tracker.tracker().fitter.shapeModel;
    const cv::Mat local = cv::Mat::zeros(model.modeCount(), 1, CV_64F);
    for (const double yaw : {-75.0, -30.0, 40.0, 80.0}) {
        SCOPED_TRACE(yaw);
        const cv::Mat start = pose(2.0, 0.1, 0.05, -0.2, 320.0, 240.0);
        cv::Mat global = start.clone(), from, turned, before;
        model.computeShape2D(local, start, before);
        turnPoseTo(model, local, global, yaw * CV_PI / 180.0, from, turned);
        // The similarity composed into the pose after the turn holds a little
        // rotation in the picture's plane, which moves the angles a little.
        EXPECT_NEAR(global.at<double>(2) * 180.0 / CV_PI, yaw, 2.0);
        model.computeShape2D(local, global, turned);
        // A least-squares fit of the frontal start onto the turned head is the identity.
        const Similarity s = estimateSimilarity(before, turned);
        EXPECT_NEAR(s.a, 1.0, 1e-9);
        EXPECT_NEAR(s.b, 0.0, 1e-9);
        EXPECT_NEAR(s.tx, 0.0, 1e-6);
        EXPECT_NEAR(s.ty, 0.0, 1e-6);
        // A turned head is narrower than its frontal start: it starts larger.
        if (std::fabs(yaw) > 35.0)
            EXPECT_GT(global.at<double>(0), start.at<double>(0));
    }
}

TEST(TurnedStart, KeypointCorrectionTurnsFurtherAndGrowsAboutTheCentre)
{
    FrameTracker tracker(kModel);
    ShapeModel& model = tracker.tracker().fitter.shapeModel;
    const cv::Mat local = cv::Mat::zeros(model.modeCount(), 1, CV_64F);
    struct Case {
        KeypointStartCorrection correction;
        double yaw; // radians
    };
    const Case cases[] = {
        {{1.0, 0.0}, 0.9},    // neutral: nothing moves
        {{1.15, 0.07}, 0.9},  // turned: further and larger
        {{1.15, 0.07}, -0.6}, // the other way
        {{1.3, 0.1}, 0.0},    // frontal: the yaw stays 0, the size too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaw);
        cv::Mat global = pose(1.5, -0.1, c.yaw, 0.15, 300.0, 220.0), shape, before, after;
        model.computeShape2D(local, global, before);
        correctKeypointStart(c.correction, model, local, global, shape);
        model.computeShape2D(local, global, after);
        EXPECT_NEAR(global.at<double>(2), c.correction.yawGain * c.yaw, 1e-12);
        EXPECT_NEAR(global.at<double>(0), 1.5 * (1.0 + c.correction.scaleSlope * std::fabs(c.yaw)), 1e-12);
        EXPECT_LT(cv::norm(centreOf(after) - centreOf(before)), 1e-9);
        if (c.correction.yawGain == 1.0 && c.correction.scaleSlope == 0.0)
            EXPECT_LT(cv::norm(after, before, cv::NORM_INF), 1e-9);
    }
}

TEST(TurnedStart, KeypointCorrectionSectionReadsBackAndRefusesValuesOutOfRange)
{
    EXPECT_EQ(readKeypointStartSection({}).yawGain, 1.0) << "without the section: neutral";
    EXPECT_EQ(readKeypointStartSection({}).scaleSlope, 0.0);
    const KeypointStartCorrection written{1.1518, 0.0657};
    const KeypointStartCorrection read = readKeypointStartSection({keypointStartSection(written)});
    EXPECT_EQ(read.yawGain, written.yawGain);
    EXPECT_EQ(read.scaleSlope, written.scaleSlope);
    for (const char* payload : {"0.4 0\n", "2.5 0\n", "1.1 1.5\n", "1.1 -2\n", "nan 0\n", "1.1\n", "words\n"}) {
        SCOPED_TRACE(payload);
        const std::string error =
            modelErrorOf([&] { readKeypointStartSection({{kKeypointStartSection, payload}}); });
        EXPECT_TRUE(isMalformedLine(error) || isMalformedLine(error, "src/lib/track/FoundFaceStarts.cpp")) << error;
    }
}
