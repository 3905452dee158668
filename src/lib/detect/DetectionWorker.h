#pragma once
// Face detection on a thread of its own, for a live camera: the loop hands
// a frame over when the worker is idle and collects the answer in a later
// frame, so that it never waits for a scan. One job at a time; a frame
// handed over while a job is pending or running is refused (the loop simply
// offers a newer one later).
//
// Jobs:
//   - Search: FaceSearch::search with the settings it is given (the frame
//     policy gives it the everySearch schedule: after a search that found
//     nothing, the quick stages and one further stage in turn, so that a
//     face coming into view is found by the next whole-frame scan however
//     long the other stages take); for more than one face
//     FaceSearch::searchFaces, leaving out the faces the caller follows;
//   - Confirm: every face of the whole-frame scan (or of the scan near a
//     given face), to check that the face being tracked is one of them.
// The worker has its own detectors (a copy of the tracker's cascade and its
// own HOG detector); the tracker is not touched from its thread.

#include "detect/FaceDetector.h"
#include "detect/FaceSearch.h"

#include <opencv2/core.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct DetectionJob {
    enum class Kind { Search, Confirm };
    Kind kind = Kind::Search;
    std::int64_t frame = 0; // the caller's number for the frame
    cv::Rect lastFace;      // where a face was last seen (Search); empty: none
    // Search: the faces wanted (searchFaces above one) and the boxes of the
    // faces followed already, whose faces are not wanted (a found face whose
    // box shares a quarter of the smaller one with one of them); with
    // `afresh` the search runs all stages.
    std::size_t wanted = 1;
    std::vector<cv::Rect> followed;
    bool afresh = false;
    // Confirm: where not empty, the scan near this face (frame pixels)
    // instead of the whole frame.
    cv::Rect near;
};

struct DetectionAnswer {
    DetectionJob job;
    std::vector<FoundFace> faces; // Search: at most `wanted`; Confirm: all, strongest first
};

class DetectionWorker {
public:
    // `cascade` is copied (the worker evaluates its own); the search runs
    // with `settings`.
    // shapeMean: the tracker's mean 3D shape (FaceSearch::setShapeMean).
    DetectionWorker(const FaceDetector& cascade, const FaceSearch::Settings& settings,
                    const cv::Mat& shapeMean = cv::Mat());
    ~DetectionWorker();
    DetectionWorker(const DetectionWorker&) = delete;
    DetectionWorker& operator=(const DetectionWorker&) = delete;

    // Copies the 8-bit grey frame and starts the job; false (and nothing
    // copied) while another job is pending, running or not yet collected.
    bool submit(const cv::Mat& grey, const DetectionJob& job);
    // The answer of the finished job, if there is one; the worker is then
    // free for the next job.
    bool collect(DetectionAnswer& answer);
    // Whether a job is pending, running or waits to be collected.
    bool busy() const;
    // Blocks until the current job has finished (for tests and the end of a run).
    void waitIdle();

private:
    void run();
    DetectionAnswer work(const cv::Mat& grey, const DetectionJob& job);

    FaceDetector cascade_;
    FaceSearch search_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    enum class State { Idle, Pending, Running, Done } state_ = State::Idle;
    bool stopping_ = false;
    cv::Mat frame_; // the job's frame, written by submit while Idle
    DetectionJob job_;
    DetectionAnswer answer_;
    std::thread thread_;
};
