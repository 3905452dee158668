#pragma once
// Whether a found face is a human one: the second opinion that keeps animal
// faces (a pet beside the user) from becoming a track. dlib's HOG filters
// and BlazeFace both put boxes on close-up cat and dog faces, and BlazeFace
// scores them about as high as many human faces; its feature maps tell the
// two apart better than its score does.
//
// score(): BlazeFace (CnnFaceDetector::centreFeatures) on the square of
// kRegionSides times the face box's longer side about the box's centre, the
// activations its score heads read at the square's centre, weighed by a
// linear probe (HumanFaceProbe: weights . features + bias) that
// lindquaver-facegate (tools/facegate) learnt from the training split of the
// annotated human faces against the training split of the animal photos
// (every fifth photo of each folder is held out; the measurements are in
// docs/detectors.md). admits(): a score of at least the probe's threshold,
// the score below which lies a small share of the human training faces.
// Without the network (or with another file) every face is admitted, as
// before the gate. One thread at a time (the network's state); a copy builds
// a network of its own.

#include "detect/CnnFaceDetector.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// A linear probe on CnnFaceDetector::centreFeatures.
struct HumanFaceProbe {
    std::vector<double> weights; // CnnFaceDetector::kFeatureCount
    double bias = 0.0;
    double threshold = 0.0;
    // The probe the library ships (detect/HumanFaceProbeWeights.h).
    static HumanFaceProbe shipped();
    double score(const cv::Mat& features) const;
};

class HumanFaceGate {
public:
    // The square the network sees, in sides of the face's box.
    static constexpr double kRegionSides = 2.0;

    HumanFaceGate() = default; // no network: admits every face
    explicit HumanFaceGate(const std::string& networkPath, HumanFaceProbe probe = HumanFaceProbe::shipped());

    // Whether the network is loaded (the gate judges).
    bool judges() const { return cnn_.loaded(); }
    // The network file it was made with ("" for the default gate).
    const std::string& networkPath() const { return networkPath_; }
    // The probe's score of the face whose box is `box` (frame pixels) in an
    // 8-bit grey frame; NaN where the gate does not judge.
    double score(const cv::Mat& grey, const cv::Rect& box);
    bool admits(const cv::Mat& grey, const cv::Rect& box);
    const HumanFaceProbe& probe() const { return probe_; }
    // The square's features (empty where the gate does not judge), for the
    // probe's training, and where given the network's own score of its
    // centre (CnnFaceDetector::centreFeatures).
    cv::Mat features(const cv::Mat& grey, const cv::Rect2d& box, double* centreScore = nullptr);

private:
    std::string networkPath_;
    CnnFaceDetector cnn_;
    HumanFaceProbe probe_;
};
