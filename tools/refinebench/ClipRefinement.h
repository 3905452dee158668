#pragma once
// Refinement on moving-face clips (NAME/%04d.jpg with NAME/gt.txt, as
// make_motion_clips.py writes them): the tracker runs frame by frame as the
// run loop does, and each way of refining its fits is judged on the same
// fits by the error of the tracked frames and by the error jitter (the mean
// over landmarks of |(p_t - g_t) - (p_{t-1} - g_{t-1})| over the outer-eye-
// corner distance: how the error moves from frame to frame).

#include "ShapeRefiner.h"

#include <opencv2/core.hpp>

#include <functional>
#include <string>
#include <vector>

class LandmarkTracker;

struct MotionClipFrames {
    std::string name;
    std::vector<cv::Mat> frames; // CV_8U grey
    std::vector<cv::Mat> truth;  // 2n x 1 CV_64F per frame
};

// Every clip folder below `folder` (sorted); clips without gt.txt are skipped.
std::vector<MotionClipFrames> loadMotionClips(const std::string& folder);

// A way of turning the frame's fit into the published shape. Called for
// every frame in order: `fitted` is empty where the frame found no face;
// `restart` is true at the first frame of a clip.
using PublishStep = std::function<void(const cv::Mat& grey, const cv::Mat& fitted, bool restart, cv::Mat& published)>;

struct ClipVariant {
    std::string name;
    PublishStep step;
};

struct ClipScores {
    int frames = 0;
    int tracked = 0;
    double errorSum = 0.0;
    double jitterSum = 0.0;
    int jitterPairs = 0;
    std::vector<double> regionSums; // per face part, mean point error summed over tracked frames
};

// Tracks every clip and scores each variant on the tracked frames of the
// clips where the first variant's mean error stays below `followedBelow`
// (the clips the tracker follows, not those it locks wrongly).
std::vector<ClipScores> scoreClipVariants(LandmarkTracker& tracker, const std::vector<MotionClipFrames>& clips,
                                          const std::vector<ClipVariant>& variants, double followedBelow = 1e9);
