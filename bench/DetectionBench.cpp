/*
 * Measures what the tracker costs while no face is in view and how soon it picks up a face that
 * then appears. One still picture becomes a panned and zoomed sequence, played first through a
 * tracker that searches on the calling thread, without pauses, then through a second one with
 * asynchronous detection, paced like a camera. In both parts the tracker is restarted before each
 * face video, so that the entries are measured independently.
 */
#include "DetectionBench.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const std::chrono::microseconds kFrameInterval(33333); // 30 frames per second
const int kFramesBeforeEntry = 15;
const int kFramesToFind = 30; // a second

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Gives each frame its slot of a 30 frames/s camera: returns when the slot
// after `previous` begins, and that slot's start.
Clock::time_point nextSlot(Clock::time_point previous)
{
    // The slot counts from the previous slot, not from now, so one late frame does not shift the
    // rest. After a frame of 50 ms the next slot, at 33 ms, has passed and sleep_until returns at
    // once; the one after begins at 67 ms.
    const Clock::time_point slot = previous + kFrameInterval;
    std::this_thread::sleep_until(slot);
    return slot;
}

} // namespace

std::vector<cv::Mat> faceFreeFrames(const std::string& picture, int count)
{
    std::vector<cv::Mat> frames;
    const cv::Mat source = cv::imread(picture, cv::IMREAD_GRAYSCALE);
    if (source.empty() || count < 1)
        return frames;
    for (int k = 0; k < count; ++k) {
        const double zoom = 1.0 - 0.4 * k / count;
        const cv::Size view(std::max(1, static_cast<int>(source.cols * zoom * 0.5)),
                            std::max(1, static_cast<int>(source.rows * zoom)));
        // As k stays below count, the region cannot leave the picture. With a 640 x 480 source and
        // 90 frames, frame 45 has zoom 0.8, a 256 x 384 view and its corner at (192, 48).
        const cv::Rect region((source.cols - view.width) * k / count, (source.rows - view.height) / 2, view.width,
                              view.height);
        // A new Mat for each pass, because push_back copies only the header: a reused one would
        // leave all entries sharing the last frame's pixels.
        cv::Mat frame;
        cv::resize(source(region), frame, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
        frames.push_back(frame);
    }
    return frames;
}

LostFrameTimings measureLostFrames(const std::string& model, const TrackingSettings& settings,
                                   const std::vector<cv::Mat>& faceFree,
                                   const std::vector<std::vector<cv::Mat>>& faceVideos)
{
    LostFrameTimings t;
    // Leaving here also keeps the modulo by faceFree.size() further down from dividing by zero.
    if (faceFree.empty())
        return t;

    FrameTracker synchronous(model, settings);
    for (const cv::Mat& frame : faceFree) {
        const Clock::time_point start = Clock::now();
        synchronous.track(frame);
        t.synchronous.push_back(millisecondsBetween(start, Clock::now()));
    }

    // Faces coming into view in a video file, after a long face-free stretch.
    for (size_t v = 0; v < faceVideos.size(); ++v) {
        const std::vector<cv::Mat>& video = faceVideos[v];
        if (video.empty())
            continue;
        ++t.fileEntriesTried;
        synchronous.restart();
        for (size_t k = v % 3; k < faceFree.size(); ++k)
            synchronous.track(faceFree[k]);
        for (int k = 0; k < kFramesToFind && k < static_cast<int>(video.size()); ++k) {
            if (synchronous.track(video[static_cast<size_t>(k)]).tracked) {
                t.fileEntries.push_back(k);
                break;
            }
        }
    }

    TrackingSettings live = settings;
    live.asynchronousDetection = true;
    FrameTracker camera(model, live);
    Clock::time_point slot = Clock::now();
    for (const cv::Mat& frame : faceFree) {
        slot = nextSlot(slot);
        const Clock::time_point start = Clock::now();
        camera.track(frame);
        t.asynchronous.push_back(millisecondsBetween(start, Clock::now()));
    }

    // Faces coming into view: face-free frames, then a face video from its start.
    for (const std::vector<cv::Mat>& video : faceVideos) {
        if (video.empty())
            continue;
        ++t.entriesTried;
        camera.restart();
        for (int k = 0; k < kFramesBeforeEntry; ++k) {
            slot = nextSlot(slot);
            camera.track(faceFree[static_cast<size_t>(k) % faceFree.size()]);
        }
        Clock::time_point entry{};
        for (int k = 0; k < kFramesToFind && k < static_cast<int>(video.size()); ++k) {
            slot = nextSlot(slot);
            if (k == 0)
                entry = slot; // the face's first frame is there
            if (camera.track(video[static_cast<size_t>(k)]).tracked) {
                // Time runs from the slot's planned start, so a late wake-up counts as delay too.
                // A face not tracked in these frames only raises entriesTried.
                t.entries.push_back(millisecondsBetween(entry, Clock::now()));
                break;
            }
        }
    }
    return t;
}
