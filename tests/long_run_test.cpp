// ctest-labels: long
// Long run: 10,000 frames of a looped real video through the whole run loop
// with the tracker. Resident memory must stay flat, and a host thread that
// polls the published shape all the while must always get n complete, finite
// (x, y) pairs.
#include "LoopFakes.h"
#include "RunLoop.h"
#include "SharedState.h"
#include "SyntheticTracker.h"

#include <opencv2/videoio.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kFrames = 10000;
constexpr int kEarlyFrame = 1000;

// A camera that plays the first frames of a video forwards and backwards
// over and over, one frame per copy. The frames are decoded once, up front,
// so that the decoder's memory stays out of the measurement.
class LoopedVideo : public FrameSource {
public:
    LoopedVideo(std::vector<cv::Mat> frames, std::atomic<int>& turns) : frames(std::move(frames)), turns(turns) {}
    cv::Size frameSize() const override { return frames.front().size(); }
    FrameStatus copyLatest(cv::Mat& buffer, int) override
    {
        frames[static_cast<size_t>(next)].copyTo(buffer);
        next += step;
        if (next == static_cast<int>(frames.size()) || next < 0) {
            step = -step;
            next += 2 * step;
            ++turns;
        }
        return FrameStatus::Copied;
    }

private:
    std::vector<cv::Mat> frames;
    std::atomic<int>& turns;
    int next = 0;
    int step = 1;
};

std::vector<cv::Mat> decodeFrames(const std::string& path, int count)
{
    std::vector<cv::Mat> frames;
    cv::VideoCapture capture(path);
    cv::Mat frame;
    while (static_cast<int>(frames.size()) < count && capture.read(frame))
        frames.push_back(frame.clone());
    return frames;
}

long residentBytes()
{
    long pages = 0, resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// The shipped model when the repository has one, else a synthetic one.
std::vector<std::string> modelArgs()
{
    const std::string lib = std::string(LQ_SOURCE_DIR) + "/lib/";
    if (std::filesystem::exists(lib + "face2.tracker.data") && std::filesystem::exists(lib + "face.con.data") &&
        std::filesystem::exists(lib + "face.tri.data"))
        return {"-m", lib + "face2.tracker.data", "-c", lib + "face.con.data", "-t", lib + "face.tri.data"};
    return writeSyntheticModelFiles(scratchDirectory("long-run-model")).args();
}

} // namespace

TEST(LongRun, TenThousandFramesKeepMemoryFlatAndShapesComplete)
{
    const std::string video = std::string(LQ_DATA_DIR) + "/video/face-d6.mp4";
    if (!std::filesystem::exists(video))
        GTEST_SKIP() << "shared video " << video << " not found";
    const std::vector<std::string> model = modelArgs();

    const std::vector<cv::Mat> clip = decodeFrames(video, 200);
    ASSERT_EQ(clip.size(), 200u) << video;
    std::atomic<int> turns{0};
    LoopHooks hooks;
    hooks.openDevice = [&](int) -> std::unique_ptr<FrameSource> {
        return std::make_unique<LoopedVideo>(clip, turns);
    };
    int frames = 0;
    long earlyRss = 0, lateRss = 0;
    hooks.waitKey = [&](int) {
        ++frames;
        if (frames == kEarlyFrame)
            earlyRss = residentBytes();
        if (frames == kFrames) {
            lateRss = residentBytes();
            return 27;
        }
        if (std::getenv("LQ_LONG_RUN_TRACE") && frames % 500 == 0)
            std::fprintf(stderr, "frame %d: %.2f MB\n", frames, residentBytes() / 1048576.0);
        if (frames % 500 == 0)
            SharedState::requestRedetect(); // detection paths too, not only re-location
        return -1;
    };

    std::atomic<bool> stop{false};
    std::atomic<long> polls{0}, incomplete{0}, nonFinite{0}, changes{0};
    std::atomic<int> landmarks{-1};
    std::thread host([&] {
        std::vector<double> xy, previous;
        while (!stop) {
            const int n = SharedState::readPublishedShape(xy);
            if (xy != previous) {
                ++changes;
                previous = xy;
            }
            if (n > 0) {
                int expected = -1;
                landmarks.compare_exchange_strong(expected, n);
                if (n != landmarks || xy.size() < 2 * static_cast<size_t>(n))
                    ++incomplete;
                for (int i = 0; i < 2 * n; ++i)
                    if (!std::isfinite(xy[static_cast<size_t>(i)])) {
                        ++nonFinite;
                        break;
                    }
            }
            ++polls;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });

    std::vector<std::string> args = model;
    args.insert(args.end(), {"--nodisplay", "-s", "0.5"});
    testing::internal::CaptureStdout();
    const int result = runWith(args, hooks);
    const std::string printed = testing::internal::GetCapturedStdout();
    stop = true;
    host.join();

    ASSERT_EQ(result, runEnded) << printed;
    EXPECT_EQ(frames, kFrames);
    EXPECT_GE(turns.load(), 40) << "the clip was looped";
    const double growth = static_cast<double>(lateRss - earlyRss);
    std::printf("resident memory: %.1f MB at frame %d, %.1f MB at frame %d (%+.0f KB); %ld polls, "
                "%ld of them saw a new shape\n",
                earlyRss / 1048576.0, kEarlyFrame, lateRss / 1048576.0, kFrames, growth / 1024.0,
                polls.load(), changes.load());
    // Only growth is a fault: the detection worker's scans take more or less
    // memory by the size of the frame they resample to (a finer scan while
    // the face is lost, the whole-frame one for confirmations), and what one
    // gives back lowers the figure.
    EXPECT_LE(growth, 1048576.0) << "resident memory grew between frame 1,000 and 10,000";
    EXPECT_GT(landmarks.load(), 0);
    EXPECT_GT(polls.load(), 0);
    EXPECT_EQ(incomplete.load(), 0);
    EXPECT_EQ(nonFinite.load(), 0);
}
