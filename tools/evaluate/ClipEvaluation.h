#pragma once
// Clip mode of lindquaver-evaluate: moving-face clips with exact ground truth
// (as make_motion_clips.py writes them: NAME/%04d.jpg and NAME/gt.txt), per
// clip and overall: the share of frames tracked, the error of the tracked
// frames, the frames reported tracked at a wrong place, and the jitter, for
// our tracker with and without the failure check and for dlib beside it.
//
//   lindquaver-evaluate --clips DIR [--clips DIR ...] [--model FILE]
//       [--check off|on|both] [--dlib-model FILE] [--no-dlib] [--dlib-upsample N]
//       [--threads N] [--out FILE.md] [--face-size eyes|box]

#include "Metrics.h"

#include <opencv2/core.hpp>

#include <iosfwd>
#include <string>
#include <vector>

// Whether the arguments ask for the clip mode (--clips).
bool isClipMode(int argc, char** argv);
// Runs the clip mode; returns the program's exit code.
int runClipEvaluation(int argc, char** argv);

// Reads a gt.txt: one line per frame, "x0 y0 x1 y1 ..." in the frame's
// pixels. Every line must hold the same even number of values; the shapes
// come out as 2n x 1 CV_64F (all x, then all y). False, with the line and
// what is wrong in `error`, when the text is not such a file.
bool parseGroundTruth(std::istream& in, std::vector<cv::Mat>& shapes, std::string& error);

// One clip: its frames (%04d.jpg or .png in name order) and their ground truth.
struct MotionClip {
    std::string name;
    std::vector<std::string> frames;
    std::string pattern; // NAME/%04d.jpg, as brovik --video reads the clip
    std::vector<cv::Mat> truth;
};
// False (with the reason in `error`) when the folder is not such a clip, or
// the number of frames and of ground-truth lines differ.
bool loadMotionClip(const std::string& folder, MotionClip& clip, std::string& error);

// Figures of one tracker on one or more clips (added together with add()).
struct ClipFigures {
    int frames = 0;
    int tracked = 0;
    int wrong = 0;         // tracked frames with an NME above the threshold
    double errorSum = 0.0; // NME summed over the tracked frames
    Jitter jitter;
    std::vector<std::vector<double>> pointErrors; // per tracked frame, for the region table
    double meanError() const { return tracked > 0 ? errorSum / tracked : 0.0; }
    void add(const ClipFigures& other);
};
// shapes[t] empty where frame t was not tracked; errors over `size` of each frame's truth.
ClipFigures judgeClip(const std::vector<cv::Mat>& shapes, const std::vector<cv::Mat>& truth, double threshold,
                      FaceSize size = FaceSize::EyeCorners);
