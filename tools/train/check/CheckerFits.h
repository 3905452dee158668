#pragma once
// Fits for the failure checker to judge: on each annotated photo, the
// tracker's fit after three still frames (as the evaluator tracks a photo),
// started from the detector and from starts that make the fitter lock onto
// the wrong features or settle on the face: the model's initial shape
// aligned to the annotation and then
//   - jittered slightly (by up to 8% in size and place and 5 degrees),
//   - shrunk to half the face's size and moved onto the nose and mouth,
//   - grown to one and a half times the face's size,
//   - shifted by a quarter of the face's size,
//   - rolled by 15 to 30 degrees,
//   - shifted up or down by 0.1 to 0.2 of the face's size;
// and, where the HOG detector finds the face, the shape its placement puts
// into the detector's box scaled about the box's centre
//   - by 0.8 to 0.9,
//   - by 1.1 to 1.2:
// the near misses that the frame policy's scaled starts end in (the chin on
// the neck or the collar, the mouth on the chin), which the checker must
// rank below the right fit of the same face;
// and the initial shape aligned to the annotation with the head turned
// to each of the given yaws (turnPoseTo), as the frame policy's
// yawed starts turn a box's start: the fits that end in a wrong view.
// For a face in the 3D convention (JawMarkup::Projected) the starts from
// the annotation begin at the model's mean shape in the annotation's pose
// instead of the aligned initial shape, since a frontal shape aligned to a
// turned face starts far from it.
// A fit is right below 0.08 of the face's fitErrorScale (the eye distance
// for the 300-W markup) and wrong above 0.15 (the band between is left out
// of both). The trainer learns from the fits on
// training faces; the evaluator measures the checker on validation faces.

#include "FaceData.h"
#include "track/FrameTracker.h"

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct CheckedFit {
    int face = 0;      // index into the faces passed in
    int start = 0;     // kind of start, 0 the detector, 1 to 8 the list above, kYawedKinds + k the k-th yaw
    cv::Mat shape;     // the fitted 2D shape
    double error = 1.0;
    int view = 0;      // the fitter's view for the fit
    bool right() const { return error < kRightFit; }
    bool wrong() const { return error > kWrongFit; }
    static constexpr double kRightFit = 0.08;
    static constexpr double kWrongFit = 0.15;
    static constexpr int kYawedKinds = 9;
};

// The yaws (degrees) of those starts by default: the fits that end in a
// wrong view, from the front to profile either way.
const std::vector<double>& wrongViewYaws();
// `start` with the head turned to each of `degrees` (turnPoseTo).
std::vector<cv::Mat> yawedStarts(LandmarkTracker& tracker, const cv::Mat& start, const std::vector<double>& degrees);

// Start kinds 1 to 6 of the list above for a face of the given annotated
// shape, made from `base` (annotationStart). Deterministic for a seed.
std::vector<cv::Mat> hardStarts(const cv::Mat& base, const cv::Mat& annotated, unsigned seed);
// Start kinds 7 and 8: `placed` (the placement's shape in the detector's
// `box`) scaled about the box's centre. Deterministic for a seed.
std::vector<cv::Mat> scaledDetectionStarts(const cv::Mat& placed, const cv::Rect& box, unsigned seed);

// Fits of every face from every start (the detector's too, where
// `withDetection`; the near misses, kinds 6 to 8, where `nearMisses`, 7 and
// 8 where the tracker's model has the HOG placement and the detector finds
// the face; the yawed ones for each of `yaws`, degrees); trackers come from
// `makeTracker`, one per worker. Fits whose frame found no face are left out.
std::vector<CheckedFit> fitsFromHardStarts(const std::function<std::unique_ptr<FrameTracker>()>& makeTracker,
                                           const std::vector<const AnnotatedFace*>& faces, bool withDetection,
                                           bool nearMisses, const std::vector<double>& yaws, unsigned seed,
                                           int threads);
