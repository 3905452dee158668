#pragma once
// Failure checker of one view: a linear classifier on the normalised face
// texture (the checker's own warp and normalisation), positives at annotated
// shapes, negatives at displaced, scaled and rotated shapes and at regions
// without a face.

#include "FaceData.h"
#include "check/FailureChecker.h"

#include <iosfwd>
#include <vector>

struct CheckerOptions {
    int negativesPerFace = 8;
    int positivesPerFace = 2;   // the annotation, then slightly jittered copies
    double ridge = 1.0;         // weight of the L2 penalty (relative to the sample count)
    double acceptShare = 0.99;  // share of training positives the bias accepts
    unsigned seed = 1;
    int threads = 0;
};

struct CheckerScores {
    int positives = 0, negatives = 0;
    int truePositives = 0, trueNegatives = 0;
    double accuracy() const
    {
        const int all = positives + negatives;
        return all > 0 ? double(truePositives + trueNegatives) / all : 0.0;
    }
};

// A random similarity perturbation of a shape that moves it off the face:
// a shift of 0.2 to 0.6 face sizes (or about one, onto the background), a
// scale change beyond 25% or a rotation of 20 to 45 degrees, or
// combinations; and the near misses that a fit can end in: half or one and
// a half times the size inside the face, a quarter face shifted, rolled by
// 15 to 30 degrees.
cv::Mat perturbedShape(const cv::Mat& shape, cv::RNG& rng, bool small);

// A shape on a photo that the checker must accept (positive) or reject,
// such as a fit that settled on the face or slid onto the wrong features.
struct LabelledShape {
    const AnnotatedFace* face = nullptr;
    cv::Mat shape;
    bool positive = false;
};

// Trains weights and bias of `checker` (whose warp is set) on the faces;
// negatives come from the same photos, and `extra` adds labelled shapes.
// Returns the scores on the training samples.
CheckerScores trainFailureChecker(FailureChecker& checker, const std::vector<const AnnotatedFace*>& faces,
                                  const CheckerOptions& options, std::ostream& progress,
                                  const std::vector<LabelledShape>& extra = {});

// Scores the checker on faces: positives at the annotations, negatives drawn
// like the training negatives (with `seed`).
CheckerScores scoreFailureChecker(const FailureChecker& checker, const std::vector<const AnnotatedFace*>& faces,
                                  int negativesPerFace, unsigned seed, int threads);
