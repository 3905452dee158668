#pragma once
// Fits on photos without a human face (animal faces, say) for the failure
// checker to reject: what the tracker ends in where a detector puts a box on
// such a photo. Only the training split of a folder is used: every fifth
// photo in name order (index % 5 == 4, as the annotated folders hold out
// their validation faces) is held out, so that the evaluator can measure on
// photos the checker never saw (lindquaver-evaluate --face-free DIR --split
// validation).
//
// On each photo and its mirror image, shown as the evaluator shows a still
// (as it is): the CNN detector's faces down to a score of kNegativeCnnScore,
// turned or not (lower than the search's, so that more of the boxes it might
// give are learnt) and the face of the search's HOG stages; from each, the tracker's fit after
// three still frames from the face's placed start, that start scaled by
// 0.85 and 1.15 about the box's centre, and turned by 15 degrees either way.

#include "FaceData.h"
#include "track/FrameTracker.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

constexpr double kNegativeCnnScore = 0.3;

// The training split of the photos (*.jpg, *.png) of `folder`, in name
// order, as grey pictures without points, each followed by its mirror image;
// heldOut, when given, gets the number left out. Empty when the folder holds
// no readable photo.
std::vector<AnnotatedFace> negativePhotos(const std::string& folder, int* heldOut = nullptr);

struct NegativeFit {
    int photo = 0;  // index into the photos passed in
    cv::Mat shape;  // the fitted 2D shape
    int view = 0;   // the fitter's view for it
};

// The fits above; trackers come from `makeTracker`, one per worker (their
// checkers untrained: the fits must not depend on them). Deterministic.
std::vector<NegativeFit> fitsOnNegatives(const std::function<std::unique_ptr<FrameTracker>()>& makeTracker,
                                         const std::vector<AnnotatedFace>& photos, int threads);
