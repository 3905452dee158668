// The face-free mode's accounting and the regions of the face-free set.

#include "FaceFreeEvaluation.h"
#include "ModeRunner.h"
#include "FaceFreeRegions.h"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

int run(std::vector<std::string> args) { return runMode(runFaceFreeEvaluation, std::move(args)); }

} // namespace

TEST(FaceFreeRegions, StripsKeepAwayFromEveryFace)
{
    const cv::Size picture(400, 300);
    const cv::Rect face(150, 100, 100, 100);
    // Left 150 x 300, right 150 x 300, above 400 x 100, below 400 x 100.
    std::vector<cv::Rect> strips = stripsAround(picture, face, {}, 40);
    ASSERT_EQ(strips.size(), 4u);
    EXPECT_EQ(strips[0], cv::Rect(0, 0, 150, 300));
    EXPECT_EQ(strips[1], cv::Rect(250, 0, 150, 300));
    EXPECT_EQ(strips[2], cv::Rect(0, 0, 400, 100));
    EXPECT_EQ(strips[3], cv::Rect(0, 200, 400, 100));
    // Another face in the top right corner takes out the strips it meets
    // (right and above); a thin strip is no region.
    strips = stripsAround(picture, face, {cv::Rect(300, 10, 40, 40)}, 40);
    ASSERT_EQ(strips.size(), 2u);
    EXPECT_EQ(strips[0], cv::Rect(0, 0, 150, 300));
    EXPECT_EQ(strips[1], cv::Rect(0, 200, 400, 100));
    EXPECT_TRUE(stripsAround(picture, cv::Rect(30, 30, 340, 240), {}, 40).empty());
    // Only the sides asked for; a keep-out past the picture's edge is clipped.
    strips = stripsAround(picture, cv::Rect(-50, 100, 500, 100), {}, 40, kStripBelow);
    ASSERT_EQ(strips.size(), 1u);
    EXPECT_EQ(strips[0], cv::Rect(0, 200, 400, 100));

    EXPECT_EQ(growKeepOut(cv::Rect(100, 100, 100, 50), 0.5, 1.0, 0.2), cv::Rect(50, 50, 200, 110));
}

TEST(FaceFreeRegions, ARegionIsScaledIntoTheFrameCentredOnBlack)
{
    const cv::Mat region(100, 40, CV_8UC3, cv::Scalar(200, 100, 50));
    double scale = 0.0;
    const cv::Mat frame = fitIntoFrame(region, cv::Size(640, 480), 2.5, &scale);
    EXPECT_EQ(frame.size(), cv::Size(640, 480));
    EXPECT_DOUBLE_EQ(scale, 2.5); // capped: 4.8 would fill the height
    EXPECT_EQ(frame.at<cv::Vec3b>(240, 320), cv::Vec3b(200, 100, 50));
    EXPECT_EQ(frame.at<cv::Vec3b>(240, 100), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(cv::countNonZero(frame.reshape(1) == 200), 250 * 100);
    const cv::Mat large(960, 640, CV_8UC3, cv::Scalar::all(7));
    fitIntoFrame(large, cv::Size(640, 480), 2.5, &scale);
    EXPECT_DOUBLE_EQ(scale, 0.5);
}

TEST(FaceFreeEvaluation, CountsStillsAndClipsApart)
{
    // Two plain stills and a clip of three plain frames: nothing to track.
    const std::string folder = LQ_BINARY_DIR "/face_free_test";
    ASSERT_EQ(std::system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "/clip'").c_str()), 0);
    const cv::Mat plain(120, 160, CV_8UC3, cv::Scalar(120, 130, 140));
    for (const char* name : {"/a.png", "/b.jpg", "/clip/0000.png", "/clip/0001.png", "/clip/0002.png"})
        ASSERT_TRUE(cv::imwrite(folder + name, plain));
    std::ofstream(folder + "/notes.txt") << "not a picture\n";
    const std::string out = folder + "/report.md";
    ASSERT_EQ(run({"--face-free", folder, "--no-dlib", "--model", LQ_SOURCE_DIR "/lib/face2.tracker.data", "--out",
                   out, "--still-frames", "2"}),
              0);
    std::ifstream file(out);
    std::stringstream text;
    text << file.rdbuf();
    // Stills: 2 pictures x 2 frames; the clip: 3 frames; none tracked.
    EXPECT_NE(text.str().find("| stills | 2 | 4 | 0 (0.0%) | 0 (0.0%) | 0 | 0 |"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("/clip | clip | 1 | 3 | 0 (0.0%) | 0 (0.0%) | 0 | 0 |"), std::string::npos);
    EXPECT_NE(text.str().find("| **all** |  | 3 | 7 |"), std::string::npos);

    EXPECT_EQ(run({"--face-free", folder + "/nonexistent", "--no-dlib"}), 2);
    EXPECT_EQ(run({"--face-free", folder, "--no-dlib", "--model", "/nonexistent.tracker.data"}), 3);
    EXPECT_EQ(run({"--face-free", folder, "--still-frames", "0"}), 2);
    EXPECT_EQ(run({"--no-dlib"}), 2);

    FaceFreeCount a, b;
    a.frames = 3;
    a.trackedChecked = 1;
    b.frames = 4;
    b.dlibBoxes = 2;
    a.add(b);
    EXPECT_EQ(a.frames, 7);
    EXPECT_EQ(a.trackedChecked, 1);
    EXPECT_EQ(a.dlibBoxes, 2);
}
