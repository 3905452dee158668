// lindquaver::Tracker, the public class: loading the three files (and what a
// failure leaves), frame by frame the same path as the frame policy with the
// results in the caller's terms (points, flag, frame number, pose in
// degrees kept from the latest tracked frame), the frame types it takes, and
// on a real face the sign of the roll.

#include "track/FrameTracker.h"
#include "LoopFakes.h"
#include "SyntheticTracker.h"

#include "lindquaver/Tracker.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const cv::Size kFrameSize(320, 240);
// The square is centred in the frame: 110 + 100 / 2 = 160 and 70 + 100 / 2 = 120, half of 320 by
// 240.
const cv::Rect kFace(110, 70, 100, 100);
constexpr double kPi = 3.14159265358979323846;

cv::Mat faceFrame() { return syntheticFaceFrame(kFrameSize, kFace); }
// One even grey value, so there is no edge or pattern a detector could take for a face. Size and
// depth match the face frame, so a test can switch between the two in mid-sequence.
cv::Mat blankFrame() { return cv::Mat(kFrameSize, CV_8U, cv::Scalar(40)); }

// Sets all three paths, so none of the default ./lib names is left to be loaded by accident.
lindquaver::ModelFiles filesOf(const SyntheticModelFiles& files)
{
    lindquaver::ModelFiles model;
    model.tracker = files.model;
    model.connectivity = files.connectivity;
    model.triangulation = files.triangulation;
    return model;
}

// Model files of the test's own: ctest runs tests in parallel processes.
SyntheticModelFiles writeFiles(const SyntheticTrackerOptions& options = {})
{
    // current_test_info() is null outside a running test, so this must be called from a test body.
    // A test that calls it twice passes the same directory name both times, so load each set of
    // files before writing the next one.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return writeSyntheticModelFiles(scratchDirectory("public-tracker-" + test), options);
}

// Reads the fit's parameters by position: 0 is the scale, 1 to 3 are pitch, yaw and roll in
// radians, 4 and 5 are x and y. Only the angles are converted, so a roll of 0.2618 must come out
// as about 15 degrees. The matrix must hold doubles, as at<double> does not convert.
void expectPoseOf(const cv::Mat& global, const lindquaver::HeadPose& pose)
{
    const double degrees = 180.0 / kPi;
    EXPECT_DOUBLE_EQ(pose.scale, global.at<double>(0));
    EXPECT_DOUBLE_EQ(pose.pitchDegrees, global.at<double>(1) * degrees);
    EXPECT_DOUBLE_EQ(pose.yawDegrees, global.at<double>(2) * degrees);
    EXPECT_DOUBLE_EQ(pose.rollDegrees, global.at<double>(3) * degrees);
    EXPECT_DOUBLE_EQ(pose.x, global.at<double>(4));
    EXPECT_DOUBLE_EQ(pose.y, global.at<double>(5));
}

// Compares exactly, because it looks for a pose that was never set, not for a small one. The scale
// counts too: a tracked frame must have a scale above zero, so it can't pass as unset even when
// the head is upright.
bool isZero(const lindquaver::HeadPose& pose)
{
    return pose.pitchDegrees == 0.0 && pose.yawDegrees == 0.0 && pose.rollDegrees == 0.0 &&
           pose.scale == 0.0 && pose.x == 0.0 && pose.y == 0.0;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the text is on disk before a load reads it.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

} // namespace

TEST(PublicTracker, ModelFilesInADirectoryHaveTheDefaultNames)
{
    const lindquaver::ModelFiles defaults;
    EXPECT_EQ(defaults.tracker, "./lib/face2.tracker.data");
    EXPECT_EQ(defaults.connectivity, "./lib/face.con.data");
    EXPECT_EQ(defaults.triangulation, "./lib/face.tri.data");
    // With or without the closing slash the paths must be the same, with one separator and not
    // two.
    for (const std::string dir : {"/opt/models", "/opt/models/"}) {
        const lindquaver::ModelFiles files = lindquaver::ModelFiles::inDirectory(dir);
        EXPECT_EQ(files.tracker, "/opt/models/face2.tracker.data");
        EXPECT_EQ(files.connectivity, "/opt/models/face.con.data");
        EXPECT_EQ(files.triangulation, "/opt/models/face.tri.data");
    }
    EXPECT_STREQ(lindquaver::version(), "1.0.0");
}

TEST(PublicTracker, FilesThatCannotBeUsedLeaveNoModel)
{
    const SyntheticModelFiles good = writeFiles();
    const std::string dir = std::filesystem::path(good.model).parent_path().string();
    // Both files are well formed, with a count that matches their entries, so they get past the
    // parser. What must stop them is the check of the indices against the model's six landmarks, 0
    // to 5.
    writeFile(dir + "/far.tri", "n_tri: 1 { 0 1 100000 }");
    writeFile(dir + "/negative.con", "n_connections: 1 { -1 2 }");
    struct Case {
        const char* name;
        // A plain function pointer: the lambdas can't capture anything, so the directory comes in
        // as an argument.
        void (*spoil)(lindquaver::ModelFiles&, const std::string& dir);
        std::string message; // the end of the error line
    };
    const Case cases[] = {
        {"missing tracker model", [](lindquaver::ModelFiles& f, const std::string& d) { f.tracker = d + "/none"; },
         "for reading"},
        {"triangle beyond the landmarks",
         [](lindquaver::ModelFiles& f, const std::string& d) { f.triangulation = d + "/far.tri"; },
         "is not in 0..5"},
        {"negative connection",
         [](lindquaver::ModelFiles& f, const std::string& d) { f.connectivity = d + "/negative.con"; },
         "is not in 0..5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case loads a good model first. The checks after the failure then show that the old
        // model was dropped, which an object that had never held one could not show.
        lindquaver::Tracker tracker;
        ASSERT_TRUE(tracker.load(filesOf(good))) << "a loaded model is replaced by nothing on failure";
        lindquaver::ModelFiles files = filesOf(good);
        c.spoil(files, dir);
        std::string error;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(tracker.load(files, &error));
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, error + "\n") << "the reader's line, printed and handed over";
        EXPECT_EQ(error.find('\n'), std::string::npos);
        // The start of the line varies with the path, so only its end is compared. The sizes are
        // unsigned, so the line must be at least as long as the message: for a line of 40
        // characters and "is not in 0..5" with 14, the comparison starts at 26.
        EXPECT_GE(error.size(), c.message.size());
        EXPECT_EQ(error.compare(error.size() - c.message.size(), c.message.size(), c.message), 0) << error;
        EXPECT_FALSE(tracker.loaded());
        EXPECT_EQ(tracker.landmarkCount(), 0);
        EXPECT_TRUE(tracker.shape().empty());
        EXPECT_THROW(tracker.track(faceFrame()), std::logic_error);
        EXPECT_TRUE(tracker.load(filesOf(good))) << "and it loads again";
    }
}

TEST(PublicTracker, FramesFollowTheFramePolicyWithResultsInTheCallersTerms)
{
    const SyntheticModelFiles files = writeFiles();
    lindquaver::Tracker tracker;
    ASSERT_TRUE(tracker.load(filesOf(files)));
    EXPECT_EQ(tracker.landmarkCount(), 6);
    EXPECT_EQ(tracker.connectivity().size(), syntheticConnections(6).size());
    EXPECT_EQ(tracker.triangulation().size(), syntheticTriangles(6).size());
    EXPECT_EQ(tracker.latest().frameNumber, -1);
    EXPECT_EQ(tracker.latest().landmarks.size(), 6u);
    EXPECT_TRUE(isZero(tracker.latest().pose));

    // The reference reads the same model file and runs in step with the public tracker. Both carry
    // state from frame to frame, so every frame and every detection request must go to both, or
    // the exact comparisons below no longer hold.
    FrameTracker reference(files.model);
    struct Step {
        const char* name;
        bool face;
        bool detectBefore; // without a detection a blank frame would be fitted where the face was
        bool tracked;
    };
    // The rows form one sequence and their order matters: each starts from the state the row
    // before it left.
    const Step steps[] = {
        {"no face yet: pose stays zero", false, false, false},
        {"face", true, false, true},
        {"face continued", true, false, true},
        {"face lost: the pose of the last tracked frame stays", false, true, false},
        {"face back", true, false, true},
    };
    long long number = 0;
    // Holds the default pose until a row is tracked, which is what the first blank frame is
    // compared with. The later blank frame is compared with the pose of the row before it.
    lindquaver::HeadPose lastPose;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const cv::Mat frame = s.face ? faceFrame() : blankFrame();
        if (s.detectBefore) {
            reference.requestDetection();
            tracker.requestDetection();
        }
        const FrameResult expected = reference.track(frame);
        // Checks the reference against the table first, so a scenario that does not play out as
        // named stops here and is not blamed on the public class.
        ASSERT_EQ(expected.tracked, s.tracked);
        const lindquaver::TrackedFrame& result = tracker.track(frame);
        // The result is the tracker's own object, not a fresh one per call. That is why the pose
        // is copied into lastPose and not kept by reference.
        EXPECT_EQ(&result, &tracker.latest());
        // Untracked frames are counted as well, so the five rows get the numbers 0 to 4.
        EXPECT_EQ(result.frameNumber, number++);
        EXPECT_EQ(result.tracked, s.tracked);
        ASSERT_EQ(result.landmarks.size(), 6u);
        const cv::Mat& shape = reference.shape();
        for (int i = 0; i < 6; ++i) {
            // The shape holds all x values first and then all y values: with six landmarks,
            // landmark 2 has its x at 2 and its y at 8.
            EXPECT_EQ(result.landmarks[i].x, shape.at<double>(i));
            EXPECT_EQ(result.landmarks[i].y, shape.at<double>(6 + i));
        }
        EXPECT_EQ(cv::norm(tracker.shape(), shape, cv::NORM_INF), 0.0);
        if (s.tracked) {
            expectPoseOf(reference.globalParameters(), result.pose);
            EXPECT_GT(result.pose.scale, 0.0);
            lastPose = result.pose;
            EXPECT_EQ(tracker.visibility().rows, 6);
        } else {
            EXPECT_DOUBLE_EQ(result.pose.rollDegrees, lastPose.rollDegrees);
            EXPECT_DOUBLE_EQ(result.pose.x, lastPose.x);
            EXPECT_DOUBLE_EQ(result.pose.scale, lastPose.scale);
        }
    }

    // Restarting clears the number, the flag and the pose but keeps the model: the next frame is
    // tracked without another load and is number 0 again.
    tracker.restart();
    EXPECT_EQ(tracker.latest().frameNumber, -1);
    EXPECT_FALSE(tracker.latest().tracked);
    EXPECT_TRUE(isZero(tracker.latest().pose));
    EXPECT_EQ(tracker.track(faceFrame()).frameNumber, 0);
}

TEST(PublicTracker, TakesGreyColourAndColourWithAlphaAlike)
{
    const SyntheticModelFiles files = writeFiles();
    const cv::Mat grey = faceFrame();
    cv::Mat bgr, bgra;
    // The conversion copies the grey value into each colour channel, so all three frames show the
    // same picture and the landmarks can be compared exactly.
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    cv::cvtColor(grey, bgra, cv::COLOR_GRAY2BGRA);
    std::vector<std::vector<cv::Point2d>> results;
    for (const cv::Mat& frame : {grey, bgr, bgra}) {
        lindquaver::Tracker tracker;
        ASSERT_TRUE(tracker.load(filesOf(files)));
        ASSERT_TRUE(tracker.track(frame).tracked);
        results.push_back(tracker.latest().landmarks);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);

    lindquaver::Tracker tracker;
    ASSERT_TRUE(tracker.load(filesOf(files)));
    // An empty Mat reports type 0, the same as CV_8UC1, so the type alone does not tell it from a
    // valid grey frame.
    const cv::Mat refused[] = {cv::Mat(), cv::Mat(kFrameSize, CV_16UC1, cv::Scalar(0)),
                               cv::Mat(kFrameSize, CV_8UC2, cv::Scalar(0)),
                               cv::Mat(kFrameSize, CV_32FC3, cv::Scalar(0))};
    for (const cv::Mat& frame : refused) {
        SCOPED_TRACE(frame.type());
        EXPECT_THROW(tracker.track(frame), std::invalid_argument);
    }
    EXPECT_EQ(tracker.latest().frameNumber, -1) << "a refused frame is not counted";
}

TEST(PublicTracker, SettingsTakeEffectFromTheNextFrame)
{
    SyntheticTrackerOptions rejecting;
    rejecting.checkerBias = -1.0;
    const SyntheticModelFiles files = writeFiles(rejecting);
    lindquaver::Tracker tracker;
    ASSERT_TRUE(tracker.load(filesOf(files)));
    EXPECT_TRUE(tracker.track(faceFrame()).tracked) << "unchecked, the fit is taken";
    lindquaver::TrackerSettings settings;
    settings.checkFailure = true;
    settings.framesPerDetection = 3;
    tracker.setSettings(settings);
    EXPECT_TRUE(tracker.settings().checkFailure);
    EXPECT_EQ(tracker.settings().framesPerDetection, 3);
    EXPECT_FALSE(tracker.track(faceFrame()).tracked) << "the checker rejects every fit";
    ASSERT_TRUE(tracker.load(filesOf(files)));
    EXPECT_TRUE(tracker.settings().checkFailure) << "the settings outlive a new model";
}

// The checker's score of the latest fit, as the frame policy's tracker holds
// it: a checked frame's score (rejected ones too), NaN for a frame that was
// not scored and before the first frame of a sequence.
TEST(PublicTracker, CheckScoreIsTheLatestFramesScoreOrNaN)
{
    // The bias decides the sign of the score, so the loop covers both accepted and rejected fits.
    for (const double bias : {1.0, -1.0}) {
        SCOPED_TRACE(bias);
        SyntheticTrackerOptions options;
        options.checkerBias = bias;
        const SyntheticModelFiles files = writeFiles(options);
        lindquaver::Tracker tracker;
        ASSERT_TRUE(tracker.load(filesOf(files)));
        EXPECT_TRUE(std::isnan(tracker.checkScore())) << "before the first frame";
        FrameTracker reference(files.model);
        TrackingSettings checking = reference.settings();
        checking.checkFailure = true;
        reference.setSettings(checking);
        lindquaver::TrackerSettings settings;
        settings.checkFailure = true;
        tracker.setSettings(settings);
        for (int frame = 0; frame < 3; ++frame) {
            const bool tracked = reference.track(faceFrame()).tracked;
            EXPECT_EQ(tracker.track(faceFrame()).tracked, tracked);
            const double score = reference.tracker().checkScore;
            // NaN is not equal to itself, so the score must be finite before the equality below
            // can mean anything.
            ASSERT_TRUE(std::isfinite(score));
            EXPECT_EQ(tracker.checkScore(), score);
            EXPECT_EQ(score > 0.0, bias > 0.0);
        }
        tracker.restart();
        EXPECT_TRUE(std::isnan(tracker.checkScore())) << "a new sequence";
    }

    const SyntheticModelFiles files = writeFiles();
    lindquaver::Tracker unchecked;
    ASSERT_TRUE(unchecked.load(filesOf(files)));
    ASSERT_TRUE(unchecked.track(faceFrame()).tracked);
    ASSERT_TRUE(unchecked.track(faceFrame()).tracked);
    EXPECT_TRUE(std::isnan(unchecked.checkScore())) << "a continued frame without the check";
}

// A validation photo of the shared data, its eye line levelled with the
// annotation and turned in the picture: the roll follows the turn.
TEST(PublicTracker, RollFollowsAFaceTurnedInThePicture)
{
    const std::string face = std::string(LQ_DATA_DIR) + "/faces/helen-train/11564757_1";
    const cv::Mat photo = cv::imread(face + ".jpg");
    std::ifstream points(face + ".pts");
    if (photo.empty() || !points)
        GTEST_SKIP() << "the shared photo " << face << ".jpg is not there";
    std::string line;
    for (int i = 0; i < 3; ++i)
        std::getline(points, line); // version, n_points, {
    std::vector<double> xy;
    double value = 0.0;
    // Reading stops at the closing brace, which is not a number. Point i lies at 2 * i and 2 * i +
    // 1, so points 36 and 45 start at 72 and 90.
    while (points >> value)
        xy.push_back(value);
    ASSERT_GE(xy.size(), 2u * 68);
    const cv::Point2d outerRight(xy[2 * 36], xy[2 * 36 + 1]), outerLeft(xy[2 * 45], xy[2 * 45 + 1]);
    // Image y grows downwards, so a positive angle means that the line falls to the right: 100
    // across and 10 down give about 5.7 degrees.
    const double eyeLine = std::atan2(outerLeft.y - outerRight.y, outerLeft.x - outerRight.x) * 180.0 / kPi;

    // The border gives the picture room to turn without losing its corners near the face. It moves
    // every point by pad, which the centre below has to add: eyes at x 100 and 200 with a pad of
    // 200 give 350.
    const int pad = photo.cols / 2;
    cv::Mat padded;
    cv::copyMakeBorder(photo, padded, pad, pad, pad, pad, cv::BORDER_CONSTANT, cv::Scalar::all(128));
    const cv::Point2f centre(static_cast<float>(pad + (outerRight.x + outerLeft.x) / 2),
                             static_cast<float>(pad + (outerRight.y + outerLeft.y) / 2));
    lindquaver::Tracker tracker;
    ASSERT_TRUE(tracker.load(lindquaver::ModelFiles::inDirectory(std::string(LQ_SOURCE_DIR) + "/lib")));
    // OpenCV turns counter-clockwise for a positive angle; the roll is
    // positive for a head that leans clockwise.
    for (double turn : {0.0, 15.0, -15.0}) {
        SCOPED_TRACE(turn);
        cv::Mat turned;
        cv::warpAffine(padded, turned, cv::getRotationMatrix2D(centre, turn + eyeLine, 1.0), padded.size(),
                       cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(128));
        // Without this the fit would carry on from the previous turn, up to 30 degrees away.
        tracker.restart();
        bool tracked = false;
        for (int frame = 0; frame < 3; ++frame) // a still face: three frames, as a camera would give
            tracked = tracker.track(turned).tracked;
        ASSERT_TRUE(tracked);
        // With an eye line of 5 degrees and a turn of 15 the picture is rotated by 20: 5 level the
        // eyes and 15 lean the head counter-clockwise. The roll must then lie within 4 degrees of
        // -15.
        EXPECT_NEAR(tracker.latest().pose.rollDegrees, -turn, 4.0);
    }
}
