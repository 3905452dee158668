#pragma once
// What finding the face costs the loop: its per-frame time while no face is
// in view, on the calling thread (as on a video file, where the frames
// search on the frame policy's budget) and with the detection worker (as on
// a live camera, the frames coming at 30 per second); and how soon a face
// coming into view is tracked: on a live camera the time from its first
// frame to its first tracked frame, on a video file the frames.

#include "track/FrameTracker.h"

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
    // Video file: frames from a face's first frame to its first tracked one
    // (0: tracked in its first frame) after all the face-free frames, for
    // the faces tracked within a second of frames.
    std::vector<int> fileEntries;
    int fileEntriesTried = 0;
};

// Plays the face-free frames (for the lost frames) and, for the entries,
// face-free frames followed by the first frames of each face video, paced
// at 30 frames per second for the worker's part; on the calling thread,
// all the face-free frames (but for none, one or two of them, by turns, so
// that the face comes at every phase of the search's schedule) before each
// video.
LostFrameTimings measureLostFrames(const std::string& model, const TrackingSettings& settings,
                                   const std::vector<cv::Mat>& faceFree,
                                   const std::vector<std::vector<cv::Mat>>& faceVideos);
