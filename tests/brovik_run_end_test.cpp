// Real brovik processes: how a run ends and what it leaves behind. SIGINT
// and SIGTERM end it cleanly with complete landmark lines; a landmarks file
// that cannot be written fails the run; a landmarks path that names one of
// the inputs is refused before anything is written; a run that fails at
// set-up leaves an existing landmarks file as it was; the line before the
// result text says what went wrong; a damaged copy of a shared video is read
// on past the frames that do not decode, with the loss said; and a stream
// whose other side is silent (a named pipe without a writer, a local server
// that accepts and never answers) does not hold a signal's end of the run;
// a picture too large is refused from the size its header declares.
#include "LoopFakes.h"
#include "Processes.h"
#include "SilentServer.h"
#include "SyntheticTracker.h"
#include "TestClips.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Long enough to be cut short: the signal test needs the run to stop before the clip's end, and
// the size-limit test needs output past 20000 bytes. Even with every frame lost, 4000 lines
// "N,lost" come to 38890 bytes.
constexpr int kLongClipFrames = 4000;

// Each test starts with fresh paths from SetUp, builds a command line with brovik() and runs it as
// a separate process, so the checks rest on exit codes, output text and the files left in dir. The
// long clip is made on demand, as only some tests need it.
class BrovikRunEnd : public testing::Test {
protected:
    // Each test has a directory of its own: ctest runs them side by side.
    void SetUp() override
    {
        dir = scratchDirectory(std::string("brovik-run-end-") +
                               testing::UnitTest::GetInstance()->current_test_info()->name());
        models = writeSyntheticModelFiles(dir + "/models");
        // A fatal failure here keeps the test body from running. The 320x240 size matters
        // elsewhere: the scaling cases work out their expected messages from it.
        ASSERT_TRUE(writeTestClip(shortClip(), 20, 320, 240));
    }
    // A clip of synthetic faces that the synthetic model tracks, written at
    // the first call.
    std::string longClip()
    {
        const std::string path = dir + "/face.avi";
        // A test that runs brovik several times calls this each time; the check lets later runs
        // reuse the clip.
        if (!fs::exists(path)) {
            // EXPECT, not ASSERT: the fatal form returns without a value and does not compile in a
            // function that returns a string.
            EXPECT_TRUE(writeSyntheticFaceClip(path, kLongClipFrames, 160, 120));
        }
        return path;
    }
    // Only the path; SetUp has already written the clip.
    std::string shortClip() const { return dir + "/short.avi"; }

    // brovik with the given arguments and then the synthetic model files
    // (options count at their first occurrence, so an -m in args wins).
    std::vector<std::string> brovik(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = {LQ_BROVIK};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::vector<std::string> modelArgs = models.args();
        argv.insert(argv.end(), modelArgs.begin(), modelArgs.end());
        return argv;
    }

    std::string dir;
    SyntheticModelFiles models;
};

// Commas plus one, so "0,lost" has 2 fields and an empty line has 1. Nothing is unquoted or
// parsed.
int fieldCount(const std::string& line)
{
    return static_cast<int>(std::count(line.begin(), line.end(), ',')) + 1;
}

// Every line of a landmarks file is whole: the header with 2 + 2n fields,
// then frames 0, 1, 2, ... each "INDEX,lost" or "INDEX,tracked" and 2n
// coordinates. Returns the number of frame lines (-1 when malformed).
int checkedFrameLines(const std::string& path)
{
    bool complete = false;
    const std::vector<std::string> lines = fileLines(path, &complete);
    // Non-fatal, so that the line checks below still run and can name the broken line as well.
    EXPECT_TRUE(complete) << path << " ends in the middle of a line";
    // rfind with position 0 is a prefix test. The emptiness test must come first, since lines[0]
    // needs a line to exist.
    if (lines.empty() || lines[0].rfind("frame,status", 0) != 0) {
        ADD_FAILURE() << path << " has no header";
        return -1;
    }
    const int fields = fieldCount(lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string index = std::to_string(i - 1) + ",";
        const std::string& line = lines[i];
        const bool lost = line == index + "lost";
        // The field count is compared with the header's, which catches a line cut between
        // coordinates; the coordinates themselves are not read as numbers.
        const bool tracked = line.rfind(index + "tracked,", 0) == 0 && fieldCount(line) == fields;
        if (!lost && !tracked) {
            ADD_FAILURE() << "line " << i << " of " << path << " is not a whole frame line: " << line;
            return -1;
        }
    }
    // The header is not counted: a file with the header alone gives 0, distinct from the -1 of a
    // malformed one.
    return static_cast<int>(lines.size()) - 1;
}

// The last two lines of a standard output.
std::vector<std::string> lastLines(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    // With two lines or fewer all are kept, so the result can be shorter than two, and empty for
    // empty output.
    if (lines.size() > 2)
        lines.erase(lines.begin(), lines.end() - 2);
    return lines;
}

} // namespace

TEST_F(BrovikRunEnd, SignalEndsTheRunCleanlyWithTheInterruptedCode)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        const std::string csv = dir + "/interrupted.csv";
        fs::remove(csv);
        ChildProcess run(brovik({"--video", longClip(), "--nodisplay", "--landmarks", csv}));
        // More than 100 frame lines after the header: a signal that ends the
        // run at once still leaves more than 100 frames.
        ASSERT_TRUE(run.waitFor([&] { return fileLines(csv).size() > 101; }, 30000)) << run.output();
        run.sendSignal(signal);
        const ProcessOutcome outcome = run.wait(10000);
        EXPECT_EQ(outcome.signal, 0) << "brovik died of the signal\n" << outcome.output;
        EXPECT_EQ(outcome.exitCode, 7) << outcome.output;
        EXPECT_EQ(lastLines(outcome.standardOutput).back(), "Tracker interrupted.") << outcome.output;
        const int frames = checkedFrameLines(csv);
        EXPECT_GT(frames, 100);
        EXPECT_LT(frames, kLongClipFrames) << "the run ended before the clip did";
        EXPECT_NE(fileText(csv).find(",tracked,"), std::string::npos) << "the lines carry coordinates";
    }
}

TEST_F(BrovikRunEnd, LandmarksFileThatCannotBeWrittenFailsTheRun)
{
    // A disk that is full from the start: the header cannot be written.
    ProcessOutcome outcome = runProcess(brovik({"--video", longClip(), "--nodisplay", "--landmarks", "/dev/full"}));
    EXPECT_EQ(outcome.exitCode, 6) << outcome.output;
    // One search string spans both lines, so the result text must follow the reason directly.
    EXPECT_NE(outcome.output.find("Landmarks file /dev/full could not be written completely: No space left on "
                                  "device.\nLandmarks file could not be written.\n"),
              std::string::npos)
        << outcome.output;

    // A file that can take no more after 20000 bytes: the run stops there.
    const std::string csv = dir + "/limited.csv";
    ProcessSettings limited;
    limited.fileSizeLimit = 20000;
    outcome = runProcess(brovik({"--video", longClip(), "--nodisplay", "--landmarks", csv}), limited);
    EXPECT_EQ(outcome.exitCode, 6) << outcome.output;
    // The system's text for EFBIG, the error of a write beyond the file size limit.
    EXPECT_NE(outcome.output.find("could not be written completely: File too large."), std::string::npos)
        << outcome.output;
    EXPECT_LE(fs::file_size(csv), 20000u);
    // The bound relies on tracked lines being long: bare "N,lost" lines take about 10 bytes, and
    // some 2000 of them would fit into 20000 bytes.
    EXPECT_LT(fileLines(csv).size(), 1000u) << "the run stopped at the failed write, not at the clip's end";
}

TEST_F(BrovikRunEnd, LandmarksPathThatNamesAnInputIsRefused)
{
    const std::string clipLink = dir + "/clip-link.csv";
    const std::string clipHardLink = dir + "/clip-hard.csv";
    fs::remove(clipLink);
    fs::remove(clipHardLink);
    fs::create_symlink(shortClip(), clipLink);
    fs::create_hard_link(shortClip(), clipHardLink);
    const std::string otherSpelling = dir + "/../" + fs::path(dir).filename().string() + "/./short.avi";
    // An image sequence: each frame it names is an input too.
    const std::string seq = dir + "/seq";
    ASSERT_EQ(writeVideoFrames(shortClip(), seq, 20), 20); // 0000.png to 0019.png
    const std::string frameLink = dir + "/frame-link.csv";
    const std::string frameHardLink = dir + "/frame-hard.csv";
    fs::remove(frameLink);
    fs::remove(frameHardLink);
    fs::create_symlink(seq + "/0015.png", frameLink);
    fs::create_hard_link(seq + "/0016.png", frameHardLink);
    struct Case {
        const char* name;
        std::string landmarks;
        std::string input; // the file that must stay as it is
        std::string expected;
        std::string video;
    };
    const std::string clip = shortClip();
    const Case cases[] = {
        {"the video", clip, clip, "is the video (--video " + clip + ")", clip},
        {"a symbolic link to the video", clipLink, clip, "is the video", clip},
        {"a hard link to the video", clipHardLink, clip, "is the video", clip},
        {"another spelling of the video", otherSpelling, clip, "is the video", clip},
        {"the tracker model", models.model, models.model, "is the tracker model (-m " + models.model + ")", clip},
        {"the connectivity file", models.connectivity, models.connectivity, "is the connectivity file", clip},
        {"the triangulation file", models.triangulation, models.triangulation, "is the triangulation file", clip},
        {"a frame of an image sequence", seq + "/0010.png", seq + "/0010.png",
         "is a frame of the video (--video " + seq + "/%04d.png)", seq + "/%04d.png"},
        {"its last frame, spelt otherwise", seq + "/./0019.png", seq + "/0019.png", "is a frame of the video",
         seq + "/%04d.png"},
        {"a symbolic link to a frame", frameLink, seq + "/0015.png", "is a frame of the video", seq + "/%04d.png"},
        {"a hard link to a frame", frameHardLink, seq + "/0016.png", "is a frame of the video", seq + "/%04d.png"},
        {"a frame of a pattern without zeros", seq + "/0012.png", seq + "/0012.png", "is a frame of the video",
         seq + "/00%d.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = fileText(c.input);
        ASSERT_FALSE(before.empty());
        const ProcessOutcome outcome =
            runProcess(brovik({"--video", c.video, "--nodisplay", "--landmarks", c.landmarks}));
        EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
        EXPECT_NE(outcome.output.find("Landmarks file " + c.landmarks + " " + c.expected), std::string::npos)
            << outcome.output;
        EXPECT_EQ(outcome.output.find("ERROR("), std::string::npos) << "no model file was read";
        EXPECT_TRUE(fileText(c.input) == before) << c.input << " was changed";
    }
    // A file beside the frames that the pattern does not name is written.
    for (const std::string& free : {seq + "/0010.csv", seq + "/010.png", seq + "/0020.png"}) {
        SCOPED_TRACE(free);
        fs::remove(free);
        const ProcessOutcome outcome =
            runProcess(brovik({"--video", seq + "/%04d.png", "--nodisplay", "--landmarks", free}));
        EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
        EXPECT_EQ(fileLines(free).size(), 21u) << "the header and the 20 frames";
        fs::remove(free);
    }
}

TEST_F(BrovikRunEnd, RunThatFailsAtSetUpLeavesTheLandmarksFileAlone)
{
    const std::string csv = dir + "/kept.csv";
    const std::string damagedModel = dir + "/damaged.tracker.data";
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // brovik starts.
    std::ofstream(damagedModel) << "0 0 1";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int result;
    };
    // Each case fails at a different point of set-up. The damaged model takes effect because its
    // -m precedes the one that brovik() appends. Scale 100 asks for 32000x24000 frames, far beyond
    // the 16777216 pixels allowed.
    const Case cases[] = {
        {"missing video", {"--video", dir + "/no-such-clip.avi", "--nodisplay"}, 2},
        {"damaged model", {"-m", damagedModel, "--video", shortClip(), "--nodisplay"}, 3},
        {"frames too large", {"-s", "100", "--video", shortClip(), "--nodisplay"}, 1},
        {"no camera", {"-n", "9", "--nodisplay"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten for each case, so that damage done by one run is not blamed on the next.
        std::ofstream(csv) << "frame,status\n0,lost\n";
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--landmarks", csv});
        const ProcessOutcome outcome = runProcess(brovik(args));
        EXPECT_EQ(outcome.exitCode, c.result) << outcome.output;
        // Exact equality rules out truncation, a new header and appended lines alike.
        EXPECT_EQ(fileText(csv), "frame,status\n0,lost\n");
    }
}

TEST_F(BrovikRunEnd, TheLineBeforeTheResultSaysWhatFailed)
{
    const std::string missing = dir + "/no-such-clip.avi";
    const std::string notVideo = dir + "/not-a-video.avi";
    std::ofstream(notVideo) << "this is text";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int result;
        std::string reason; // the line before the result text
    };
    const Case cases[] = {
        {"missing video", {"--video", missing}, 2, "Video " + missing + " could not be opened: no such file."},
        {"video is a directory", {"--video", dir}, 2, "Video " + dir + " could not be opened: it is a directory."},
        {"video is no video", {"--video", notVideo}, 2,
         "Video " + notVideo + " could not be opened: OpenCV reads no video or image sequence from it."},
        {"no such camera", {"-n", "9"}, 2, "Camera 9 could not be set up: there is no /dev/video9."},
        {"camera number beyond int", {"-n", "2147483648"}, 1,
         "Camera number (-n) 2147483648 is out of range (0 to 2147483647)."},
        {"camera number below int", {"-n", "-2147483649"}, 1,
         "Camera number (-n) -2147483649 is out of range (0 to 2147483647)."},
        {"detection interval beyond int", {"-d", "99999999999", "--video", shortClip()}, 1,
         "Frames per detection (-d) 99999999999 is out of range (-2147483648 to 2147483647)."},
        {"scale beyond double", {"-s", "1e999", "--video", shortClip()}, 1, "Image scaling (-s) 1e999 is out of range."},
        {"scale making huge frames", {"-s", "16", "--video", shortClip()}, 1,
         "Image scaling 16 turns the 320x240 frames into 5120x3840 frames, more than the 16777216 pixels "
         "(4096x4096) a frame may have."},
        {"scale making no frame", {"-s", "0.001", "--video", shortClip()}, 1,
         "Image scaling 0.001 turns the 320x240 frames into 0x0, which cannot be processed."},
        // (--nodisplay follows each case's arguments.)
        {"--landmarks without a value", {"--video", shortClip(), "--landmarks"}, 1,
         "Option --landmarks needs a value, not the option --nodisplay."},
        {"--landmarks --pose", {"--video", shortClip(), "--landmarks", "--pose"}, 1,
         "Option --landmarks needs a value, not the option --pose."},
        {"--video without a value", {"--video"}, 1, "Option --video needs a value, not the option --nodisplay."},
    };
    const char* const resultText[] = {"", "Parse error of commands.", "Camera not connected."};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("--nodisplay");
        const ProcessOutcome outcome = runProcess(brovik(args));
        EXPECT_EQ(outcome.exitCode, c.result) << outcome.output;
        EXPECT_EQ(lastLines(outcome.standardOutput), (std::vector<std::string>{c.reason, resultText[c.result]}))
            << outcome.output;
    }
    EXPECT_FALSE(fs::exists("--pose")) << "no file is named after an option";
    // A word that no option takes: one warning line, and the run goes on.
    const ProcessOutcome outcome = runProcess(brovik({"--video", shortClip(), "--nodisplay", "--landmark", "a.csv"}));
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_NE(outcome.errorOutput.find("Argument --landmark is ignored: no option takes it.\n"
                                       "Argument a.csv is ignored: no option takes it.\n"),
              std::string::npos)
        << outcome.output;
}

TEST_F(BrovikRunEnd, DamagedVideoIsReadOnPastItsBadFramesAndTheLossIsSaid)
{
    const std::string original = std::string(LQ_DATA_DIR) + "/video/face-d6.mp4";
    if (!fs::exists(original))
        GTEST_SKIP() << "the shared video " << original << " is not there";
    // The damaged copies live in a temporary folder of their own.
    std::string tmp = (fs::temp_directory_path() / "lq-damaged-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmp.data()), nullptr);
    struct Case {
        const char* name;
        long zeroFrom, zeroBytes;
        int result;
        int minFrames, maxFrames; // frame lines
        long long lastFrame;      // the index of the last line
        std::string said;         // on the error stream
    };
    // face-d6.mp4 has 1008 frames; its index (moov) is at its end.
    const Case cases[] = {
        {"one zeroed 4 KiB block", 600000, 4096, 0, 1005, 1005, 1007,
         "3 frames up to frame 1007 could not be read; the others were tracked."},
        {"a zeroed 100 kB stretch", 900000, 100000, 0, 900, 960, 1008, "frames up to frame 1008 could not be read"},
        {"frames zeroed to the index", 1200000, 730000, 8, 500, 700, -1,
         "could not be read to its end: the reading stopped after frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string damaged = tmp + "/damaged.mp4";
        fs::copy_file(original, damaged, fs::copy_options::overwrite_existing);
        fs::permissions(damaged, fs::perms::owner_write, fs::perm_options::add);
        {
            std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(c.zeroFrom);
            const std::string zeros(static_cast<size_t>(c.zeroBytes), '\0');
            file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
        const std::string csv = tmp + "/damaged.csv";
        const ProcessOutcome outcome = runProcess(brovik({"--video", damaged, "--nodisplay", "--landmarks", csv}));
        EXPECT_EQ(outcome.exitCode, c.result) << outcome.output;
        EXPECT_NE(outcome.errorOutput.find(c.said), std::string::npos) << outcome.errorOutput;
        if (c.result == 8) {
            EXPECT_EQ(lastLines(outcome.standardOutput).back(), "Video could not be read to its end.");
        }
        // Whole lines whose frame numbers rise: those of the video, with gaps
        // where frames could not be read.
        const std::vector<std::string> lines = fileLines(csv);
        ASSERT_GT(lines.size(), 1u);
        const int frames = static_cast<int>(lines.size()) - 1;
        EXPECT_GE(frames, c.minFrames);
        EXPECT_LE(frames, c.maxFrames);
        long long previous = -1;
        for (size_t i = 1; i < lines.size(); ++i) {
            const long long index = std::atoll(lines[i].c_str());
            EXPECT_GT(index, previous) << "line " << i << ": " << lines[i];
            previous = index;
        }
        if (c.lastFrame >= 0) {
            EXPECT_EQ(previous, c.lastFrame);
        }
    }
    fs::remove_all(tmp);
}

TEST_F(BrovikRunEnd, SignalEndsAnOpenThatWaitsForASilentStream)
{
    const std::string pipe = dir + "/silent.pipe";
    fs::remove(pipe);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const SilentServer server;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    for (const std::string& video : {pipe, "http://" + host + "/clip.mp4", "rtsp://" + host + "/camera"}) {
        SCOPED_TRACE(video);
        const int connections = server.connectionsAccepted();
        ChildProcess run(brovik({"--video", video, "--nodisplay"}));
        // Until the open waits: the pipe has a reader (a writer's end then
        // opens; it stays open and silent), the server a new connection.
        int writer = -1;
        ASSERT_TRUE(run.waitFor(
            [&] {
                if (video != pipe)
                    return server.connectionsAccepted() > connections;
                writer = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return writer >= 0;
            },
            30000))
            << run.output();
        const auto asked = std::chrono::steady_clock::now();
        run.sendSignal(SIGTERM);
        const ProcessOutcome outcome = run.wait(10000);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
        std::printf("%s: brovik ended %.0f ms after SIGTERM\n", video.c_str(), ms);
        EXPECT_EQ(outcome.exitCode, 7) << outcome.output;
        EXPECT_EQ(lastLines(outcome.standardOutput),
                  (std::vector<std::string>{"Video " + video + " could not be opened: the run was stopped while it "
                                            "waited for it.",
                                            "Tracker interrupted."}))
            << outcome.output;
        EXPECT_LT(ms, 500.0) << "the open was not left at the signal";
        if (writer >= 0)
            close(writer);
    }
    EXPECT_GE(server.connectionsAccepted(), 2) << "the addresses reached the server";
}

TEST_F(BrovikRunEnd, NamedPipeGivesTheFramesOfTheFileWrittenIntoIt)
{
    const std::string pipe = dir + "/clip.pipe";
    fs::remove(pipe);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string fromFile = dir + "/from-file.csv";
    const std::string fromPipe = dir + "/from-pipe.csv";
    ASSERT_EQ(runProcess(brovik({"--video", longClip(), "--nodisplay", "--landmarks", fromFile})).exitCode, 0);
    // The writer comes after the run has started to wait for it, and goes
    // once it has written the whole clip.
    ChildProcess run(brovik({"--video", pipe, "--nodisplay", "--landmarks", fromPipe}));
    ASSERT_FALSE(run.waitFor([&] { return !run.running(); }, 500)) << run.output();
    const ProcessOutcome writer = runProcess({"/bin/sh", "-c", "cat \"$0\" > \"$1\"", longClip(), pipe});
    EXPECT_EQ(writer.exitCode, 0) << writer.output;
    const ProcessOutcome outcome = run.wait(60000);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_EQ(checkedFrameLines(fromPipe), kLongClipFrames);
    EXPECT_TRUE(fileText(fromPipe) == fileText(fromFile)) << "the same landmarks as from the file itself";
}

TEST_F(BrovikRunEnd, PictureTooLargeIsRefusedFromTheSizeItsHeaderDeclares)
{
    // Headers alone, without the picture data behind them: what is refused
    // here was never decoded (decoding would fail: "it has no frame that
    // OpenCV can decode", result 2).
    auto bytes = [](std::initializer_list<int> list) {
        std::string text;
        for (const int b : list)
            text += static_cast<char>(b);
        return text;
    };
    const std::string png = bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                   0, 0, 0x3E, 0x80, 0, 0, 0x3E, 0x80, 8, 0, 0, 0, 0}); // 16000 x 16000
    const std::string jpeg = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xC0, 0, 11, 8, 0x13, 0x88, 0x13,
                                    0x88, 1, 1, 0x11, 0}); // an APP0 segment, then SOF0 of 5000 x 5000
    const std::string bmp = "BM" + std::string(16, '\0') + bytes({0x88, 0x13, 0, 0, 0x78, 0xEC, 0xFF, 0xFF}) +
                            std::string(28, '\0'); // 5000 wide, -5000 high (rows top-down)
    const std::string ppm = "P6\n# a comment\n5000 5000\n255\n";
    const std::string seq = dir + "/big";
    fs::create_directories(seq);
    struct Case {
        const char* name;
        std::string file, content, video, size;
    };
    const Case cases[] = {
        {"PNG sequence", seq + "/big_0000.png", png, seq + "/big_%04d.png", "16000x16000"},
        {"PNG picture", seq + "/one.png", png, seq + "/one.png", "16000x16000"},
        {"JPEG", seq + "/one.jpg", jpeg, seq + "/one.jpg", "5000x5000"},
        {"BMP", seq + "/one.bmp", bmp, seq + "/one.bmp", "5000x5000"},
        {"PPM", seq + "/one.ppm", ppm, seq + "/one.ppm", "5000x5000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(c.file, std::ios::binary) << c.content;
        const ProcessOutcome outcome = runProcess(brovik({"--video", c.video, "--nodisplay"}));
        EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
        EXPECT_EQ(lastLines(outcome.standardOutput),
                  (std::vector<std::string>{"The video or camera gives " + c.size +
                                                " frames, more than the 16777216 pixels (4096x4096) a frame may "
                                                "have; -s below 1 scales them down.",
                                            "Parse error of commands."}))
            << outcome.output;
    }
    // Scaled down by -s, the declared size fits: the file is read, and its
    // missing picture data found.
    const ProcessOutcome scaled = runProcess(brovik({"--video", seq + "/big_%04d.png", "--nodisplay", "-s", "0.25"}));
    EXPECT_EQ(scaled.exitCode, 2) << scaled.output;
    // A whole picture of 4200x4200 pixels, refused the same way.
    ASSERT_TRUE(cv::imwrite(seq + "/whole.png", cv::Mat(4200, 4200, CV_8UC1, cv::Scalar(90))));
    const ProcessOutcome whole = runProcess(brovik({"--video", seq + "/whole.png", "--nodisplay"}));
    EXPECT_EQ(whole.exitCode, 1) << whole.output;
    EXPECT_NE(whole.output.find("gives 4200x4200 frames"), std::string::npos) << whole.output;
}
