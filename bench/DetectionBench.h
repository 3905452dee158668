#pragma once
// What finding the face costs the loop: its per-frame time while no face is
// in view, on the calling thread (as on a video file, where every frame
// searches) and with the detection worker (as on a live camera, the frames
// coming at 30 per second), and, on a live camera, the time from the first
// frame of a face coming into view to its first tracked frame.

#include "FrameTracker.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// A face-free picture panned and zoomed over into `count` grey 640 x 480
// frames; empty when it cannot be read.
std::vector<cv::Mat> faceFreeFrames(const std::string& picture, int count);

struct LostFrameTimings {
    std::vector<double> synchronous;  // ms per face-free frame, searching on the loop's thread
    std::vector<double> asynchronous; // ms per face-free frame on the loop's thread, the worker searching
    std::vector<double> entries;      // ms from a face's first frame to its first tracked frame
    int entriesTried = 0;             // faces that came into view (entries holds those tracked within a second)
};

// Plays the face-free frames (for the lost frames) and, for the entries,
// face-free frames followed by the first frames of each face video, paced
// at 30 frames per second for the worker's part.
LostFrameTimings measureLostFrames(const std::string& model, const TrackingSettings& settings,
                                   const std::vector<cv::Mat>& faceFree,
                                   const std::vector<std::vector<cv::Mat>>& faceVideos);
