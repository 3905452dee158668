#pragma once
// Video mode of lindquaver-evaluate: per video, how much of it our tracker
// follows and how steadily, beside dlib's detector and predictor on the
// same frames where dlib is available.
//
//   lindquaver-evaluate --videos DIR | --video FILE [--video FILE ...]
//       [--model FILE] [--dlib-model FILE] [--no-dlib] [--dlib-upsample N]
//       [--max-frames N] [--check] [--out FILE.md]

#include <opencv2/core.hpp>

#include <iosfwd>
#include <string>
#include <vector>

// Whether the arguments ask for the video mode (--video or --videos).
bool isVideoMode(int argc, char** argv);
// Runs the video mode; returns the program's exit code.
int runVideoEvaluation(int argc, char** argv);

// Per-frame landmark shapes of one tracker on one video; an empty matrix
// where the frame was not tracked.
using ShapeTrack = std::vector<cv::Mat>;

// Mean landmark distance between consecutive shapes over the outer-eye-corner
// distance (points 36 and 45) of the later one; one value per frame t >= 1
// where frames t - 1 and t both have shapes, else a negative value.
std::vector<double> frameMotion(const ShapeTrack& shapes);

// Steadiness over the frames selected by `use` (motion of both trackers
// available): the mean motion over all of them and over the calmest tenth,
// the frames whose picture changes least from the previous one.
struct Steadiness {
    int frames = 0;
    int calmFrames = 0;
    double whole = 0.0;
    double calm = 0.0;
};
Steadiness steadiness(const std::vector<double>& motion, const std::vector<double>& pictureChange,
                      const std::vector<bool>& use);

// Mean absolute grey-level change from the previous frame (0 for the first).
std::vector<double> pictureChanges(const std::vector<cv::Mat>& frames);

// Whether every point of a 2D shape (2n x 1 CV_64F) lies inside a picture of
// this size (0 <= x < width, 0 <= y < height); false for an empty shape.
bool insidePicture(const cv::Mat& shape, const cv::Size& picture);

// Mean point distance between two shapes over the outer-eye-corner distance
// of `reference`.
double shapeDistance(const cv::Mat& shape, const cv::Mat& reference);
