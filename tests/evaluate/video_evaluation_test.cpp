/*
 * Checks how the video mode turns tracked shapes and grey frames into steadiness figures, then
 * runs the mode itself. frameMotion gives one number per frame, negative where there is no motion
 * to measure, and steadiness combines these with the picture changes and a mask of usable frames
 * into a mean over all frames and one over the calmest. The shapes are synthetic columns of x
 * values followed by y values, so the expected figures can be worked out by hand. The remaining
 * tests pass argument lists to the mode and compare exit codes, and one searches the report
 * written for a shared video, if that is present.
 */
#include "VideoEvaluation.h"
#include "ModeRunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

const int kPoints = 68;

// 68 points on a horizontal line, the outer eye corners (36, 45) `eyes` apart.
cv::Mat lineShape(double offsetX, double offsetY, double eyes = 10.0)
{
    cv::Mat s(2 * kPoints, 1, CV_64F);
    for (int i = 0; i < kPoints; ++i) {
        // Point 36 lies at offsetX and point 45 at offsetX + eyes. With eyes = 10 the line reaches
        // from offsetX - 40 at point 0 to about offsetX + 34.4 at point 67, which decides the
        // cases of the picture border test.
        s.at<double>(i) = offsetX + eyes * (i - 36) / 9.0;
        s.at<double>(kPoints + i) = offsetY;
    }
    return s;
}

int run(std::vector<std::string> args) { return runMode(runVideoEvaluation, std::move(args)); }

} // namespace

TEST(VideoEvaluation, MotionIsMeanPointDistanceOverEyeDistanceBetweenTrackedFrames)
{
    // The empty matrix is a lost frame. It leaves two frames without motion, its own and the next,
    // which has nothing to be compared with.
    const ShapeTrack shapes = {lineShape(0, 0), lineShape(1, 0), cv::Mat(), lineShape(3, 4),
                               lineShape(3, 4, 20.0)};
    const std::vector<double> motion = frameMotion(shapes);
    ASSERT_EQ(motion.size(), shapes.size());
    EXPECT_LT(motion[0], 0.0);          // no previous frame
    EXPECT_NEAR(motion[1], 0.1, 1e-12); // 1 pixel over 10
    EXPECT_LT(motion[2], 0.0);          // lost frame
    EXPECT_LT(motion[3], 0.0);          // previous frame lost
    EXPECT_GT(motion[4], 0.0);          // a scale change moves the points
    // The offset (3, 4) moves each point by 5 pixels, and 5 over the eye distance of 10 is 0.5.
    EXPECT_NEAR(shapeDistance(lineShape(3, 4), lineShape(0, 0)), 0.5, 1e-12);
}

TEST(VideoEvaluation, CalmestTenthIsTakenWhereThePictureChangesLeast)
{
    // 20 usable frames: motion t / 100, picture change 20 - t (the last
    // frames are the calmest); frame 0 has no motion.
    std::vector<double> motion(21), change(21);
    std::vector<bool> use(21, true);
    // Negative, as frameMotion marks a frame without motion. Its picture change stays 0 and its
    // use flag true, so only this sign keeps frame 0 from being taken as the calmest.
    motion[0] = -1.0;
    for (int t = 1; t <= 20; ++t) {
        motion[static_cast<size_t>(t)] = t / 100.0;
        change[static_cast<size_t>(t)] = 20.0 - t;
    }
    // Frame 20 has a picture change of 0 and would otherwise be the calmest. Without it that is
    // frame 19, with change 1 and motion 0.19, and a tenth of 19 frames is rounded down to one.
    use[20] = false; // left out: neither counted nor among the calm frames
    const Steadiness s = steadiness(motion, change, use);
    EXPECT_EQ(s.frames, 19);
    EXPECT_NEAR(s.whole, 0.10, 1e-12); // mean of 0.01 .. 0.19
    EXPECT_EQ(s.calmFrames, 1);
    EXPECT_NEAR(s.calm, 0.19, 1e-12);

    // With no usable frame both counts are 0, so there is nothing to take a mean of.
    const Steadiness none = steadiness(motion, change, std::vector<bool>(21, false));
    EXPECT_EQ(none.frames, 0);
    EXPECT_EQ(none.calmFrames, 0);
}

TEST(VideoEvaluation, PictureChangeIsTheMeanAbsoluteGreyDifference)
{
    const std::vector<cv::Mat> frames = {cv::Mat(4, 5, CV_8U, cv::Scalar(10)),
                                         cv::Mat(4, 5, CV_8U, cv::Scalar(15)),
                                         cv::Mat(4, 5, CV_8U, cv::Scalar(15))};
    // Each frame is compared with the one before it, and the first gets 0. From grey 10 to 15 each
    // of the 20 pixels changes by 5, so the mean is 5.
    const std::vector<double> change = pictureChanges(frames);
    EXPECT_EQ(change, (std::vector<double>{0.0, 5.0, 0.0}));
}

TEST(VideoEvaluation, WholeFaceInViewNeedsEveryPointInsideThePicture)
{
    const cv::Size picture(640, 480);
    const struct { double x, y; bool inside; } cases[] = {
        {100.0, 100.0, true},
        {100.0, 479.9, true},   // last row still inside
        {100.0, 480.0, false},  // a chin on the bottom edge is cut
        {30.0, 100.0, false},   // the points left of the eyes reach x < 0
        {620.0, 100.0, false},  // and right of them past the width
    };
    // At x = 30 point 0 falls on 30 - 40 = -10, and at x = 620 point 67 falls on about 654, past
    // the width of 640.
    for (const auto& c : cases)
        EXPECT_EQ(insidePicture(lineShape(c.x, c.y), picture), c.inside) << c.x << ", " << c.y;
    EXPECT_FALSE(insidePicture(cv::Mat(), picture));
    cv::Mat notFinite = lineShape(100.0, 100.0);
    // This is the y value of point 3. A comparison with NaN is false, so a check that only looks
    // for values beyond the border would let it pass.
    notFinite.at<double>(kPoints + 3) = std::nan("");
    EXPECT_FALSE(insidePicture(notFinite, picture));
}

TEST(VideoEvaluation, ModeAndArgumentErrors)
{
    std::vector<std::string> args = {"x", "--model", "m", "--videos", "dir"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    EXPECT_TRUE(isVideoMode(static_cast<int>(argv.size()), argv.data()));
    // A count of 3 ends before --videos, which must then not be seen.
    EXPECT_FALSE(isVideoMode(3, argv.data()));

    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_EQ(run({"--max-frames"}), 2);                          // value missing
    EXPECT_EQ(run({"--video", "a.mp4", "--max-frames", "x"}), 2); // not a count
    EXPECT_EQ(run({"--video", "a.mp4", "--frobnicate", "1"}), 2);
    EXPECT_EQ(run({"--no-dlib"}), 2);                             // no video
    EXPECT_EQ(run({"--videos", "/nonexistent-folder"}), 2);
    EXPECT_EQ(run({"--video", "a.mp4", "--no-dlib", "--model", "/nonexistent.tracker.data"}), 3);
    EXPECT_EQ(run({"--video", "/nonexistent.mp4", "--no-dlib", "--model",
                   LQ_SOURCE_DIR "/lib/face2.tracker.data"}),
              4);
}

TEST(VideoEvaluation, TableOfASharedVideo)
{
    const std::string video = LQ_DATA_DIR "/video/face-d0.mp4";
    // The video is shared data that a checkout may lack, so its absence skips the test and does
    // not fail it.
    if (!std::ifstream(video))
        GTEST_SKIP() << "shared video " << video << " not found (LQ_DATA_DIR)";
    const std::string out = LQ_BINARY_DIR "/video_evaluation_test.md";
    // Removes the report of an earlier run, which could otherwise satisfy the searches below.
    std::remove(out.c_str());
    ASSERT_EQ(run({"--video", video, "--no-dlib", "--max-frames", "12", "--model",
                   LQ_SOURCE_DIR "/lib/face2.tracker.data", "--out", out}),
              0);
    std::ifstream file(out);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("| face-d0 | 12 | "), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("| **all"), std::string::npos);
    // The word may not occur anywhere in the report, neither in a heading nor in a note.
    EXPECT_EQ(text.str().find("dlib"), std::string::npos); // --no-dlib: our columns only
}
