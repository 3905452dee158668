// ctest-labels: threads
// Stop requests from another thread: they end the run that is active, soon,
// whatever the loop is waiting for, and leave later runs alone.
#include "LoopFakes.h"
#include "RunControl.h"
#include "RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A camera that delivers a new frame at every copy, for ever.
class EndlessSource : public FrameSource {
public:
    explicit EndlessSource(std::atomic<int>& copies) : copies(copies), frame(patternFrame(64, 48, 1)) {}
    cv::Size frameSize() const override { return frame.size(); }
    FrameStatus copyLatest(cv::Mat& buffer, int) override
    {
        frame.copyTo(buffer);
        ++copies;
        return FrameStatus::Copied;
    }

private:
    std::atomic<int>& copies;
    cv::Mat frame;
};

// A camera that has stopped delivering: every copy waits out its timeout.
class StalledSource : public FrameSource {
public:
    explicit StalledSource(std::atomic<int>& copies) : copies(copies) {}
    cv::Size frameSize() const override { return cv::Size(64, 48); }
    FrameStatus copyLatest(cv::Mat&, int timeoutMs) override
    {
        ++copies;
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return FrameStatus::NoNewFrame;
    }

private:
    std::atomic<int>& copies;
};

struct CameraCase {
    const char* name;
    bool stalled;
    bool window; // the key wait of a window (10 ms) rather than the pause without one
};

// Starts a run on its own thread with the camera, waits until it copies
// frames, asks for a stop and returns the time the run took to end.
std::chrono::milliseconds stopLatency(const CameraCase& camera, int& result)
{
    std::atomic<int> copies{0};
    LoopHooks hooks;
    hooks.openDevice = [&](int) -> std::unique_ptr<FrameSource> {
        if (camera.stalled)
            return std::make_unique<StalledSource>(copies);
        return std::make_unique<EndlessSource>(copies);
    };
    if (camera.window) {
        hooks.show = [](const cv::Mat&) {};
        hooks.waitKey = [](int delayMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            return -1;
        };
    }
    std::future<int> run = std::async(std::launch::async, [&] {
        return runWith(camera.window ? std::vector<std::string>{} : std::vector<std::string>{"--nodisplay"}, hooks);
    });
    while (copies.load() < 3 && run.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    const Clock::time_point asked = Clock::now();
    EXPECT_TRUE(RunControl::requestStop()) << "a run was active";
    result = run.get();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
}

} // namespace

TEST(RunControl, StopEndsTheActiveRunSoonWhateverItWaitsFor)
{
    const CameraCase cameras[] = {
        {"delivering camera, no window", false, false},
        {"delivering camera, window", false, true},
        {"stalled camera, no window", true, false},
        {"stalled camera, window", true, true},
    };
    for (const CameraCase& camera : cameras) {
        SCOPED_TRACE(camera.name);
        testing::internal::CaptureStdout();
        int result = -1;
        const std::chrono::milliseconds latency = stopLatency(camera, result);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, runEnded) << printed;
        // Well below the camera's one-second frame wait; generous for slow machines.
        EXPECT_LT(latency.count(), 500) << "the run took " << latency.count() << " ms to end";
        EXPECT_EQ(printed.find("Tracker"), std::string::npos) << printed;
    }
}

TEST(RunControl, StopWithoutAnActiveRunChangesNothing)
{
    EXPECT_FALSE(RunControl::requestStop());
    EXPECT_TRUE(RunControl::waitUntilIdle(0));
    // The next run goes to its own end (ESC after three frames).
    LoopRecord record;
    testing::internal::CaptureStdout();
    const int result = runWith({}, recordingHooks(record, {patternFrame(64, 48, 0)}, {-1, -1, 27}));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, runEnded);
    EXPECT_EQ(record.shown.size(), 3u);
}

TEST(RunControl, WaitUntilIdleWaitsForTheRunToEnd)
{
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    LoopRecord record;
    LoopHooks hooks = recordingHooks(record, {patternFrame(64, 48, 0)}, {}, nullptr);
    hooks.waitKey = [&](int) {
        started = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 27;
    };
    testing::internal::CaptureStdout();
    std::future<int> run = std::async(std::launch::async, [&] { return runWith({}, hooks); });
    while (!started)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(RunControl::waitUntilIdle(20)) << "the run is still active";
    release = true;
    EXPECT_TRUE(RunControl::waitUntilIdle(5000));
    EXPECT_EQ(run.get(), runEnded);
    testing::internal::GetCapturedStdout();
}
