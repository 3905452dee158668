// FrameFeed, the frames a host passes itself (Java trackFrame): the bytes it
// refuses, the model files and settings of the latest run, the result
// published as a run's frame, redetect requests, a new sequence after a run,
// and no frame while a run is active. One process-wide feed: the cases run in order in one test.

#include "FrameFeed.h"
#include "LoopFakes.h"
#include "RunControl.h"
#include "RunLoop.h"
#include "SharedState.h"
#include "SyntheticTracker.h"

#include "lindquaver/Tracker.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace {

const cv::Size kFrameSize(320, 240);
const cv::Rect kFace(110, 70, 100, 100);

cv::Mat faceFrame() { return syntheticFaceFrame(kFrameSize, kFace); }

// Passes a grey frame to the feed.
int feed(const cv::Mat& grey)
{
    return FrameFeed::trackFrame(grey.total(), grey.cols, grey.rows, 1, [&](unsigned char* to) {
        std::memcpy(to, grey.data, grey.total());
        return true;
    });
}

RunOptions optionsFor(const SyntheticModelFiles& files, bool check = false)
{
    RunOptions options;
    options.modelPath = files.model;
    options.connectivityPath = files.connectivity;
    options.triangulationPath = files.triangulation;
    options.checkFailure = check;
    return options;
}

std::vector<double> published()
{
    std::vector<double> xy;
    SharedState::readPublishedShape(xy);
    return xy;
}

} // namespace

TEST(FrameFeed, RefusesBytesThatDescribeNoFrame)
{
    struct Case {
        const char* name;
        std::size_t length;
        int width, height, channels;
    };
    const Case cases[] = {
        {"no width", 0, 0, 10, 1},
        {"negative height", 100, 10, -10, 1},
        {"two channels", 200, 10, 10, 2},
        {"fewer bytes than the sizes say", 299, 10, 10, 3},
        {"more bytes", 101, 10, 10, 1},
        {"more pixels than a frame may have", 4097u * 4096u, 4097, 4096, 1},
        {"sizes whose product overflows an int", 0, 65536, 65536, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool copied = false;
        EXPECT_EQ(FrameFeed::trackFrame(c.length, c.width, c.height, c.channels,
                                        [&](unsigned char*) { return copied = true; }),
                  FrameFeed::frameUnusable);
        EXPECT_FALSE(copied) << "nothing is copied for such a frame";
    }
}

TEST(FrameFeed, TracksWithTheLatestRunsFilesAndPublishesEachFrame)
{
    const std::string dir = scratchDirectory("frame-feed");
    const SyntheticModelFiles files = writeSyntheticModelFiles(dir + "/model");
    SyntheticTrackerOptions rejectingOptions;
    rejectingOptions.checkerBias = -1.0;
    const SyntheticModelFiles rejecting = writeSyntheticModelFiles(dir + "/rejecting", rejectingOptions);

    // Files that cannot be read: 3, and nothing published.
    RunOptions missing = optionsFor(files);
    missing.modelPath = dir + "/none";
    SharedState::rememberRunOptions(missing);
    testing::internal::CaptureStdout();
    EXPECT_EQ(feed(faceFrame()), FrameFeed::frameModelFiles);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("for reading"), std::string::npos);

    // The latest run's files: frames 0, 1, 2 of a sequence, each published
    // as the public tracker gives it.
    SharedState::rememberRunOptions(optionsFor(files));
    lindquaver::Tracker reference;
    ASSERT_TRUE(reference.load(lindquaver::ModelFiles::inDirectory(dir + "/model")));
    const cv::Mat blank(kFrameSize, CV_8U, cv::Scalar(40));
    const cv::Mat frames[] = {blank, faceFrame(), faceFrame()};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const lindquaver::TrackedFrame& expected = reference.track(frames[i]);
        EXPECT_EQ(feed(frames[i]), expected.tracked ? FrameFeed::frameTracked : FrameFeed::frameNotTracked);
        const SharedState::PublishedStatus status = SharedState::readPublishedStatus();
        EXPECT_EQ(status.frameNumber, i);
        EXPECT_EQ(status.tracked, expected.tracked);
        EXPECT_EQ(status.pose.rollDegrees, expected.pose.rollDegrees);
        EXPECT_EQ(status.pose.scale, expected.pose.scale);
        const std::vector<double> xy = published();
        ASSERT_EQ(xy.size(), 12u);
        EXPECT_EQ(xy[0], expected.landmarks[0].x);
        EXPECT_EQ(xy[11], expected.landmarks[5].y);
    }
    EXPECT_EQ(feed(blank), FrameFeed::frameTracked) << "continued where the face was, as a run would";
    SharedState::requestRedetect();
    EXPECT_EQ(feed(blank), FrameFeed::frameNotTracked) << "after redetect(): from a detection, which finds nothing";
    EXPECT_EQ(SharedState::readPublishedStatus().frameNumber, 4) << "in the same sequence";

    // A run binds the published shape for its own frames: the next frame
    // passed starts a new sequence.
    SharedState::bindPublishedShape(6);
    EXPECT_EQ(feed(faceFrame()), FrameFeed::frameTracked);
    EXPECT_EQ(SharedState::readPublishedStatus().frameNumber, 0);

    // Other files or settings: a new sequence with them.
    SharedState::rememberRunOptions(optionsFor(rejecting, true));
    EXPECT_EQ(feed(faceFrame()), FrameFeed::frameNotTracked) << "--check of the latest run";
    EXPECT_EQ(SharedState::readPublishedStatus().frameNumber, 0);
    EXPECT_EQ(feed(faceFrame()), FrameFeed::frameNotTracked);
    EXPECT_EQ(SharedState::readPublishedStatus().frameNumber, 1);

    // Bytes that could not be had.
    EXPECT_EQ(FrameFeed::trackFrame(faceFrame().total(), kFrameSize.width, kFrameSize.height, 1,
                                    [](unsigned char*) { return false; }),
              FrameFeed::frameInternalError);

    // While a run is active no frame is taken, and nothing changes.
    {
        const RunControl::ActiveRun run;
        ASSERT_TRUE(run.claimed());
        const SharedState::PublishedStatus before = SharedState::readPublishedStatus();
        EXPECT_EQ(feed(faceFrame()), FrameFeed::frameRunActive);
        EXPECT_EQ(SharedState::readPublishedStatus().frameNumber, before.frameNumber);
    }
    EXPECT_EQ(feed(faceFrame()), FrameFeed::frameNotTracked) << "and after the run, frames are taken again";
}

// The latest run's --detector: the shipped model, whose HOG placement and
// cascade start a photo's face from other boxes, gives the landmarks of a
// tracker with that detector.
TEST(FrameFeed, TracksWithTheLatestRunsDetector)
{
    const cv::Mat photo = cv::imread(LQ_DATA_DIR "/faces/afw/442651885_1.jpg", cv::IMREAD_GRAYSCALE);
    if (photo.empty())
        GTEST_SKIP() << "face data not found at " << LQ_DATA_DIR << "/faces/afw";
    const lindquaver::ModelFiles shipped = lindquaver::ModelFiles::inDirectory(LQ_SOURCE_DIR "/lib");
    std::vector<double> byDetector[2];
    for (const auto detector : {lindquaver::TrackerSettings::Detector::Hog, lindquaver::TrackerSettings::Detector::Cascade}) {
        const bool cascade = detector == lindquaver::TrackerSettings::Detector::Cascade;
        SCOPED_TRACE(cascade ? "cascade" : "hog");
        RunOptions options;
        options.modelPath = shipped.tracker;
        options.connectivityPath = shipped.connectivity;
        options.triangulationPath = shipped.triangulation;
        options.detector = cascade ? "cascade" : "hog";
        SharedState::rememberRunOptions(options);
        lindquaver::Tracker reference;
        ASSERT_TRUE(reference.load(shipped));
        lindquaver::TrackerSettings settings;
        settings.detector = detector;
        reference.setSettings(settings);
        const lindquaver::TrackedFrame& expected = reference.track(photo);
        ASSERT_TRUE(expected.tracked);
        ASSERT_EQ(feed(photo), FrameFeed::frameTracked);
        EXPECT_EQ(SharedState::readPublishedStatus().frameNumber, 0) << "another detector: a new sequence";
        byDetector[cascade] = published();
        ASSERT_EQ(byDetector[cascade].size(), 2 * expected.landmarks.size());
        EXPECT_EQ(byDetector[cascade][0], expected.landmarks[0].x);
        EXPECT_EQ(byDetector[cascade].back(), expected.landmarks.back().y);
    }
    EXPECT_NE(byDetector[0], byDetector[1]) << "the photo tells the detectors apart";
}

TEST(FrameFeed, ColourFramesWithAndWithoutAlpha)
{
    const SyntheticModelFiles files = writeSyntheticModelFiles(scratchDirectory("frame-feed-colour"));
    SharedState::rememberRunOptions(optionsFor(files));
    SharedState::bindPublishedShape(6); // a new sequence for each
    cv::Mat bgr, bgra;
    cv::cvtColor(faceFrame(), bgr, cv::COLOR_GRAY2BGR);
    cv::cvtColor(faceFrame(), bgra, cv::COLOR_GRAY2BGRA);
    std::vector<std::vector<double>> shapes;
    for (const cv::Mat& frame : {bgr, bgra}) {
        SharedState::bindPublishedShape(6);
        const std::size_t length = frame.total() * frame.elemSize();
        EXPECT_EQ(FrameFeed::trackFrame(length, frame.cols, frame.rows, frame.channels(),
                                        [&](unsigned char* to) {
                                            std::memcpy(to, frame.data, length);
                                            return true;
                                        }),
                  FrameFeed::frameTracked);
        shapes.push_back(published());
    }
    EXPECT_EQ(shapes[0], shapes[1]);
}
