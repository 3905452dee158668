#include "FrameFeed.h"

#include "Options.h"
#include "RunControl.h"
#include "RunLoop.h"
#include "SharedState.h"

#include "lindquaver/Tracker.h"

#include <opencv2/core.hpp>

#include <limits>
#include <mutex>
#include <string>

namespace {

// What the feed's tracker was loaded and set up with.
struct FeedSetup {
    lindquaver::ModelFiles files;
    lindquaver::TrackerSettings settings;
};

bool sameSetup(const FeedSetup& a, const FeedSetup& b)
{
    return a.files.tracker == b.files.tracker && a.files.connectivity == b.files.connectivity &&
           a.files.triangulation == b.files.triangulation &&
           a.settings.framesPerDetection == b.settings.framesPerDetection &&
           a.settings.checkFailure == b.settings.checkFailure && a.settings.maxFaces == b.settings.maxFaces &&
           a.settings.detector == b.settings.detector;
}

FeedSetup setupOf(const RunOptions& options)
{
    FeedSetup setup;
    setup.files.tracker = options.modelPath;
    setup.files.connectivity = options.connectivityPath;
    setup.files.triangulation = options.triangulationPath;
    setup.settings.framesPerDetection = options.framesPerDetection;
    setup.settings.checkFailure = options.checkFailure;
    setup.settings.maxFaces = options.maxFaces;
    setup.settings.detector = detectorOf(options);
    return setup;
}

class Feed {
public:
    int track(int width, int height, int channels, const FrameFeed::PixelSource& pixels)
    {
        frame.create(height, width, CV_8UC(channels));
        if (!pixels(frame.data))
            return FrameFeed::frameInternalError;

        const FeedSetup wanted = setupOf(SharedState::lastRunOptions());
        if (!tracker.loaded() || !sameSetup(wanted, setup)) {
            std::string error;
            if (!tracker.load(wanted.files, &error))
                return FrameFeed::frameModelFiles; // the reader has printed its line
            tracker.setSettings(wanted.settings);
            setup = wanted;
            startSequence();
        } else if (SharedState::bindingCount() != binding) {
            // A run has published its own frames since: this is a new sequence.
            tracker.restart();
            startSequence();
        }
        // The host's redetect() between its frames: this one starts afresh.
        if (SharedState::consumeRedetect())
            tracker.requestDetection();
        const lindquaver::TrackedFrame& result = tracker.track(frame);
        SharedState::publishFrame(tracker.shape(), SharedState::statusOf(result), result.faces);
        return result.tracked ? FrameFeed::frameTracked : FrameFeed::frameNotTracked;
    }

private:
    void startSequence()
    {
        SharedState::bindPublishedShape(tracker.landmarkCount());
        binding = SharedState::bindingCount();
    }

    cv::Mat frame; // the latest frame; the tracker may keep a handle on it until the next
    lindquaver::Tracker tracker;
    FeedSetup setup;
    std::uint64_t binding = 0;
};

std::mutex feedMutex;

// Created on first use and never destroyed, like the rest of the state
// that host threads reach: a thread may still pass a frame while the
// process exits.
Feed& feed()
{
    static Feed* instance = new Feed();
    return *instance;
}

// Whether width x height x channels bytes make a frame the feed takes,
// with length set to their count.
bool describesFrame(int width, int height, int channels, std::size_t& length)
{
    if (width <= 0 || height <= 0 || (channels != 1 && channels != 3 && channels != 4))
        return false;
    const long long pixels = static_cast<long long>(width) * height;
    if (pixels > maxFramePixels)
        return false;
    length = static_cast<std::size_t>(pixels) * static_cast<std::size_t>(channels);
    return true;
}

} // namespace

namespace FrameFeed {

int trackFrame(std::size_t length, int width, int height, int channels, const PixelSource& pixels)
{
    std::size_t expected = 0;
    if (!describesFrame(width, height, channels, expected) || length != expected)
        return frameUnusable;
    try {
        // Frames from several threads go one after the other; a run that
        // starts meanwhile finds the claim taken. Once the process ends, no
        // frame claims it (frameRunActive), so that the exit is not held.
        std::lock_guard<std::mutex> lock(feedMutex);
        const RunControl::ActiveRun claim;
        if (!claim.claimed())
            return frameRunActive;
        return feed().track(width, height, channels, pixels);
    } catch (...) {
        reportInternalError();
        return frameInternalError;
    }
}

} // namespace FrameFeed
