// The clip mode's reading of motion clips and its per-clip figures.

#include "ClipEvaluation.h"
#include "ModeRunner.h"
#include "ModeSupport.h"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The lists passed here start at the first option. The argv built by hand for isClipMode further
// down also carries a program name in front.
int run(std::vector<std::string> args) { return runMode(runClipEvaluation, std::move(args)); }

// A folder under the build tree, emptied first.
std::string freshFolder(const std::string& name)
{
    const std::string folder = LQ_BINARY_DIR "/" + name;
    const std::string command = "rm -rf '" + folder + "' && mkdir -p '" + folder + "'";
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
    // string can't do.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return folder;
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// call reads it. Opening truncates, so a second write replaces the first.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

} // namespace

TEST(ModeOptions, FurtherStartsAreListsOfNumbersOrNone)
{
    struct Case {
        const char* key;
        const char* value;
        bool usable;
        std::vector<double> list;
    };
    // "none" is the spelling for an empty list; empty text and empty items at either end of a list
    // are refused.
    const Case cases[] = {
        {"--scaled-starts", "0.85,1.15", true, {0.85, 1.15}},
        {"--scaled-starts", "0.9", true, {0.9}},
        {"--scaled-starts", "none", true, {}},
        {"--rolled-starts", "15,-15,25", true, {15.0, -15.0, 25.0}},
        {"--rolled-starts", "none", true, {}},
        {"--scaled-starts", "", false, {}},
        {"--scaled-starts", "0.85,", false, {}},
        {"--scaled-starts", ",0.85", false, {}},
        {"--scaled-starts", "0.85;1.15", false, {}},
        {"--scaled-starts", "0,1.15", false, {}},   // a scale must be above 0
        {"--scaled-starts", "-0.85", false, {}},
        {"--rolled-starts", "1e999", false, {}},    // not finite
        {"--rolled-starts", "fifteen", false, {}},
    };
    for (const Case& c : cases) {
        // Fresh settings for each row, so a list stored by an earlier row can't satisfy a later
        // one.
        TrackingSettings settings;
        bool known = false;
        const bool usable = readRefinementValue(c.key, c.value, settings, known);
        // Two separate answers: known tells whether the key is recognised, the return value
        // whether its text is usable. "--rolled-starts" with "fifteen" gives known true and a
        // false return.
        EXPECT_TRUE(known) << c.key;
        EXPECT_EQ(usable, c.usable) << c.key << " " << c.value;
        if (c.usable) {
            EXPECT_EQ(std::string(c.key) == "--scaled-starts" ? settings.scaledStarts : settings.rolledStarts, c.list)
                << c.key << " " << c.value;
        }
    }
    TrackingSettings settings;
    // Starts true, the opposite of the loop above, so the check below shows that the call itself
    // cleared it.
    bool known = true;
    EXPECT_FALSE(readRefinementValue("--scaled-start", "0.85", settings, known));
    EXPECT_FALSE(known);
}

TEST(ModeOptions, SwitchesSetTheirOwnSettingAlone)
{
    // Each 0|1 switch turns off its own setting, leaves the others at the
    // run loop's values, and takes no other value.
    struct Case {
        const char* key;
        // A pointer to member lets one loop read whichever setting belongs to the key.
        bool TrackingSettings::*setting;
    };
    const Case cases[] = {
        {"--continue-from-refined", &TrackingSettings::continueFromRefined},
        {"--human-faces-only", &TrackingSettings::humanFacesOnly},
        {"--keypoint-starts", &TrackingSettings::keypointStartsOnHogFaces},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        TrackingSettings settings;
        bool known = false;
        ASSERT_TRUE(readRefinementValue(c.key, "0", settings, known));
        EXPECT_TRUE(known);
        // For the first key this expects false, true, true: its own setting off, the others still
        // on.
        for (const Case& other : cases)
            EXPECT_EQ(settings.*other.setting, other.setting != c.setting) << other.key;
        // The same settings object is used again, so "1" has to turn a setting that is now off
        // back on.
        EXPECT_TRUE(readRefinementValue(c.key, "1", settings, known));
        EXPECT_TRUE(settings.*c.setting);
        for (const char* bad : {"2", "", "yes"})
            EXPECT_FALSE(readRefinementValue(c.key, bad, settings, known)) << bad;
    }
}

TEST(ClipEvaluation, GroundTruthLinesAreFramesOfXYPairs)
{
    std::vector<cv::Mat> shapes;
    std::string error;
    // Two frames of two points; x values first in the shape, then y values.
    std::istringstream two("1 2 3 4\n5.5 6 7 8.25\n");
    ASSERT_TRUE(parseGroundTruth(two, shapes, error)) << error;
    ASSERT_EQ(shapes.size(), 2u);
    // Two points make four rows: x of point i is in row i, its y in row 2 + i. The line "1 2 3 4"
    // therefore becomes 1, 3, 2, 4.
    EXPECT_EQ(shapes[0].rows, 4);
    EXPECT_EQ(shapes[0].type(), CV_64F);
    EXPECT_DOUBLE_EQ(shapes[0].at<double>(1), 3.0); // x1
    EXPECT_DOUBLE_EQ(shapes[0].at<double>(2), 2.0); // y0
    EXPECT_DOUBLE_EQ(shapes[1].at<double>(0), 5.5);
    EXPECT_DOUBLE_EQ(shapes[1].at<double>(3), 8.25);
    std::istringstream noLastNewline("1 2");
    EXPECT_TRUE(parseGroundTruth(noLastNewline, shapes, error));
    // The vector still held two frames from the parse before; a count of 1 shows that parsing
    // replaces them instead of appending.
    EXPECT_EQ(shapes.size(), 1u);

    const struct {
        const char* text;
        const char* says;
    } bad[] = {
        {"", "no frames"},
        {"1 2 3\n", "line 1 has 3 values"},
        {"1 2 3 4\n1 2\n", "line 2 has 2 values, the lines before 4"},
        {"1 2\n\n3 4\n", "line 2 has 0 values"},
        {"1 2 x 4\n", "line 1 holds something that is not a number"},
        {"1 nan\n", "line 1 holds something that is not a number"},
        {"1 1e999\n", "line 1 holds something that is not a number"},
    };
    for (const auto& c : bad) {
        std::istringstream in(c.text);
        // Cleared so that a message left by the previous row can't match this one.
        error.clear();
        EXPECT_FALSE(parseGroundTruth(in, shapes, error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " gave: " << error;
    }
}

TEST(ClipEvaluation, ClipFolderNeedsAFrameForEveryLineOfGroundTruth)
{
    const std::string folder = freshFolder("clip_evaluation_test/set/clip1");
    const cv::Mat frame(12, 16, CV_8UC3, cv::Scalar(90, 90, 90));
    ASSERT_TRUE(cv::imwrite(folder + "/0000.jpg", frame));
    ASSERT_TRUE(cv::imwrite(folder + "/0001.jpg", frame));
    writeText(folder + "/gt.txt", "1 2 3 4\n5 6 7 8\n");
    MotionClip clip;
    std::string error;
    ASSERT_TRUE(loadMotionClip(folder, clip, error)) << error;
    EXPECT_EQ(clip.name, "clip1");
    ASSERT_EQ(clip.frames.size(), 2u);
    EXPECT_EQ(clip.frames[1], folder + "/0001.jpg");

    // The two pictures stay in place, so only the line count disagrees now.
    writeText(folder + "/gt.txt", "1 2 3 4\n");
    EXPECT_FALSE(loadMotionClip(folder, clip, error));
    EXPECT_NE(error.find("has 2 frames but 1 lines"), std::string::npos) << error;
    std::remove((folder + "/gt.txt").c_str());
    EXPECT_FALSE(loadMotionClip(folder, clip, error));
    EXPECT_NE(error.find("gt.txt cannot be read"), std::string::npos) << error;
}

TEST(ClipEvaluation, FiguresOfAClip)
{
    // Ground truth: 68 points, outer eye corners 10 px apart; the tracker is
    // off by 0.5 px on frame 0, lost on frame 1, 2 px off (an NME of 0.2, a
    // wrong frame) on frame 2 and 0.5 px again on frame 3.
    const int n = 68;
    cv::Mat g(2 * n, 1, CV_64F, cv::Scalar(0.0));
    // Point 36 lands at x = 0 and point 45 at x = 10, the outer eye corners. Errors are divided by
    // that distance, so 0.5 px counts as 0.05.
    for (int i = 0; i < n; ++i)
        g.at<double>(i) = 10.0 * (i - 36) / 9.0;
    // The four entries are headers over the one buffer of g, so a write into g would change the
    // truth of every frame.
    const std::vector<cv::Mat> truth(4, g);
    // Adding 0.0 and cloning both allocate new data, which keeps the shifts below out of the
    // truth. An empty matrix stands for a lost frame.
    std::vector<cv::Mat> shapes = {g + 0.0, cv::Mat(), g.clone(), g.clone()};
    shapes[0].rowRange(0, n) += 0.5;
    shapes[2].rowRange(n, 2 * n) += 2.0;
    shapes[3].rowRange(0, n) += 0.5;
    // 0.08 is the limit for a wrong frame: 0.2 lies above it, 0.05 below.
    const ClipFigures f = judgeClip(shapes, truth, 0.08);
    EXPECT_EQ(f.frames, 4);
    EXPECT_EQ(f.tracked, 3);
    EXPECT_EQ(f.wrong, 1);
    // The mean is taken over the three tracked frames, not all four: 0.3 / 3 = 0.1.
    EXPECT_NEAR(f.meanError(), (0.05 + 0.2 + 0.05) / 3, 1e-12);
    EXPECT_EQ(f.pointErrors.size(), 3u);
    // Only frames 2 and 3 form a pair: the error changes by (0.5, -2) px.
    EXPECT_EQ(f.jitter.pairs, 1);
    // Frame 2 is off by (0, 2) and frame 3 by (0.5, 0). The lost frame 1 keeps frames 0 and 2 from
    // pairing.
    EXPECT_NEAR(f.jitter.mean(), std::hypot(0.5, 2.0) / 10.0, 1e-12);

    ClipFigures sum = f;
    sum.add(f);
    EXPECT_EQ(sum.tracked, 6);
    // Two pairs, not three: the last frame of one clip and the first of the next are both tracked
    // but form no pair.
    EXPECT_EQ(sum.jitter.pairs, 2);
    EXPECT_NEAR(sum.meanError(), f.meanError(), 1e-12);
}

TEST(ClipEvaluation, ModeAndArgumentErrors)
{
    std::vector<std::string> args = {"x", "--clips", "dir"};
    // These pointers reach into the strings of args, which must stay alive and unresized while
    // argv is used.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    EXPECT_TRUE(isClipMode(3, argv.data()));
    // With a count of 1 only the program name is in view, so the option behind it must not be
    // read.
    EXPECT_FALSE(isClipMode(1, argv.data()));

    const std::string set = freshFolder("clip_evaluation_test/errors");
    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_EQ(run({"--no-dlib"}), 2);                                   // no --clips
    EXPECT_EQ(run({"--clips", set, "--check", "sometimes"}), 2);
    EXPECT_EQ(run({"--clips", set, "--threads", "0"}), 2);
    for (const char* scale : {"0.5", "8.5", "2x", "", "nan"})           // --scale from 1 to 8
        EXPECT_EQ(run({"--clips", set, "--no-dlib", "--scale", scale}), 2) << scale;
    EXPECT_EQ(run({"--clips", set, "--no-dlib"}), 2);                   // no clip in it
    EXPECT_EQ(run({"--clips", "/nonexistent-folder", "--no-dlib"}), 2);
    const std::string clip = set + "/broken";
    ASSERT_EQ(std::system(("mkdir -p '" + clip + "'").c_str()), 0);
    writeText(clip + "/gt.txt", "1 2 3\n");
    EXPECT_EQ(run({"--clips", set, "--no-dlib"}), 4);                   // malformed ground truth
    // One valid line now matches the one picture written next, so the clip loads and the run gets
    // as far as the absent model, status 3.
    writeText(clip + "/gt.txt", "1 2 3 4\n");
    ASSERT_TRUE(cv::imwrite(clip + "/0000.jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(0))));
    EXPECT_EQ(run({"--clips", set, "--no-dlib", "--model", "/nonexistent.tracker.data"}), 3);
}
