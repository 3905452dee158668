#pragma once
// A face a search found, to start tracking from, and the choices among the
// faces of a search: which of one scan's faces to start from (the largest
// of the strong ones), when a found face is one the caller follows already,
// and how the faces of a search's successive stages combine into its result.

#include "detect/CnnFaceDetector.h"
#include "detect/HogFaceDetector.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

// A face to start tracking from: its box in frame pixels, its roll (radians,
// image coordinates) and which detector's placement puts the shape into it.
struct FoundFace {
    enum class Source { None, Hog, Cascade, Cnn };
    cv::Rect rect;
    double roll = 0.0;
    int filter = 0;          // the HOG filter that found it (FaceBox::filter)
    double confidence = 0.0; // the HOG filter's score above its threshold; the CNN's score (0 to 1)
    Source source = Source::None;
    // The CNN detector's keypoints (CnnFace::Keypoint), frame pixels; its
    // faces start from them (KeypointPlacement).
    std::array<cv::Point2d, 6> keypoints{};
    bool found() const { return source != Source::None && rect.width > 0 && rect.height > 0; }
};

// The face to start from among the faces of one scan (the first of
// strongFaces); none (not found()) for an empty list.
FoundFace chosenFace(const std::vector<FoundFace>& faces);
// The faces to start from among the faces of one scan: those at least half
// as strong as the strongest, largest first (the first is chosenFace's).
std::vector<FoundFace> strongFaces(const std::vector<FoundFace>& faces);

// Whether two boxes share at least `share` of the smaller one's area.
bool boxesShare(const cv::Rect2d& a, const cv::Rect2d& b, double share);
// A found face is one that the caller follows already where its box and the
// followed face's share this much of the smaller one (faces side by side in
// a picture share less).
constexpr double kFollowedFaceShare = 0.25;

// Whether a found face is one the caller does not follow yet.
using NewFaceTest = std::function<bool(const FoundFace&)>;

// The HOG detector's boxes and the CNN detector's faces as found faces.
std::vector<FoundFace> foundFaces(const std::vector<FaceBox>& boxes);
std::vector<FoundFace> cnnFoundFaces(const std::vector<CnnFace>& faces);

// Adds a stage's faces to `found`, the faces of the search's stages before
// (`smallest`: per face of `found` the smallest box its stage finds, 0 where
// not known; `stageSmallest` this stage's), while it holds fewer than
// `wanted`: the strong ones among those isNew accepts (where set) whose
// centre lies in no face found before. A face found at about the smallest
// box its stage finds gives way to a smaller box of this stage around its
// centre.
void addStageFaces(const std::vector<FoundFace>& stageFaces, double stageSmallest, std::size_t wanted,
                   const NewFaceTest& isNew, std::vector<FoundFace>& found, std::vector<double>& smallest);
