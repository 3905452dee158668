// ctest-labels: jni
// A real JVM as host: option numbers under a decimal-comma locale, paths with
// a character outside the Basic Multilingual Plane, and the virtual machine
// exiting (System.exit, Ctrl-C on the demo) while a run is busy, with and
// without the preview window. The exit must end the run first (the host's
// own shutdown hook sees init return) and the process must end without a
// crash, its landmarks file made of whole lines.
//
// The cases with the window need a display: they run when LQ_WINDOW_TESTS is
// set (window.cmake runs them under Xvfb) and are skipped otherwise. The
// repeated windowed exit also lists, through a preloaded probe, the threads
// alive when the virtual machine calls exit(): a thread of the window
// toolkit still there then may run inside it while the exit destroys its
// static objects (a crash in libQt5Gui in about one exit in ten).
#include "LoopFakes.h"
#include "Processes.h"
#include "SilentServer.h"
#include "SyntheticTracker.h"
#include "TestClips.h"

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <locale.h>
#include <memory>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const kCommaLocale = "de_DE.UTF-8";

bool localeInstalled(const char* name)
{
    const locale_t locale = newlocale(LC_ALL_MASK, name, nullptr);
    if (locale == nullptr)
        return false;
    freelocale(locale);
    return true;
}

bool windowTestsWanted()
{
    const char* wanted = std::getenv("LQ_WINDOW_TESTS");
    const char* display = std::getenv("DISPLAY");
    return wanted != nullptr && *wanted != '\0' && display != nullptr && *display != '\0';
}

class JvmHost : public testing::Test {
protected:
    // Each test has a directory of its own: ctest runs them side by side,
    // and a window test also as the plain entry that skips it (whose set-up
    // would otherwise rewrite the files of the window run).
    void SetUp() override
    {
        dir = scratchDirectory(std::string("jvm-host-") + testing::UnitTest::GetInstance()->current_test_info()->name() +
                               (windowTestsWanted() ? "-window" : ""));
        SyntheticTrackerOptions blind;
        blind.cascade = blindHaarCascade();
        writeSyntheticModelFiles(dir + "/lib", blind); // the default model paths of a run in dir
        ASSERT_TRUE(writeTestClip(shortClip(), 20, 320, 240));
        // Long enough that a run is still busy well after the exit, also on a
        // fast machine: about 10 ms per frame with the shipped model.
        ASSERT_TRUE(writeTestClip(longClip(), 1000, 320, 240));
    }

    std::string shortClip() const { return dir + "/short.avi"; }
    std::string longClip() const { return dir + "/long.avi"; }

    static std::vector<std::string> java(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {LQ_JAVA, "-Xcheck:jni", std::string("-Dlindquaver.library=") + LQ_JNI_LIBRARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // A run on the shipped model, which finds no face in the clip and so
    // runs its detector on every frame, writing into csv.
    std::vector<std::string> busyRun(const std::string& csv, bool window) const
    {
        const std::string lib = std::string(LQ_SOURCE_DIR) + "/lib/";
        std::vector<std::string> args = {"-m", lib + "face2.tracker.data", "-c", lib + "face.con.data",
                                         "-t", lib + "face.tri.data", "--video", longClip(), "--landmarks", csv};
        if (!window)
            args.push_back("--nodisplay");
        return args;
    }

    ProcessSettings settings(bool window, const std::string& locale = "C.UTF-8") const
    {
        ProcessSettings s;
        s.workingDirectory = dir;
        s.environment = {"LC_ALL=" + locale};
        if (!window)
            s.environment.push_back("DISPLAY=");
        return s;
    }

    // The README's demo (java -jar) on a busy run, ended by SIGINT once it
    // has written a few landmark lines: the virtual machine's exit code 130.
    void ctrlCOnTheDemo(bool window);

    std::string dir;
};

// What the end of the virtual machine must not show.
void expectCleanEnd(const ProcessOutcome& outcome, int exitCode, const std::string& dir, const std::string& csv)
{
    EXPECT_FALSE(outcome.timedOut) << outcome.output;
    EXPECT_EQ(outcome.signal, 0) << outcome.output;
    EXPECT_EQ(outcome.exitCode, exitCode) << outcome.output;
    for (const char* sign : {"A fatal error has been detected", "corrupted", "terminated TLS container", "Aborted",
                             "Error:", "internal error", "double free"})
        EXPECT_EQ(outcome.output.find(sign), std::string::npos) << "'" << sign << "' in:\n" << outcome.output;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        EXPECT_NE(entry.path().filename().string().rfind("hs_err_pid", 0), 0u)
            << "the JVM wrote a crash report " << entry.path();
        if (entry.path().filename().string().rfind("hs_err_pid", 0) == 0)
            fs::remove(entry.path());
    }
    bool complete = false;
    const std::vector<std::string> lines = fileLines(csv, &complete);
    EXPECT_GT(lines.size(), 1u) << "the run wrote landmarks before the exit";
    EXPECT_TRUE(complete) << csv << " ends in the middle of a line";
}

void JvmHost::ctrlCOnTheDemo(bool window)
{
    const std::string csv = dir + (window ? "/window-demo.csv" : "/demo.csv");
    fs::remove(csv);
    std::vector<std::string> args = {"-jar", LQ_JAR};
    const std::vector<std::string> run = busyRun(csv, window);
    args.insert(args.end(), run.begin(), run.end());
    ChildProcess demo(java(args), settings(window));
    ASSERT_TRUE(demo.waitFor([&] { return fileLines(csv).size() > 5; }, 30000)) << demo.output();
    demo.sendSignal(SIGINT);
    expectCleanEnd(demo.wait(20000), 130, dir, csv);
}

} // namespace

TEST_F(JvmHost, OptionsPathsAndExitInOneVirtualMachine)
{
    const bool comma = localeInstalled(kCommaLocale);
    const std::string csv = dir + "/exit.csv";
    std::vector<std::string> args = {"-cp", LQ_HOST_CLASSPATH, "HostCases", "strings", dir, shortClip(),
                                      "--exit", csv};
    const std::vector<std::string> run = busyRun(csv, false);
    args.insert(args.end(), run.begin(), run.end());
    const ProcessOutcome outcome = runProcess(java(args), settings(false, comma ? kCommaLocale : "C.UTF-8"));

    EXPECT_NE(outcome.output.find("HOST strings: PASS"), std::string::npos) << outcome.output;
    // Read as 20.5, not as 20 (a decimal comma locale's atof stops at the point).
    EXPECT_NE(outcome.output.find("Image scaling 20.5 turns the 320x240 frames into 6560x4920 frames"),
              std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("HOST at exit: init returned 0"), std::string::npos)
        << "the exit did not end the run first\n" << outcome.output;
    expectCleanEnd(outcome, 42, dir, csv);
    if (!comma)
        GTEST_SKIP() << "locale " << kCommaLocale << " is not installed (scripts/install-deps.sh generates it): "
                     << "the options were read under C.UTF-8 only; paths and exit were checked";
}

TEST_F(JvmHost, ExitWithThreadsPassingFramesEndsAtOnce)
{
    // Threads that pass frames in a tight loop must not hold the exit: once
    // the virtual machine exits, frames are refused (4) and the exit ends in
    // tens of milliseconds (it waited the hook's full 3 s while each waiting
    // thread took the process straight back).
    for (const int threads : {1, 2, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads passing frames");
        ChildProcess host(java({"-cp", LQ_HOST_CLASSPATH, "HostCases", "frames-exit", std::to_string(threads)}),
                          settings(false));
        ASSERT_TRUE(host.waitFor([&] { return host.output().find("HOST exiting") != std::string::npos; }, 60000))
            << host.output();
        const auto asked = std::chrono::steady_clock::now();
        const ProcessOutcome outcome = host.wait(20000);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
        std::printf("%d threads: the virtual machine ended %.0f ms after System.exit\n", threads, ms);
        EXPECT_EQ(outcome.exitCode, 43) << outcome.output;
        EXPECT_NE(outcome.output.find("HOST trackFrame during the exit: 4"), std::string::npos) << outcome.output;
        EXPECT_LT(ms, 2000.0) << "well below the 3 s that the exit hook waits at most\n" << outcome.output;
    }
}

TEST_F(JvmHost, StopAndExitDuringAnOpenThatWaitsForASilentStream)
{
    // A named pipe without a writer and a local server that accepts and
    // never answers: stop() ends init within 200 ms, and an exit during
    // such an open is not held by it.
    const std::string pipe = dir + "/silent.pipe";
    fs::remove(pipe);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const SilentServer server;
    const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/clip.mp4";
    const std::string go = dir + "/go";
    fs::remove_all(go);
    fs::create_directories(go);
    ChildProcess host(java({"-cp", LQ_HOST_CLASSPATH, "HostCases", "open-stop", go, pipe, address}),
                      settings(false));
    // Each go file once the open waits: the pipe has a reader (a writer's
    // end then opens, silent), the server a new connection.
    const bool throughPipe[] = {true, false, true};
    auto stops = [&] {
        const std::string output = host.output();
        size_t count = 0;
        for (size_t at = output.find("HOST stop: "); at != std::string::npos; at = output.find("HOST stop: ", at + 1))
            ++count;
        return count;
    };
    int lastWriter = -1;
    for (int i = 0; i < 3; ++i) {
        int writer = -1;
        ASSERT_TRUE(host.waitFor(
            [&] {
                if (!throughPipe[i]) // the one open of the address
                    return server.connectionsAccepted() > 0;
                writer = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return writer >= 0;
            },
            60000))
            << host.output();
        std::ofstream(go + "/go-" + std::to_string(i)) << "go";
        if (i == 2) { // the last writer stays through the exit
            lastWriter = writer;
            break;
        }
        ASSERT_TRUE(host.waitFor([&] { return stops() > static_cast<size_t>(i); }, 30000)) << host.output();
        if (writer >= 0)
            close(writer);
    }
    ASSERT_TRUE(host.waitFor([&] { return host.output().find("HOST exiting") != std::string::npos; }, 60000))
        << host.output();
    const auto asked = std::chrono::steady_clock::now();
    const ProcessOutcome outcome = host.wait(20000);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    if (lastWriter >= 0)
        close(lastWriter);
    std::printf("the virtual machine ended %.0f ms after System.exit during the open of %s\n", ms, pipe.c_str());
    EXPECT_EQ(outcome.exitCode, 44) << outcome.output;
    EXPECT_LT(ms, 2000.0) << outcome.output;
    size_t at = 0;
    for (const std::string& video : {pipe, address}) {
        SCOPED_TRACE(video);
        at = outcome.output.find("could not be opened: the run was stopped while it waited for it.", at);
        ASSERT_NE(at, std::string::npos) << outcome.output;
        const size_t stop = outcome.output.find("HOST stop: ", at);
        ASSERT_NE(stop, std::string::npos) << outcome.output;
        const std::string line = outcome.output.substr(stop, outcome.output.find('\n', stop) - stop);
        std::printf("%s: %s\n", video.c_str(), line.c_str());
        double afterStop = 1e9;
        ASSERT_EQ(std::sscanf(line.c_str(), "HOST stop: init returned 0 %lf ms after stop()", &afterStop), 1) << line;
        EXPECT_LT(afterStop, 200.0) << line;
        at = stop;
    }
}

TEST_F(JvmHost, CtrlCOnTheDemoWithoutWindow)
{
    ctrlCOnTheDemo(false);
}

TEST_F(JvmHost, ExitAndCtrlCDuringAWindowRun)
{
    if (!windowTestsWanted())
        GTEST_SKIP() << "needs a display: window.cmake runs this under Xvfb with LQ_WINDOW_TESTS=1";
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE("System.exit, attempt " + std::to_string(attempt));
        const std::string csv = dir + "/window-exit.csv";
        std::vector<std::string> args = {"-cp", LQ_HOST_CLASSPATH, "HostCases", "--exit", csv};
        const std::vector<std::string> run = busyRun(csv, true);
        args.insert(args.end(), run.begin(), run.end());
        const ProcessOutcome outcome = runProcess(java(args), settings(true));
        EXPECT_NE(outcome.output.find("HOST at exit: init returned 0"), std::string::npos)
            << "the exit did not end the run first\n" << outcome.output;
        expectCleanEnd(outcome, 42, dir, csv);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE("Ctrl-C on the demo, attempt " + std::to_string(attempt));
        ctrlCOnTheDemo(true);
    }
}

TEST_F(JvmHost, RepeatedExitsDuringWindowRunsLeaveNoToolkitThread)
{
    if (!windowTestsWanted())
        GTEST_SKIP() << "needs a display: window.cmake runs this under Xvfb with LQ_WINDOW_TESTS=1";
    // Threads that must be gone by exit(): Qt's X event reader and the
    // library's window thread.
    const char* const toolkitThreads[] = {"QXcbEventQueue", "lq-window"};
    constexpr int runs = 30;
    constexpr int batch = 6; // virtual machines at a time, on one display
    for (int first = 0; first < runs; first += batch) {
        std::vector<std::unique_ptr<ChildProcess>> hosts;
        std::vector<std::string> csvs;
        for (int i = first; i < std::min(runs, first + batch); ++i) {
            // The exit comes after 1 to 6 frames: from the window's making
            // (the first frame opens it) to a window that shows frames.
            csvs.push_back(dir + "/repeated-" + std::to_string(i) + ".csv");
            fs::remove(csvs.back());
            std::vector<std::string> args = {"-cp", LQ_HOST_CLASSPATH, "HostCases", "--exit", "--after-lines",
                                              std::to_string(1 + i % 6), csvs.back()};
            const std::vector<std::string> run = busyRun(csvs.back(), true);
            args.insert(args.end(), run.begin(), run.end());
            ProcessSettings preloaded = settings(true);
            preloaded.environment.push_back(std::string("LD_PRELOAD=") + LQ_EXIT_PROBE);
            hosts.push_back(std::make_unique<ChildProcess>(java(args), preloaded));
        }
        for (size_t k = 0; k < hosts.size(); ++k) {
            SCOPED_TRACE("exit " + std::to_string(first + static_cast<int>(k)) + " of " + std::to_string(runs));
            const ProcessOutcome outcome = hosts[k]->wait(90000);
            EXPECT_NE(outcome.output.find("HOST at exit: init returned 0"), std::string::npos)
                << "the exit did not end the run first\n" << outcome.output;
            expectCleanEnd(outcome, 42, dir, csvs[k]);
            const size_t probe = outcome.errorOutput.find("EXIT-PROBE threads: ");
            ASSERT_NE(probe, std::string::npos) << "the virtual machine did not call exit()\n" << outcome.output;
            const std::string alive = outcome.errorOutput.substr(probe, outcome.errorOutput.find('\n', probe) - probe);
            for (const char* thread : toolkitThreads)
                EXPECT_EQ(alive.find(thread), std::string::npos) << thread << " still runs at exit: " << alive;
        }
    }
}
