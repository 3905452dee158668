/*
 * Runs the whole frame loop in-process on made-up frames and scripted key codes, and compares what
 * it showed, printed and returned with the expected values. A test passes command-line arguments
 * and recording hooks to runWith(); the hooks feed the frames and keys in and note pictures, key
 * waits, opened devices and redetections in a LoopRecord, which the test then reads. Pictures are
 * compared pixel by pixel with expectedPicture(). SharedState outlives a run, so the fixture
 * clears a pending redetect request before each test.
 */
#include "LoopFakes.h"
#include "RunLoop.h"
#include "SharedState.h"
#include "SyntheticTracker.h"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

constexpr int esc = 27;
constexpr int keyD = 'd';

// Large enough that the red mark of a lost frame (150 x 50) leaves most of
// the picture to compare.
std::vector<cv::Mat> patternFrames(int count, int width = 192, int height = 144)
{
    // The index goes into the pattern, which lets a test tell from a shown picture which frame it
    // came from.
    std::vector<cv::Mat> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(patternFrame(width, height, i));
    return frames;
}

// Writes frames as a lossless image sequence; returns the name pattern.
std::string writeSequence(const std::string& dirName, const std::vector<cv::Mat>& frames)
{
    const std::string dir = scratchDirectory(dirName);
    for (size_t i = 0; i < frames.size(); ++i) {
        char name[32];
        // Numbering starts at 000, and the format is the same as in the returned pattern, where
        // the %03d stays unexpanded for the video reader to fill in.
        std::snprintf(name, sizeof name, "/f%03d.png", static_cast<int>(i));
        EXPECT_TRUE(cv::imwrite(dir + name, frames[i]));
    }
    return dir + "/f%03d.png";
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class RunLoopTest : public testing::Test {
protected:
    // A request left by an earlier test would otherwise still be pending when a test calls
    // consumeRedetect() itself or counts redetections.
    void SetUp() override { SharedState::consumeRedetect(); }
    LoopRecord record;
};

} // namespace

TEST_F(RunLoopTest, ResultCodesOfStartUp)
{
    // One start-up attempt: its arguments, the frames the fake camera has, the result code, and
    // whether the run got as far as opening the camera.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int cameraFrames; // 0: the device does not open
        int expected;
        bool deviceTouched;
    };
    // The parent directory "missing" is not created, so opening the file for writing fails.
    const std::string unwritable = scratchDirectory("unwritable") + "/missing/out.csv";
    // The last column pins the order of the checks. Bad option values are refused before the
    // camera is opened, whereas scale 0.001 is refused after it: 192 x 144 pixels would shrink to
    // 0.19 x 0.14. The video case must not touch the camera either.
    const Case cases[] = {
        {"usage text", {"--help"}, 2, runBadArguments, false},
        {"scale 0", {"-s", "0"}, 2, runBadArguments, false},
        {"scale not a number", {"-s", "abc"}, 2, runBadArguments, false},
        {"negative scale", {"-s", "-0.5"}, 2, runBadArguments, false},
        {"negative camera", {"-n", "-1"}, 2, runBadArguments, false},
        // Created only once everything else is set up.
        {"landmarks file cannot be created", {"--landmarks", unwritable}, 2, runBadArguments, true},
        {"scale leaving no pixel", {"-s", "0.001"}, 2, runBadArguments, true},
        {"no such camera", {"-n", "9", "--nodisplay"}, 0, runNoCamera, true},
        {"no such video", {"--video", "/no/such/clip.avi"}, 2, runNoCamera, false},
        {"ESC", {}, 2, runEnded, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case, since the check on opened devices would otherwise see
        // those of earlier cases.
        LoopRecord caseRecord;
        testing::internal::CaptureStdout();
        const int result = runWith(c.args, recordingHooks(caseRecord, patternFrames(c.cameraFrames), {}));
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.expected, result) << printed;
        EXPECT_EQ(c.deviceTouched, !caseRecord.openedDevices.empty());
        // Both sides are truth values: the hot keys must be printed by a run that reaches its
        // loop, and must be absent when start-up fails.
        EXPECT_EQ(c.expected == runEnded, printed.find("Hot keys: ") != std::string::npos) << printed;
    }
}

TEST_F(RunLoopTest, StartUpPrintsDevicesThenHotKeys)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(runEnded, runWith({"-n", "3"}, recordingHooks(record, patternFrames(1), {esc})));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::vector<int>{3}, record.openedDevices);
    // find() gives offsets into the same text, so comparing them below checks the order of the two
    // messages.
    const size_t devices = printed.find("capture device");
    const size_t hotKeys = printed.find("Hot keys: \n\t ESC - quit\n\t d   - Redetect\nStarting \n");
    ASSERT_NE(std::string::npos, devices) << printed;
    ASSERT_NE(std::string::npos, hotKeys) << printed;
    EXPECT_LT(devices, hotKeys);
}

TEST_F(RunLoopTest, ShowsMirroredFramesWithRateText)
{
    const auto frames = patternFrames(10);
    // Nine keys of -1 (no key) are scripted for ten frames, so the run ends at the tenth, the
    // first one whose rate text may differ.
    ASSERT_EQ(runEnded, runWith({}, recordingHooks(record, frames, std::vector<int>(9, -1))));
    ASSERT_EQ(10u, record.shown.size()) << "ESC ends the loop after the frame it came in";
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0.0, maxDifference(expectedPicture(frames[i], true, frames[i].size(), "0 frames/sec"), record.shown[i]));
    }
    // The measured rate depends on the machine, so the test can say just that the text is no
    // longer the zero one.
    EXPECT_NE(0.0, maxDifference(expectedPicture(frames[9], true, frames[9].size(), "0 frames/sec"), record.shown[9]))
        << "the tenth frame carries the first measured rate";
    // With a camera the key wait is a fixed 10 ms, once per shown frame.
    EXPECT_EQ(std::vector<int>(10, 10), record.keyDelays);
}

TEST_F(RunLoopTest, EscAsFirstKeyEndsAfterOneFrame)
{
    EXPECT_EQ(runEnded, runWith({}, recordingHooks(record, patternFrames(5), {esc})));
    EXPECT_EQ(1u, record.shown.size());
}

TEST_F(RunLoopTest, OnlyTheWholeKeyCodeOfEscEnds)
{
    // 0x1001b carries ESC in its low byte only; 0x10064 carries 'd' in its low byte.
    EXPECT_EQ(runEnded, runWith({}, recordingHooks(record, patternFrames(5), {0x1001b, 0x10064, esc})));
    // The first code would have ended the run after one frame if ESC were matched by its low byte.
    // The letter d is matched that way, hence the one redetection.
    EXPECT_EQ(3u, record.shown.size());
    EXPECT_EQ(1, record.redetections);
}

TEST_F(RunLoopTest, HalfScaleHalvesTheFrames)
{
    const auto frames = patternFrames(2, 640, 480);
    ASSERT_EQ(runEnded, runWith({"-s", "0.5"}, recordingHooks(record, frames, {-1, esc})));
    ASSERT_EQ(2u, record.shown.size());
    EXPECT_EQ(cv::Size(320, 240), record.shown[0].size());
    // The expected picture is built at 320 x 240 with the text drawn at that size, so scaling
    // after drawing the text would fail here.
    EXPECT_EQ(0.0, maxDifference(expectedPicture(frames[1], true, {320, 240}, "0 frames/sec"), record.shown[1]));
}

TEST_F(RunLoopTest, CameraThatStopsDeliveringRepeatsTheLastPicture)
{
    const auto frames = patternFrames(2);
    // Two frames for five key waits: waits three to five happen with no new frame to show.
    ASSERT_EQ(runEnded, runWith({}, recordingHooks(record, frames, {-1, -1, -1, -1, esc})));
    ASSERT_EQ(5u, record.shown.size());
    const cv::Mat last = expectedPicture(frames[1], true, frames[1].size(), "0 frames/sec");
    // Starts at 1 because picture 0 shows the first frame. Fewer than ten pictures are shown, so
    // the rate text stays at zero.
    for (size_t i = 1; i < record.shown.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0.0, maxDifference(last, record.shown[i]));
    }
}

TEST_F(RunLoopTest, VideoIsShownAsRecordedAndEndsWithTheFile)
{
    const auto frames = patternFrames(4, 80, 60);
    const std::string clip = writeSequence("video-shown", frames);
    // Ten keys without ESC for four frames: the run has to end because the file does.
    ASSERT_EQ(runEnded, runWith({"--video", clip}, recordingHooks(record, {}, std::vector<int>(10, -1))));
    ASSERT_EQ(4u, record.shown.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        // The second argument is false here: a video is not mirrored, unlike camera frames.
        EXPECT_EQ(0.0, maxDifference(expectedPicture(frames[i], false, frames[i].size(), "0 frames/sec"), record.shown[i]));
    }
    EXPECT_TRUE(record.openedDevices.empty()) << "no camera is set up for a video";
    // Shown at the recording's rate (an image sequence plays at 25 frames a
    // second): the first wait lasts until the second frame is due, 40 ms
    // after the first was shown. The fake wait returns at once, so the
    // later ones wait for frames further ahead.
    ASSERT_EQ(4u, record.keyDelays.size());
    // The time already spent on the first frame is taken off its 40 ms, and the lower bound leaves
    // 10 ms for that.
    EXPECT_GE(record.keyDelays[0], 30);
    EXPECT_LE(record.keyDelays[0], 40);
    for (size_t i = 1; i < record.keyDelays.size(); ++i)
        EXPECT_GT(record.keyDelays[i], record.keyDelays[i - 1]);
}

TEST_F(RunLoopTest, VideoWithoutDisplayRunsWithoutKeyWait)
{
    const std::string clip = writeSequence("video-nodisplay", patternFrames(3));
    ASSERT_EQ(runEnded, runWith({"--video", clip, "--nodisplay"}, recordingHooks(record, {}, std::vector<int>(10, -1))));
    EXPECT_TRUE(record.shown.empty());
    // With no window and no camera to pace, a wait of 0 is recorded for each of the three frames.
    EXPECT_EQ(std::vector<int>(3, 0), record.keyDelays);
}

TEST_F(RunLoopTest, CameraWithoutDisplayIsStillPacedAndTakesRedetectRequests)
{
    // The callback gets the index of the wait. The request is made in the first one, while the run
    // is active, so it counts, unlike one made before the start.
    ASSERT_EQ(runEnded, runWith({"--nodisplay"}, recordingHooks(record, patternFrames(3), {-1, -1, esc}, [](int wait) {
                                    if (wait == 0)
                                        SharedState::requestRedetect();
                                })));
    EXPECT_TRUE(record.shown.empty());
    EXPECT_EQ(std::vector<int>(3, 10), record.keyDelays);
    EXPECT_EQ(1, record.redetections);
}

TEST_F(RunLoopTest, RedetectRequestWithoutARunIsDropped)
{
    SharedState::requestRedetect();
    // Three frames give the loop time to act on the old request if it had survived the start.
    ASSERT_EQ(runEnded, runWith({}, recordingHooks(record, patternFrames(3), {-1, -1, esc})));
    EXPECT_EQ(0, record.redetections) << "made while no run was active, so not remembered";
}

TEST_F(RunLoopTest, RunsLeaveTheirOptionsForTheHostsOwnFrames)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(runEnded, runWith({"-d", "4", "--check"}, recordingHooks(record, patternFrames(1), {esc})));
    // A copy taken after the run has ended; it must still show -d 4 and --check.
    RunOptions remembered = SharedState::lastRunOptions();
    EXPECT_EQ(remembered.framesPerDetection, 4);
    EXPECT_TRUE(remembered.checkFailure);
    EXPECT_EQ(remembered.modelPath, blindModelFiles().model);
    // A run that stops at its options leaves the last good ones.
    EXPECT_EQ(runBadArguments, runWith({"-s", "0"}, recordingHooks(record, patternFrames(1), {esc})));
    EXPECT_EQ(runBadArguments, runWith({"--help"}, recordingHooks(record, patternFrames(1), {esc})));
    testing::internal::GetCapturedStdout();
    // Read again after two runs that stopped at their options: -s 0 and the help text must not
    // have replaced the values.
    remembered = SharedState::lastRunOptions();
    EXPECT_EQ(remembered.framesPerDetection, 4);
    EXPECT_TRUE(remembered.checkFailure);
}

TEST_F(RunLoopTest, RedetectFlagIsConsumedOncePerFrame)
{
    // A request left from before the run is dropped; one made in frame 0 and
    // a key d in the same frame: two requests reach the stage before frame 1.
    SharedState::requestRedetect();
    const auto hooks = recordingHooks(record, patternFrames(4), {keyD, -1, -1, esc}, [](int wait) {
        if (wait == 0)
            SharedState::requestRedetect();
    });
    ASSERT_EQ(runEnded, runWith({}, hooks));
    // Entries are the redetections counted up to each wait: none at the first, two from the second
    // on. A request that was not cleared when taken would make the count go on rising.
    EXPECT_EQ((std::vector<int>{0, 2, 2, 2}), record.redetectionsAtWait);
    EXPECT_EQ(2, record.redetections);
    // Nothing may be left over for the next run.
    EXPECT_FALSE(SharedState::consumeRedetect());
}

TEST_F(RunLoopTest, LandmarksFileListsLostFramesWhenNoFaceIsFound)
{
    const std::string path = scratchDirectory("loop-landmarks") + "/landmarks.csv";
    ASSERT_EQ(runEnded, runWith({"--landmarks", path, "--nodisplay"}, recordingHooks(record, patternFrames(3), {-1, -1, esc})));
    // The header names six landmarks. A lost frame has its number, counted from 0, and no
    // coordinates, and frames are listed even though nothing is displayed.
    EXPECT_EQ("frame,status,x0,y0,x1,y1,x2,y2,x3,y3,x4,y4,x5,y5\n0,lost\n1,lost\n2,lost\n", readFile(path));
}
