// The multi-face mode's reading of gt-faces.txt and its judgement of the
// tracked faces: coverage, error, id changes while in view, lines on no face.

#include "MultiFaceEvaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int kPoints = 68;

// 68 points on a circle: a face of radius r at (cx, cy).
cv::Mat ringFace(double cx, double cy, double r = 40.0)
{
    // One column of 136 doubles: the x of point i is in row i, its y in row 68 + i. The tests
    // below index shapes the same way.
    cv::Mat shape(2 * kPoints, 1, CV_64F);
    for (int i = 0; i < kPoints; ++i) {
        shape.at<double>(i) = cx + r * std::cos(2.0 * CV_PI * i / kPoints);
        shape.at<double>(kPoints + i) = cy + r * std::sin(2.0 * CV_PI * i / kPoints);
    }
    return shape;
}

// Writes the points as x y pairs, each number with a space before it, so the text can follow a
// status word directly. The stream keeps six significant digits: 137.8295 becomes 137.83, which is
// why the parsed value is compared within 1e-3 and not exactly.
std::string pointsText(const cv::Mat& shape)
{
    std::ostringstream text;
    for (int i = 0; i < kPoints; ++i)
        text << " " << shape.at<double>(i) << " " << shape.at<double>(kPoints + i);
    return text.str();
}

// An Out face takes the default empty shape. The Mat is not cloned, so truths made from one shape
// share its points; a test that altered one would alter them all.
FaceTruth truthOf(FaceTruth::Status status, const cv::Mat& shape = cv::Mat())
{
    FaceTruth face;
    face.status = status;
    face.shape = shape;
    return face;
}

} // namespace

TEST(MultiFaceTruth, ReadsTheHeaderAndEveryFaceOfEveryFrame)
{
    const cv::Mat a = ringFace(100.0, 100.0), b = ringFace(300.0, 120.0);
    std::ostringstream file;
    file << "lindquaver-multiface-gt 1\nsize 960 540\nframes 2\nfaces 2 68\n"
         << "face 0 afw/1_1\nface 1 helen-train/2_2\n"
         << "0 0 in" << pointsText(a) << "\n0 1 partial" << pointsText(b) << "\n"
         << "1 0 out\n1 1 in" << pointsText(b) << "\n";
    std::istringstream in(file.str());
    MultiFaceTruth truth;
    std::string error;
    ASSERT_TRUE(parseMultiFaceTruth(in, truth, error)) << error;
    EXPECT_EQ(cv::Size(960, 540), truth.size);
    EXPECT_EQ(68, truth.landmarks);
    EXPECT_EQ((std::vector<std::string>{"afw/1_1", "helen-train/2_2"}), truth.faceNames);
    ASSERT_EQ(2u, truth.frames.size());
    EXPECT_EQ(FaceTruth::Status::In, truth.frames[0][0].status);
    EXPECT_EQ(FaceTruth::Status::Partial, truth.frames[0][1].status);
    EXPECT_EQ(FaceTruth::Status::Out, truth.frames[1][0].status);
    EXPECT_TRUE(truth.frames[1][0].shape.empty());
    EXPECT_NEAR(b.at<double>(kPoints + 5), truth.frames[1][1].shape.at<double>(kPoints + 5), 1e-3);
}

TEST(MultiFaceTruth, RefusesFilesThatAreNotOfTheFormat)
{
    // Valid for one frame of one face, so a case built on it breaks in its frame lines alone. By
    // itself it is the case of the missing frame.
    const std::string header = "lindquaver-multiface-gt 1\nsize 960 540\nframes 1\nfaces 1 68\nface 0 afw/1_1\n";
    // The case with letters in a number cuts the last three characters and adds abc: 96.3093
    // becomes 96.3abc. The count of coordinates stays right, so only the check of the number
    // itself can refuse it.
    const std::string points = pointsText(ringFace(100.0, 100.0));
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"another format", "lindquaver-multiface-gt 2\n"},
        {"a face line out of order", "lindquaver-multiface-gt 1\nsize 960 540\nframes 1\nfaces 1 68\nface 1 a/b\n"},
        {"a frame missing", header},
        {"another frame's line", header + "1 0 in" + points + "\n"},
        {"a status that is none of the three", header + "0 0 inside" + points + "\n"},
        {"too few coordinates", header + "0 0 in 1 2 3 4\n"},
        {"points out of view", header + "0 0 out 1 2\n"},
        {"a coordinate that is no number", header + "0 0 in" + points.substr(0, points.size() - 3) + "abc\n"},
        {"lines after the last frame", header + "0 0 out\n0 0 out\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        MultiFaceTruth truth;
        std::string error;
        EXPECT_FALSE(parseMultiFaceTruth(in, truth, error));
        // Position 0 means that the message begins with the line it complains of; the words
        // further on are left free.
        EXPECT_EQ(0u, error.find("line ")) << error;
    }
}

TEST(MultiFaceJudgement, CountsCoverageIdChangesAndLinesOnNoFace)
{
    // Face 0 stays in view; face 1 leaves the picture in frames 3-4 and comes back.
    const cv::Mat a = ringFace(100.0, 100.0), b = ringFace(400.0, 100.0);
    const cv::Mat nearA = ringFace(104.0, 100.0); // 4 px off: NME about 0.12
    MultiFaceTruth truth;
    truth.landmarks = kPoints;
    truth.faceNames = {"set/a", "set/b"};
    const FaceTruth inA = truthOf(FaceTruth::Status::In, a), inB = truthOf(FaceTruth::Status::In, b);
    const FaceTruth partialB = truthOf(FaceTruth::Status::Partial, b), outB = truthOf(FaceTruth::Status::Out);
    truth.frames = {{inA, inB}, {inA, inB}, {inA, partialB}, {inA, outB}, {inA, outB}, {inA, inB}, {inA, inB}};
    // One row for each frame, each entry an id and the shape tracked under it. The ids carry the
    // test: b is 1 before it leaves and 4 after, a is 0 until the last frame and then 5.
    const FaceSequence tracked = {
        {{0, a}, {1, b}},
        {{0, a}, {1, b}, {2, nearA}},            // a duplicate on face a (the nearer one covers it)
        {{0, a}},                                // face b partly out, not tracked
        {{0, a}, {3, ringFace(700.0, 400.0)}},   // a line on no face
        {{0, nearA}},
        {{0, a}, {4, b}},                        // b back in view: a new id is no change
        {{5, a}, {4, b}},                        // a changes its id while in view
    };
    const MultiFaceFigures f = judgeMultiFaceClip(tracked, truth);
    // Face a is In in all seven frames, b in frames 0, 1, 5 and 6. Its partial frame 2 is counted
    // apart, and its Out frames 3 and 4 in neither figure.
    EXPECT_EQ(7 + 4, f.inView);
    EXPECT_EQ(7 + 4, f.inViewTracked);
    EXPECT_EQ(1, f.partial);
    EXPECT_EQ(0, f.partialTracked);
    // The rows hold 2 + 3 + 1 + 2 + 1 + 2 + 2 lines, with the duplicate and the stray line
    // included.
    EXPECT_EQ(13, f.lines);
    EXPECT_EQ(1, f.linesOnNoFace);
    EXPECT_EQ(1, f.duplicateLines);
    // This is a going from 0 to 5 in the last frame. The step of b from 1 to 4 spans frames out of
    // the picture and counts in neither figure.
    EXPECT_EQ(1, f.idChanges);
    EXPECT_EQ(1, f.idChangesInPicture);
    // Ids 0 to 5: 2 counts although it is only ever a duplicate, and 3 although it lies on no
    // face.
    EXPECT_EQ(6, f.ids);
    // Only frame 4's face a is off (by 4 px over its eye-corner distance).
    const double eyes = std::hypot(a.at<double>(36) - a.at<double>(45), a.at<double>(kPoints + 36) - a.at<double>(kPoints + 45));
    // The eye corners are about 32.3 px apart, so frame 4 gives 4 / 32.3 = 0.124, and the mean
    // over the 11 tracked faces in view is about 0.0113. The duplicate in frame 1 is just as far
    // off but must add nothing.
    EXPECT_NEAR(4.0 / eyes / 11.0, f.meanError(), 1e-9);
}

TEST(MultiFaceJudgement, ANewIdAfterALossInViewIsAnIdChange)
{
    const cv::Mat a = ringFace(100.0, 100.0);
    MultiFaceTruth truth;
    truth.landmarks = kPoints;
    truth.faceNames = {"set/a"};
    const FaceTruth inA = truthOf(FaceTruth::Status::In, a), partialA = truthOf(FaceTruth::Status::Partial, a);
    truth.frames = {{inA}, {inA}, {inA}, {partialA}, {partialA}, {inA}};
    // Frame 1 has no line at all, yet the 0 before it and the 1 after it are still compared. The 2
    // arrives in frame 4, while the face is partly out, so its return to full view in frame 5 with
    // the same 2 is no further change.
    const FaceSequence tracked = {{{0, a}}, {}, {{1, a}}, {{1, a}}, {{2, a}}, {{2, a}}};
    const MultiFaceFigures f = judgeMultiFaceClip(tracked, truth);
    EXPECT_EQ(1, f.idChanges) << "0 -> 1 in view; 1 -> 2 while partly out";
    EXPECT_EQ(2, f.idChangesInPicture);
    EXPECT_EQ(3, f.ids);
}
