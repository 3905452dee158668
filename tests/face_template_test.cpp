// FaceTemplate on frames larger than 640 x 480: the level follows the face's
// width with hysteresis, the search area around the template's place does
// not grow with the camera, a face that moved within it is found where it
// went, and one that moved beyond it is not.

#include "track/FaceTemplate.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <vector>

namespace {

// Smoothed noise of a given grain: every placement looks different.
cv::Mat texturedFrame(cv::Size size, double grain, uint64_t seed = 11)
{
    cv::Mat small(static_cast<int>(size.height / grain) + 2, static_cast<int>(size.width / grain) + 2, CV_8U);
    cv::RNG rng(seed);
    rng.fill(small, cv::RNG::UNIFORM, 0, 256);
    cv::Mat frame;
    cv::resize(small, frame, cv::Size(small.cols * grain, small.rows * grain), 0, 0, cv::INTER_CUBIC);
    return frame(cv::Rect(cv::Point(0, 0), size)).clone();
}

cv::Mat shifted(const cv::Mat& frame, int dx, int dy)
{
    cv::Mat moved(frame.size(), frame.type(), cv::Scalar(0));
    const cv::Rect from(std::max(0, -dx), std::max(0, -dy), frame.cols - std::abs(dx), frame.rows - std::abs(dy));
    frame(from).copyTo(moved(from + cv::Point(dx, dy)));
    return moved;
}

} // namespace

TEST(FaceTemplate, LevelFollowsTheFaceWidthWithHysteresis)
{
    const cv::Mat frame = texturedFrame(cv::Size(4096, 2304), 6.0);
    FaceTemplate t;
    // Widths in frame pixels, one after the other, and the level each gives.
    const struct {
        double width;
        int level;
    } steps[] = {{300, 0}, {360, 0}, {361, 1}, {500, 1}, {310, 1}, {299, 0}, {1500, 3}, {700, 2},
                 {599, 1}, {3000, 4}};
    for (const auto& s : steps) {
        const cv::Rect rect = t.cut(frame, 1000, 600, 1000 + s.width, 600 + s.width, s.width, true);
        EXPECT_EQ(t.level(), s.level) << s.width;
        EXPECT_GT(rect.area(), 0) << s.width;
        // The template's rectangle is its region on the level's grid, back in frame pixels.
        EXPECT_NEAR(rect.width, s.width, (10 << s.level) / 3.0 + 1) << s.width;
    }
}

TEST(FaceTemplate, SearchAreaDoesNotGrowWithTheCamera)
{
    // The same face (as frame pixels go) in a 1280 x 720, a 1920 x 1080 and a
    // 3840 x 2160 frame: the same template and score sizes.
    std::vector<cv::Size> scoreSizes;
    for (const cv::Size camera : {cv::Size(1280, 720), cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
        const cv::Mat frame = texturedFrame(camera, 6.0);
        FaceTemplate t;
        ASSERT_GT(t.cut(frame, 400, 200, 640, 440, 240, true).area(), 0);
        t.relocate(frame);
        scoreSizes.push_back(t.scores().size());
        EXPECT_EQ(t.pixels().size(), cv::Size(72, 72)) << camera;
    }
    EXPECT_EQ(scoreSizes[0], scoreSizes[1]);
    EXPECT_EQ(scoreSizes[1], scoreSizes[2]);
    // Half the template's size on each side, 36 reduced pixels, the area's
    // corners on multiples of 3: 73 to 77 placements each way.
    EXPECT_GE(scoreSizes[0].width, 73);
    EXPECT_LE(scoreSizes[0].width, 77);
    EXPECT_GE(scoreSizes[0].height, 73);
    EXPECT_LE(scoreSizes[0].height, 77);
}

TEST(FaceTemplate, FindsAMovedFaceWithinTheSearchAreaOnACoarseLevel)
{
    // A 900-pixel face in a 3840 x 2160 frame: level 2 (225 pixels), the
    // template 68 reduced pixels square, the area half that on each side.
    const cv::Mat frame = texturedFrame(cv::Size(3840, 2160), 24.0);
    FaceTemplate t;
    const cv::Rect cut = t.cut(frame, 1200, 600, 2100, 1500, 900, true);
    ASSERT_EQ(t.level(), 2);
    ASSERT_EQ(t.relocate(frame), cut); // unmoved: where it was
    // Moved by 120 x 80 reduced pixels... in frame pixels 400 right, 200 up:
    // 30 and 15 reduced pixels of the level, inside the area.
    const cv::Rect found = t.relocate(shifted(frame, 400, -200));
    const double cell = (10 << 2) / 3.0;
    EXPECT_NEAR(found.x - cut.x, 400, cell);
    EXPECT_NEAR(found.y - cut.y, -200, cell);
    EXPECT_EQ(found.size(), cut.size());
    // Beyond the area (a face width away) it is not where the face went.
    const cv::Rect far = t.relocate(shifted(frame, 900, 0));
    EXPECT_GT(std::abs(far.x - cut.x - 900), 3 * cell);
}

TEST(FaceTemplate, AreasOfALevelSampleTheFrameOnOneGrid)
{
    // Two search areas around different places hold the same reduced pixels
    // where they overlap: the template cut from one is found in the other
    // at the place it was cut from, to the pixel.
    const cv::Mat frame = texturedFrame(cv::Size(1920, 1080), 6.0);
    FaceTemplate t;
    const cv::Rect first = t.cut(frame, 400, 300, 800, 700, 400, true); // level 1
    ASSERT_EQ(t.level(), 1);
    t.relocate(frame);
    const cv::Point origin = t.pictureOrigin();
    const cv::Rect second = t.cut(frame, 480, 320, 880, 720, 400, true);
    EXPECT_NE(t.pictureOrigin(), origin); // a picture of its own
    EXPECT_EQ(t.relocate(frame), second);
    EXPECT_NE(first, second);
}
