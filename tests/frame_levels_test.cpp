// FrameLevels: a level's picture holds the frame's pixels the position map
// names, on frames of every shape (odd sizes, frames too small for a level),
// made afresh for each frame; the pose mapped to a level gives the shape the
// shape map gives, with the shipped model's shape model, and both come back.

#include "track/FrameLevels.h"
#include "track/FrameTracker.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

const char* const kModel = LQ_SOURCE_DIR "/lib/face2.tracker.data";

cv::Mat noiseFrame(cv::Size size, uint64_t seed)
{
    cv::Mat frame(size, CV_8U);
    cv::RNG rng(seed);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
}

} // namespace

TEST(FrameLevels, APicturesPixelsAreTheFramesPixelsAtTheMappedPositions)
{
    const struct {
        cv::Size frame;
        int level;
        cv::Size picture;
    } cases[] = {
        {{640, 480}, 0, {640, 480}},  {{1920, 1080}, 1, {960, 540}}, {{1921, 1081}, 1, {960, 540}},
        {{1922, 1083}, 1, {961, 541}}, {{3840, 2160}, 2, {960, 540}}, {{4096, 4096}, 3, {512, 512}},
        {{4095, 4093}, 6, {64, 64}},   {{33, 32}, 6, {1, 0}},          {{2, 3}, 1, {1, 1}},
        {{1, 1}, 1, {0, 0}},           {{97, 45}, 5, {3, 1}},
    };
    FrameLevels levels;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame << " level " << c.level);
        const cv::Mat frame = noiseFrame(c.frame, 7);
        levels.reset(frame);
        const cv::Mat& picture = levels.picture(c.level);
        if (c.picture.area() == 0) {
            EXPECT_TRUE(picture.empty());
            continue;
        }
        ASSERT_EQ(picture.size(), c.picture);
        int wrong = 0;
        for (int v = 0; v < picture.rows; ++v)
            for (int u = 0; u < picture.cols; ++u) {
                const int x = static_cast<int>(FrameLevels::toFrame(u, c.level));
                const int y = static_cast<int>(FrameLevels::toFrame(v, c.level));
                wrong += picture.at<uchar>(v, u) != frame.at<uchar>(y, x);
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(FrameLevels, EachFrameGetsPicturesOfItsOwn)
{
    // A caller that writes every frame into the same buffer: after reset the
    // level shows the new pixels, and asked twice within a frame it is the
    // same picture.
    cv::Mat buffer = noiseFrame(cv::Size(1280, 720), 1);
    FrameLevels levels;
    levels.reset(buffer);
    const cv::Mat first = levels.picture(2).clone();
    EXPECT_EQ(levels.picture(2).data, levels.picture(2).data);
    noiseFrame(buffer.size(), 2).copyTo(buffer);
    levels.reset(buffer);
    const cv::Mat& second = levels.picture(2);
    EXPECT_GT(cv::norm(first, second, cv::NORM_L1), 0.0);
    EXPECT_EQ(second.at<uchar>(10, 20), buffer.at<uchar>(10 * 4 + 2, 20 * 4 + 2));
}

TEST(FrameLevels, ThePoseOnALevelGivesTheShapeOnTheLevel)
{
    FrameTracker frames(kModel);
    ShapeModel& model = frames.tracker().fitter.shapeModel;
    cv::Mat local, global;
    model.identityParameters(local, global);
    cv::RNG rng(5);
    for (int i = 0; i < local.rows; ++i)
        local.at<double>(i) = rng.uniform(-2.0, 2.0);
    // A turned face 1200 pixels wide near (2000, 1100).
    const double pose[6] = {5.7, 0.12, -0.35, 0.08, 2003.25, 1101.5};
    for (int k = 0; k < 6; ++k)
        global.at<double>(k) = pose[k];
    cv::Mat shape, onLevel, fromPose;
    model.computeShape2D(local, global, shape);
    for (int level = 0; level <= FrameLevels::kMaxLevel; ++level) {
        SCOPED_TRACE(level);
        cv::Mat g = global.clone();
        FrameLevels::poseToLevel(g, level);
        model.computeShape2D(local, g, fromPose);
        FrameLevels::shapeToLevel(shape, level, onLevel);
        EXPECT_LT(cv::norm(fromPose, onLevel, cv::NORM_INF), 1e-9);
        if (level > 0) {
            EXPECT_GT(cv::norm(onLevel, shape, cv::NORM_INF), 100.0); // mapped, not copied
        }
        // And back to the frame, pose and shape.
        FrameLevels::poseToFrame(g, level);
        EXPECT_LT(cv::norm(g, global, cv::NORM_INF), 1e-9);
        FrameLevels::shapeToFrame(onLevel, level);
        EXPECT_LT(cv::norm(onLevel, shape, cv::NORM_INF), 1e-9);
    }
}
