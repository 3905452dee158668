#pragma once
// The frame policy's one face on a live camera (asynchronousDetection, rule
// 12 of FrameTracker.h): detection and confirmation run on a
// DetectionWorker and no frame waits for them. While no face is tracked,
// every frame is offered to the worker and reported not tracked until its
// answer names a face; a periodic or requested detection and a confirmation
// are handed over while tracking goes on, and their answers are taken in a
// later frame (an answer about a track that has ended since is dropped).
// Part of FrameTracker, which owns it and whose one face it drives; the
// several faces' frames hand their work to its worker too.

#include "detect/DetectionWorker.h"
#include "track/LandmarkTracker.h"
#include "track/TrackingSettings.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>

class FrameTracker;

class AsynchronousDetection {
public:
    explicit AsynchronousDetection(FrameTracker& policy);
    AsynchronousDetection(const AsynchronousDetection&) = delete;
    AsynchronousDetection& operator=(const AsynchronousDetection&) = delete;

    // The one face's frame.
    FrameResult track(const cv::Mat& image);

    // The worker, created where there is none.
    DetectionWorker& worker();
    // Counts a frame that may hand the worker a job: the frame number the job carries.
    std::int64_t countFrame() { return ++frameNumber_; }
    // Ends the worker (its detectors or its search are old ones); the next
    // frame that needs one creates it anew.
    void stopWorker() { worker_.reset(); }
    // Waits until the worker, where there is one, is idle.
    void waitIdle();
    // Waits for the worker, where there is one, and drops its answer.
    void discardAnswer();
    // Whether a periodic detection or a request waits to be handed over.
    void wantSearch(bool wanted) { searchWanted_ = wanted; }
    // As at the start of a run: no search wanted, no changed picture waiting.
    void restart();

private:
    // Creates the detection worker where there is none.
    void startWorker();

    FrameTracker& policy_;
    LandmarkTracker& tracker_;         // the policy's
    const TrackingSettings& settings_; // the policy's
    std::unique_ptr<DetectionWorker> worker_;
    std::int64_t frameNumber_ = 0;
    std::int64_t submittedTrack_ = -1;  // the track a pending job was made for
    cv::Mat submittedShape_;            // the shape a pending confirmation judges
    bool searchWanted_ = false;         // a periodic detection or a request waits for its answer
    bool changeUnconfirmed_ = false;    // a changed picture waits for its confirmation
    bool submittedAfterChange_ = false; // the confirmation with the worker followed a changed picture
    cv::Mat greyBuffer_; // grey conversion of a colour frame for the worker
};
