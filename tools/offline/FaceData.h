#pragma once
// Annotated face photos: NAME.jpg with NAME.pts (68 landmarks) beside it.

#include <opencv2/core.hpp>

#include <limits>
#include <string>
#include <vector>

// Where a folder's annotators put the jaw points of a turned face.
enum class JawMarkup {
    Outline,  // on the visible outline of the face (the 300-W markup)
    Projected // where the jaw projects, seen or hidden behind the cheek (the 3D convention of aflw2000)
};

struct AnnotatedFace {
    std::string name;   // path of the photo
    cv::Mat grey;       // 8-bit grey photo
    cv::Mat shape;      // 2n x 1 CV_64F: all x, then all y (pixels)
    JawMarkup jaw = JawMarkup::Outline;
    // Head pose in degrees as the folder's poses.tsv gives it (FacePoses.h);
    // NaN where the folder has none.
    double yaw = std::numeric_limits<double>::quiet_NaN();
    double pitch = std::numeric_limits<double>::quiet_NaN();
    double roll = std::numeric_limits<double>::quiet_NaN();
};

// Reads a .pts file ("version", "n_points: N", "{", N lines "x y", "}").
// Returns an empty matrix when the file cannot be read or is malformed.
cv::Mat readPointsFile(const std::string& path);

// Every NAME.jpg in `folder` that has a readable NAME.pts, in name order.
// Photos are read as grey images unless `loadImages` is false.
std::vector<AnnotatedFace> loadFaceFolder(const std::string& folder, bool loadImages = true);

// Validation split: every fifth face of a folder (index % 5 == 4 in name order).
bool isValidationIndex(size_t index);
void splitFaces(const std::vector<AnnotatedFace>& faces, std::vector<AnnotatedFace>& training,
                std::vector<AnnotatedFace>& validation);
// The faces of every folder, each folder split as splitFaces splits it.
// False, after the line "PROGRAM: no annotated photos in FOLDER" on standard
// error, at the first folder that has none.
bool loadSplitFolders(const std::vector<std::string>& folders, const std::string& program,
                      std::vector<AnnotatedFace>& training, std::vector<AnnotatedFace>& validation);

// Landmark i of a horizontally flipped photo is landmark flip[i] of the original (68 points).
const std::vector<int>& mirrorPermutation68();
// The face flipped left-right (photo and points, with the permutation applied;
// the yaw and the roll change sign).
AnnotatedFace mirrorFace(const AnnotatedFace& face);

// Normalised mean error: mean point distance over the outer-eye-corner distance (points 36, 45).
double normalisedMeanError(const cv::Mat& predicted, const cv::Mat& annotated);
