// Faults from outside during a run with the real tracker: a camera that stops
// delivering keeps the loop going on its last picture, and model files
// deleted after start change nothing.
#include "LoopFakes.h"
#include "RunLoop.h"
#include "SharedState.h"
#include "SyntheticTracker.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

namespace {

constexpr int esc = 27;
const cv::Size kFrameSize(160, 120);

// Colour frames with the synthetic face moving a little, symmetric about the
// vertical axis so that the mirrored picture has it at the same place.
std::vector<cv::Mat> faceFrames(int count)
{
    std::vector<cv::Mat> frames;
    for (int i = 0; i < count; ++i) {
        cv::Mat colour;
        cv::cvtColor(syntheticFaceFrame(kFrameSize, cv::Rect(50, 28 + i % 3, 60, 60)), colour,
                     cv::COLOR_GRAY2BGR);
        frames.push_back(colour);
    }
    return frames;
}

std::vector<int> keysFor(int frames)
{
    std::vector<int> keys(static_cast<size_t>(frames - 1), -1);
    keys.push_back(esc);
    return keys;
}

// n landmarks, all finite.
bool complete(const std::vector<double>& xy, int n)
{
    if (n <= 0 || xy.size() < 2 * static_cast<size_t>(n))
        return false;
    for (int i = 0; i < 2 * n; ++i)
        if (!std::isfinite(xy[static_cast<size_t>(i)]))
            return false;
    return true;
}

// The picture without the band of the frame-rate read-out, which depends on
// timing.
cv::Mat belowRateText(const cv::Mat& shown) { return shown.rowRange(26, shown.rows); }

class FailureInjection : public testing::Test {
protected:
    void SetUp() override { SharedState::consumeRedetect(); }
};

} // namespace

TEST_F(FailureInjection, CameraThatStopsDeliveringKeepsTheLoopOnItsLastPicture)
{
    const SyntheticModelFiles files = writeSyntheticModelFiles(scratchDirectory("stopped-camera"));
    const int delivered = 5, total = 40;
    LoopRecord record;
    std::vector<std::vector<double>> shapes;
    const auto onWait = [&](int) {
        std::vector<double> xy;
        SharedState::readPublishedShape(xy);
        shapes.push_back(xy);
    };
    testing::internal::CaptureStdout();
    const int result = runWith(files.args(), recordingHooks(record, faceFrames(delivered), keysFor(total), onWait));
    const std::string printed = testing::internal::GetCapturedStdout();

    ASSERT_EQ(result, runEnded) << printed;
    ASSERT_EQ(record.keyDelays.size(), static_cast<size_t>(total)) << "the loop went on after the camera stopped";
    ASSERT_EQ(record.shown.size(), static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(complete(shapes[static_cast<size_t>(i)], 6));
    }
    // The last picture is tracked again and again: the shape stays on the
    // face of that picture and the shown frames stop changing.
    // The last picture is tracked again and again: every frame counts as
    // tracked (no failure mark) and the shape stays on the face.
    for (int i = delivered; i < total; ++i) {
        SCOPED_TRACE(i);
        const std::vector<double>& xy = shapes[static_cast<size_t>(i)];
        double cx = 0, cy = 0;
        for (int k = 0; k < 6; ++k) {
            cx += xy[2 * k] / 6;
            cy += xy[2 * k + 1] / 6;
        }
        EXPECT_TRUE(cv::Rect(50, 28, 60, 62).contains(cv::Point(static_cast<int>(cx), static_cast<int>(cy))))
            << "shape centre " << cx << ", " << cy;
        EXPECT_NE(record.shown[static_cast<size_t>(i)].at<cv::Vec3b>(45, 140), cv::Vec3b(0, 0, 255))
            << "failure mark";
    }
}

TEST_F(FailureInjection, CaptureThreadThatStopsDeliveringKeepsTheLoopGoing)
{
    // A live camera whose grabber fails from the sixth frame on: every later
    // copy waits the full second and the loop goes on with the last picture.
    const SyntheticModelFiles files = writeSyntheticModelFiles(scratchDirectory("stopped-capture"));
    const std::vector<cv::Mat> frames = faceFrames(5);
    LoopHooks hooks;
    hooks.openDevice = [&frames](int) -> std::unique_ptr<FrameSource> {
        auto grabbed = std::make_shared<size_t>(0);
        auto capture = std::make_unique<ThreadedCapture>([&frames, grabbed](cv::Mat& frame) {
            if (*grabbed >= frames.size()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return false;
            }
            frame = frames[(*grabbed)++].clone();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return true;
        });
        if (!capture->start(2000))
            return nullptr;
        return capture;
    };
    int waits = 0;
    hooks.waitKey = [&waits](int) { return ++waits >= 8 ? esc : -1; };
    hooks.show = [](const cv::Mat&) {};
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    const int result = runWith(files.args(), hooks);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, runEnded) << printed;
    EXPECT_EQ(waits, 8);
    EXPECT_GE(elapsed, std::chrono::milliseconds(2500)) << "stalled copies wait for a frame";
    std::vector<double> xy;
    EXPECT_TRUE(complete(xy, SharedState::readPublishedShape(xy)));
}

TEST_F(FailureInjection, ModelFilesDeletedAfterStartChangeNothing)
{
    const int total = 20;
    const std::vector<cv::Mat> frames = faceFrames(total);
    auto run = [&](const SyntheticModelFiles& files, bool deleteFiles) {
        std::vector<std::vector<double>> shapes;
        LoopRecord record;
        const auto onWait = [&](int index) {
            std::vector<double> xy;
            SharedState::readPublishedShape(xy);
            shapes.push_back(xy);
            if (deleteFiles && index == 1)
                for (const std::string& path : {files.model, files.connectivity, files.triangulation})
                    std::filesystem::remove(path);
        };
        testing::internal::CaptureStdout();
        const int result = runWith(files.args(), recordingHooks(record, frames, keysFor(total), onWait));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, runEnded);
        EXPECT_EQ(shapes.size(), static_cast<size_t>(total));
        return std::make_pair(shapes, record.shown);
    };
    const SyntheticModelFiles kept = writeSyntheticModelFiles(scratchDirectory("model-kept"));
    const SyntheticModelFiles deleted = writeSyntheticModelFiles(scratchDirectory("model-deleted"));
    const auto expected = run(kept, false);
    const auto actual = run(deleted, true);
    ASSERT_FALSE(std::filesystem::exists(deleted.model));
    ASSERT_EQ(actual.first.size(), expected.first.size());
    for (size_t i = 0; i < expected.first.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual.first[i], expected.first[i]);
        EXPECT_EQ(maxDifference(belowRateText(actual.second[i]), belowRateText(expected.second[i])), 0.0);
    }
    // The files are really gone: a new run on them cannot start.
    LoopRecord record;
    testing::internal::CaptureStdout();
    EXPECT_EQ(runWith(deleted.args(), recordingHooks(record, frames, {esc})), runModelFiles);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Failed opening file " + deleted.model), std::string::npos) << printed;
}
