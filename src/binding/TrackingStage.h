#pragma once
// The seam between the run loop and the tracker: started once per run,
// called once per frame, asked for a fresh detection on request. It tracks
// through the public lindquaver::Tracker, as an application does, draws the
// result and publishes it to the host (SharedState).

#include "Options.h"

#include "lindquaver/Tracker.h"

#include <opencv2/core.hpp>

#include <vector>

class TrackingStage {
public:
    // Loads the model files of the options. May throw ModelError.
    void start(const RunOptions& options);
    // Tracks one frame and draws the result into colour (nothing when it is
    // empty: a frame nobody sees); grey is its grey version; frameNumber:
    // the number the host sees it under (a video's own; -1: the tracker's
    // count). True when the frame was tracked.
    bool processFrame(cv::Mat& colour, const cv::Mat& grey, long long frameNumber = -1);
    // The next frame starts from a fresh face detection.
    void requestRedetection();
    // Landmark count n of the loaded model, 0 when none is loaded.
    int landmarkCount() const;
    // The tracker's current 2n x 1 CV_64F shape (empty when none).
    const cv::Mat& shape() const;
    // Pose of the latest tracked frame (zeros before the first).
    const lindquaver::HeadPose& pose() const;
    // Every face tracked in the latest frame, ascending id.
    const std::vector<lindquaver::TrackedFace>& faces() const;

private:
    // Draws every face of the frame with its id beside it (several faces).
    void drawFaces(cv::Mat& colour, const std::vector<lindquaver::TrackedFace>& faces);

    lindquaver::Tracker tracker;
    bool severalFaces = false;
    cv::Mat faceShape; // a face's landmarks as a 2n x 1 shape, for the overlay
};
