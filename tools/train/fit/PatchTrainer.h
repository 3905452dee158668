#pragma once
// Training of the patch experts: per view and landmark, a linear classifier on
// normalised reference-frame patches (one per feature type) whose weights
// become the template, with a logistic calibration of its correlation scores.

#include "FaceData.h"
#include "fit/Patch.h"

#include <opencv2/core.hpp>

#include <iosfwd>
#include <vector>

struct PatchTrainingOptions {
    int patchSize = 11;                 // template side in reference-frame pixels
    int jawPatchSize = 0;               // template side of the jaw line (points 0-16 of 68); 0: patchSize
    int searchSize = 11;                // response-map side the experts are calibrated for
    std::vector<int> featureTypes = {0}; // one Patch per type, in this order
    unsigned seed = 1;
    int threads = 0;                    // 0: hardware concurrency

    // Also train on the left-right mirror image of every face.
    bool addMirrored = true;
    // View of the mirror image of a face of view v; empty: viewCount - 1 - v
    // (views ordered by yaw, symmetric about the middle one).
    std::vector<int> mirrorViews;

    int jitteredCopies = 2;             // extra samples per face with scale/rotation jitter
    double scaleJitter = 0.05;          // relative, uniform in [-s, s]
    double rotationJitter = 0.08;       // radians, uniform in [-r, r]
    int negativesPerSample = 8;         // negatives per positive (ridge: random placements beyond 2 pixels)
    int negativeMinOffset = 1;          // Chebyshev distance of negatives, in reference pixels
    int negativeMaxOffset = 0;          // 0: search radius + 3
    double regularisation = 1e-4;       // L2 weight, relative to the total sample weight
    // 0: logistic regression, positives at the annotation against negatives
    // around it; 1: ridge regression of every placement's score onto a
    // Gaussian of its distance from the annotation (sigma targetSigma).
    int classifier = 0;
    double targetSigma = 1.0;
    int calibrationEvery = 5;           // every k-th face of a view calibrates instead of training (0: none)
    // With several feature types: one classifier on the concatenated features
    // (jointTraining; its weights are split into the templates), and one
    // calibration of all types' scores together (jointCalibration) instead of
    // one per patch. Measured: joint training with per-patch calibration
    // tracks best.
    bool jointTraining = true;
    bool jointCalibration = false;
    double sharpness = 1.0;             // factor on the calibrated scale (and bias)
    // Per view: whether the jaw points (0-16) of faces in the 3D convention
    // (JawMarkup::Projected) train the view's jaw experts; where not, only
    // the 300-W-markup faces' jaws do (their other points train as any).
    // Empty: every view. A view left with fewer than minimumOutlineJawFaces
    // such faces borrows its jaw experts (as below).
    std::vector<char> projectedJaw;
    int minimumOutlineJawFaces = 40;
    // Yaw of each view (radians): a view's landmark without an expert of its
    // own borrows the expert of the view nearest in yaw that has one; empty:
    // nearest in index.
    std::vector<double> viewYaws;
};

// faces: training faces (grey images, annotated 2n x 1 shapes); faceView[k]:
// view of face k, -1 to leave it out. visibility: per view, n x 1 CV_32S.
// Returns experts[view][landmark]. Landmarks hidden in a view get the expert of
// the same landmark from the nearest view where it is visible.
std::vector<std::vector<MultiPatch>> trainPatchExperts(const std::vector<AnnotatedFace>& faces,
                                                       const std::vector<int>& faceView,
                                                       int viewCount, const cv::Mat& referenceShape,
                                                       const std::vector<cv::Mat>& visibility,
                                                       const PatchTrainingOptions& options,
                                                       std::ostream& progress);

// Localisation of the experts alone, on faces placed by their annotation:
// every visible landmark's window is sampled around a start displaced from the
// annotated point (uniform in [-maxStartOffset, maxStartOffset]^2 reference
// pixels), and the estimate is compared with the annotated point. Errors are
// in reference-frame pixels.
struct PatchLocalisation {
    int samples = 0;
    double startError = 0.0;     // mean distance of the starts
    double peakError = 0.0;      // mean distance of the response-map maximum
    double meanShiftError = 0.0; // mean distance after kernel mean-shift from the start
    double referenceEyeDistance = 0.0; // outer-eye-corner distance of the reference shape
    std::vector<double> landmarkPeakError;      // per landmark, mean over its samples
    std::vector<double> landmarkMeanShiftError;
};

PatchLocalisation measurePatchLocalisation(const std::vector<std::vector<MultiPatch>>& experts,
                                           const std::vector<AnnotatedFace>& faces,
                                           const std::vector<int>& faceView,
                                           const cv::Mat& referenceShape,
                                           const std::vector<cv::Mat>& visibility, int searchSize,
                                           double maxStartOffset, unsigned seed, int threads = 0);
