// ctest-labels: jni
// A real JVM, run from a directory without lib/, on lindquaver.jar alone:
// java -jar on a video, the library and the model files taken from the jar
// (and given up for explicit -m, -c, -t or a ./lib of the directory), and a
// host of our own (tests/jni/ApiHost.java) for stop, isTracked,
// getFrameNumber, getHeadPose and trackFrame.
//
// The stop of a run with the window needs a display: it runs when
// LQ_WINDOW_TESTS is set (api.cmake runs it under Xvfb) and is skipped
// otherwise. Cases on the shared videos and photos are skipped where the
// shared data is not there.
#include "FaceScenes.h"
#include "LoopFakes.h"
#include "Processes.h"
#include "SyntheticTracker.h"
#include "TestClips.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string sharedVideo(const std::string& name) { return std::string(LQ_DATA_DIR) + "/video/" + name; }

bool windowTestsWanted()
{
    const char* wanted = std::getenv("LQ_WINDOW_TESTS");
    const char* display = std::getenv("DISPLAY");
    return wanted != nullptr && *wanted != '\0' && display != nullptr && *display != '\0';
}

class JarHost : public testing::Test {
protected:
    // Each test has a directory of its own, without lib/: ctest runs them
    // side by side, the window case also as a skipped case of the plain run.
    void SetUp() override
    {
        dir = scratchDirectory(std::string("jar-host-") + testing::UnitTest::GetInstance()->current_test_info()->name() +
                               (windowTestsWanted() ? "-window" : ""));
    }

    // The virtual machine with the jar and our host on the class path, and
    // no option that names the library or the model files.
    ProcessOutcome apiHost(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
                           const std::vector<std::string>& javaOptions = {}) const
    {
        std::vector<std::string> argv = {LQ_JAVA, "-Xcheck:jni"};
        argv.insert(argv.end(), javaOptions.begin(), javaOptions.end());
        argv.insert(argv.end(), {"-cp", std::string(LQ_JAR) + ":" + LQ_API_HOST_JAR, "ApiHost"});
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessSettings settings;
        settings.workingDirectory = dir;
        settings.environment = environment;
        if (environment.empty())
            settings.environment = {"DISPLAY="};
        return runProcess(argv, settings, 180000);
    }

    // The host's measurements ("API CASE: ..." lines that are no check) go to
    // the test's output, for the record.
    static void expectPass(const ProcessOutcome& outcome, const std::string& name)
    {
        std::istringstream lines(outcome.standardOutput);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("API ", 0) == 0 && line.find(": ok ") == std::string::npos)
                std::printf("%s\n", line.c_str());
        EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
        EXPECT_NE(outcome.output.find("API " + name + ": PASS"), std::string::npos) << outcome.output;
        EXPECT_EQ(outcome.output.find("FAIL"), std::string::npos) << outcome.output;
    }

    static void requireShared(const std::string& path)
    {
        if (!fs::exists(path))
            GTEST_SKIP() << "the shared data " << path << " is not there";
    }

    std::string dir;
};

} // namespace

TEST_F(JarHost, JavaDashJarRunsAVideoWithTheJarsModelUnlessFilesAreNamed)
{
    const std::string video = sharedVideo("face-d0.mp4");
    requireShared(video);
    SyntheticTrackerOptions blind;
    blind.cascade = blindHaarCascade();
    const SyntheticModelFiles blindFiles = writeSyntheticModelFiles(dir + "/blind", blind);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool ownLib;          // the directory has lib/ with the blind model at the default paths
        bool trackedExpected; // the jar's model finds the face; the blind one nothing
    };
    const Case cases[] = {
        {"no lib/: the jar's model files", {}, false, true},
        {"-m, -c and -t name the files", blindFiles.args(), false, false},
        {"./lib/face2.tracker.data exists: the defaults", {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir + "/lib");
        if (c.ownLib)
            writeSyntheticModelFiles(dir + "/lib", blind);
        const std::string csv = dir + "/demo.csv";
        std::vector<std::string> argv = {LQ_JAVA, "-jar", LQ_JAR, "--video", video, "--nodisplay", "--landmarks", csv};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ProcessSettings settings;
        settings.workingDirectory = dir;
        settings.environment = {"DISPLAY="};
        const ProcessOutcome outcome = runProcess(argv, settings);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
        EXPECT_NE(outcome.output.find("init returned 0"), std::string::npos) << outcome.output;
        const std::vector<std::string> lines = fileLines(csv);
        ASSERT_EQ(lines.size(), 79u) << "a header and the clip's 78 frames";
        int tracked = 0;
        for (const std::string& line : lines)
            tracked += line.find(",tracked,") != std::string::npos;
        if (c.trackedExpected)
            EXPECT_GT(tracked, 70) << "the jar's model follows the face";
        else
            EXPECT_EQ(tracked, 0) << "the blind model was read, not the jar's";
    }
}

TEST_F(JarHost, FilesFromTheJarLiveInAPrivateDirectoryRemovedAtExit)
{
    const std::string tmp = dir + "/tmp";
    fs::create_directories(tmp);
    const ProcessOutcome outcome = apiHost({"private-files"}, {}, {"-Djava.io.tmpdir=" + tmp});
    expectPass(outcome, "private-files");
    EXPECT_TRUE(fs::is_empty(tmp)) << "the private directory is removed when the virtual machine exits";
}

TEST_F(JarHost, DirectoriesOfKilledProcessesAndNothingElseAreRemovedByALaterStart)
{
    const std::string tmp = dir + "/tmp";
    fs::create_directories(tmp);
    const std::vector<std::string> javaOptions = {"-Djava.io.tmpdir=" + tmp};
    auto privateDirectories = [&] {
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(tmp))
            if (entry.path().filename().string().rfind("lindquaver-", 0) == 0 && !entry.is_symlink() &&
                entry.is_directory() && fs::exists(entry.path() / ".owner.lock"))
                names.insert(entry.path().filename().string());
        return names;
    };
    auto holder = [&] {
        std::vector<std::string> argv = {LQ_JAVA, javaOptions[0], "-cp", std::string(LQ_JAR) + ":" + LQ_API_HOST_JAR,
                                         "ApiHost", "hold"};
        ProcessSettings settings;
        settings.workingDirectory = dir;
        settings.environment = {"DISPLAY="};
        auto process = std::make_unique<ChildProcess>(argv, settings);
        EXPECT_TRUE(process->waitFor([&] { return process->output().find("API hold: ready") != std::string::npos; },
                                     60000))
            << process->output();
        return process;
    };
    // A process killed while it holds its directory, and one that lives.
    std::unique_ptr<ChildProcess> killed = holder();
    const std::set<std::string> killedDirectories = privateDirectories();
    ASSERT_EQ(killedDirectories.size(), 1u);
    killed->sendSignal(SIGKILL);
    killed->wait(10000);
    std::unique_ptr<ChildProcess> alive = holder();
    std::set<std::string> aliveDirectories = privateDirectories();
    for (const std::string& name : killedDirectories)
        aliveDirectories.erase(name);
    ASSERT_EQ(aliveDirectories.size(), 1u);
    // Look-alikes that are not provably a dead process's directory.
    auto directory = [&](const std::string& name, fs::perms perms, const std::vector<std::string>& files) {
        const fs::path path = fs::path(tmp) / name;
        fs::create_directories(path);
        for (const std::string& file : files)
            std::ofstream(path / file) << "kept";
        fs::permissions(path, perms);
        return path;
    };
    const fs::perms ownerOnly = fs::perms::owner_all;
    const std::vector<fs::path> kept = {
        directory("lindquaver-without-lock", ownerOnly, {"face2.tracker.data"}),
        directory("lindquaver-with-more", ownerOnly, {".owner.lock", "notes.txt"}),
        directory("lindquaver-readable", ownerOnly | fs::perms::group_read | fs::perms::others_read, {".owner.lock"}),
        directory("link-target", ownerOnly, {".owner.lock", "face.con.data"}),
        directory("other-name", ownerOnly, {".owner.lock"}),
        directory("lindquaver-lock-link", ownerOnly, {}),
    };
    fs::create_directory_symlink(fs::path(tmp) / "link-target", fs::path(tmp) / "lindquaver-link");
    fs::create_symlink(fs::path(tmp) / "other-name" / ".owner.lock", fs::path(tmp) / "lindquaver-lock-link" / ".owner.lock");
    std::ofstream(fs::path(tmp) / "lindquaver-file") << "kept";

    expectPass(apiHost({"start"}, {}, javaOptions), "start");
    const std::set<std::string> after = privateDirectories();
    for (const std::string& name : killedDirectories)
        EXPECT_EQ(after.count(name), 0u) << "the killed process's " << name << " is left";
    for (const std::string& name : aliveDirectories)
        EXPECT_EQ(after.count(name), 1u) << "the live process's " << name << " is gone";
    for (const fs::path& path : kept) {
        EXPECT_TRUE(fs::is_directory(path)) << path;
        for (const fs::directory_entry& entry : fs::directory_iterator(path))
            EXPECT_TRUE(entry.is_symlink() || fileText(entry.path().string()) == "kept") << entry.path();
    }
    EXPECT_TRUE(fs::is_symlink(fs::path(tmp) / "lindquaver-link"));
    EXPECT_TRUE(fs::is_symlink(fs::path(tmp) / "lindquaver-lock-link" / ".owner.lock"));
    EXPECT_EQ(fileText(tmp + "/lindquaver-file"), "kept");
    alive->sendSignal(SIGTERM); // an exit that removes its own directory
    alive->wait(10000);
    for (const std::string& name : aliveDirectories)
        EXPECT_FALSE(fs::exists(fs::path(tmp) / name)) << "removed at the live process's exit";
}

TEST_F(JarHost, StatusBeforeARunAndStopWithoutOne)
{
    ASSERT_TRUE(writeTestClip(dir + "/short.avi", 20, 320, 240));
    expectPass(apiHost({"status", dir + "/short.avi", "20"}), "status");
}

TEST_F(JarHost, StopEndsALongRunWithin200Milliseconds)
{
    const std::string video = sharedVideo("face-d6.mp4");
    requireShared(video);
    expectPass(apiHost({"stop", video}), "stop");
}

TEST_F(JarHost, StopEndsAWindowRunWithin200Milliseconds)
{
    if (!windowTestsWanted())
        GTEST_SKIP() << "needs a display: api.cmake runs this under Xvfb with LQ_WINDOW_TESTS=1";
    // 1000 frames shown at 25 a second: 40 s unless stopped.
    ASSERT_TRUE(writeTestClip(dir + "/long.avi", 1000, 640, 480));
    const char* display = std::getenv("DISPLAY");
    expectPass(apiHost({"stop", dir + "/long.avi", "window"}, {std::string("DISPLAY=") + display}), "stop");
}

TEST_F(JarHost, IsTrackedOnAFaceVideoAndNotOnAFaceFreeClip)
{
    const std::string face = sharedVideo("face-d6.mp4");
    requireShared(face);
    // Face-free: regions of the shared videos beside the faces (a wall, a
    // shirt, a wall), 150 frames of each, scaled to 320x240.
    const std::string faceFree = dir + "/face-free";
    struct Region {
        const char* video;
        cv::Rect region;
    };
    const Region regions[] = {
        {"face-d3.mp4", {0, 0, 160, 120}},
        {"face-d12.mp4", {40, 392, 160, 120}},
        {"face-d14.mp4", {0, 0, 128, 96}},
    };
    int frames = 0;
    for (const Region& r : regions) {
        requireShared(sharedVideo(r.video));
        const int written = writeVideoFrames(sharedVideo(r.video), faceFree, 150, frames, r.region, {320, 240});
        ASSERT_EQ(written, 150) << r.video;
        frames += written;
    }
    expectPass(apiHost({"tracked", face, faceFree + "/%04d.png"}), "tracked");
}

TEST_F(JarHost, RollsOfAStillFaceTurnedBothWays)
{
    // A validation face (every fifth of the folder), upright once its eye
    // line is levelled.
    const std::string face = std::string(LQ_DATA_DIR) + "/faces/helen-train/11564757_1";
    requireShared(face + ".jpg");
    expectPass(apiHost({"pose", face}), "pose");
}

TEST_F(JarHost, SeveralFacesPolledWhileTheRunGoesOnNeverGiveAWronglySizedAnswer)
{
    std::vector<FaceCut> cuts;
    if (!loadFaceCuts({0, 2}, 140.0, cuts))
        GTEST_SKIP() << "no annotated photos in " << LQ_DATA_DIR;
    std::vector<cv::Mat> frames;
    for (int t = 0; t < 60; ++t)
        frames.push_back(sceneOf({640, 360}, cuts, {cv::Point(40 - t / 2, 60), cv::Point(380 + t / 2, 40)}));
    ASSERT_TRUE(writeFrameSequence(dir + "/faces", frames));
    expectPass(apiHost({"faces", dir + "/faces/%04d.png", "60"}), "faces");
}

TEST_F(JarHost, TrackFrameGivesTheLandmarksOfInitOnTheSameVideo)
{
    const std::string video = sharedVideo("face-d0.mp4");
    requireShared(video);
    ASSERT_EQ(writeVideoFrames(video, dir + "/frames", 1000), 78);
    ASSERT_TRUE(writeTestClip(dir + "/long.avi", 1000, 320, 240));
    expectPass(apiHost({"frames", video, dir + "/frames", dir + "/long.avi", dir + "/none.data"}), "frames");
}
