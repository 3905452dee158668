// The face template on frames larger than 640 x 480, through the tracker's
// template steps (LandmarkTracker::updateTemplate and relocateFace, which
// cut and search it on the face's working level): the level follows the
// face's width with hysteresis, the search area around the template's place
// does not grow with the camera, a face that moved within it is found where
// it went, and one that moved beyond it is not.

#include "track/FaceTemplate.h"
#include "track/FrameLevels.h"
#include "track/FrameTracker.h"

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

const char* const kModel = LQ_SOURCE_DIR "/lib/face2.tracker.data";

// The tracker's shape made the corners of the face [x0, x1] x [y0, y1],
// each landmark on one in turn.
void placeSquare(LandmarkTracker& tracker, double x0, double y0, double x1, double y1)
{
    const int n = tracker.shape.rows / 2;
    for (int i = 0; i < n; ++i) {
        tracker.shape.at<double>(i) = i % 4 == 1 || i % 4 == 2 ? x1 : x0;
        tracker.shape.at<double>(n + i) = i % 4 >= 2 ? y1 : y0;
    }
}

// The template cut around that square in `frame` (a frame of its own).
cv::Rect cutSquare(LandmarkTracker& tracker, const cv::Mat& frame, double x0, double y0, double x1, double y1)
{
    placeSquare(tracker, x0, y0, x1, y1);
    return tracker.updateTemplate(frame, true);
}

} // namespace

TEST(FaceTemplate, LevelFollowsTheFaceWidthWithHysteresis)
{
    const cv::Mat frame = texturedFrame(cv::Size(4096, 4096), 6.0);
    FrameTracker frames(kModel);
    LandmarkTracker& tracker = frames.tracker();
    // Widths in frame pixels, one after the other, and the level each gives.
    const struct {
        double width;
        int level;
    } steps[] = {{300, 0}, {360, 0}, {361, 1}, {500, 1}, {310, 1}, {299, 0}, {1500, 3}, {700, 2},
                 {599, 1}, {3000, 4}};
    int level = 0;
    for (const auto& s : steps) {
        level = FrameLevels::levelForFace(level, s.width);
        EXPECT_EQ(level, s.level) << s.width;
        const cv::Rect rect = cutSquare(tracker, frame, 1000, 600, 1000 + s.width, 600 + s.width);
        EXPECT_EQ(tracker.workingLevel, s.level) << s.width;
        EXPECT_GT(rect.area(), 0) << s.width;
        // The template's rectangle is its region on the level's grid, back
        // in frame pixels: within a reduced cell and a level pixel of it.
        const double cell = (10 << s.level) / 3.0 + 1 + (1 << s.level);
        EXPECT_NEAR(rect.width, s.width, cell) << s.width;
        EXPECT_NEAR(rect.x, 1000, cell) << s.width;
        EXPECT_NEAR(rect.y, 600, cell) << s.width;
    }
}

TEST(FaceTemplate, SearchAreaDoesNotGrowWithTheCamera)
{
    // The same face (as frame pixels go) in a 1280 x 720, a 1920 x 1080 and a
    // 3840 x 2160 frame: the same template and score sizes.
    FrameTracker frames(kModel);
    LandmarkTracker& tracker = frames.tracker();
    std::vector<cv::Size> scoreSizes;
    for (const cv::Size camera : {cv::Size(1280, 720), cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
        const cv::Mat frame = texturedFrame(camera, 6.0);
        ASSERT_GT(cutSquare(tracker, frame, 400, 200, 640, 440).area(), 0);
        tracker.relocateFace(frame);
        scoreSizes.push_back(tracker.faceTemplate.scores().size());
        EXPECT_EQ(tracker.faceTemplate.pixels().size(), cv::Size(72, 72)) << camera;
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
    FrameTracker frames(kModel);
    LandmarkTracker& tracker = frames.tracker();
    const cv::Rect cut = cutSquare(tracker, frame, 1200, 600, 2100, 1500);
    ASSERT_EQ(tracker.workingLevel, 2);
    EXPECT_EQ(tracker.faceTemplate.pixels().size(), cv::Size(68, 68));
    ASSERT_EQ(tracker.relocateFace(frame), cut); // unmoved: where it was
    // Moved 400 frame pixels right and 200 up: 30 and 15 reduced pixels of
    // the level, inside the area.
    const cv::Rect found = tracker.relocateFace(shifted(frame, 400, -200));
    const double cell = (10 << 2) / 3.0;
    EXPECT_NEAR(found.x - cut.x, 400, cell);
    EXPECT_NEAR(found.y - cut.y, -200, cell);
    EXPECT_EQ(found.size(), cut.size());
    // Beyond the area (a face width away) it is not where the face went.
    const cv::Rect far = tracker.relocateFace(shifted(frame, 900, 0));
    EXPECT_GT(std::abs(far.x - cut.x - 900), 3 * cell);
}

TEST(FaceTemplate, AreasOfALevelSampleTheFrameOnOneGrid)
{
    // Two search areas around different places hold the same reduced pixels
    // where they overlap: the template cut from one is found in the other
    // at the place it was cut from, to the pixel.
    const cv::Mat frame = texturedFrame(cv::Size(1920, 1080), 6.0);
    FrameTracker frames(kModel);
    LandmarkTracker& tracker = frames.tracker();
    const cv::Rect first = cutSquare(tracker, frame, 400, 300, 800, 700); // level 1
    ASSERT_EQ(tracker.workingLevel, 1);
    tracker.relocateFace(frame);
    const cv::Point origin = tracker.faceTemplate.pictureOrigin();
    const cv::Rect second = cutSquare(tracker, frame, 480, 320, 880, 720);
    EXPECT_NE(tracker.faceTemplate.pictureOrigin(), origin); // a picture of its own
    EXPECT_EQ(tracker.relocateFace(frame), second);
    EXPECT_NE(first, second);
}
