#pragma once
// Where the refiner's training starts come from: the tracker's own fits of
// the training faces, so that the refiner learns to correct the fitter's
// errors rather than a box's. And the augmented copies of the training faces
// that both the fits and the refiner train on.

#include "FaceData.h"
#include "fit/PatchTrainer.h"
#include "refine/RefinerTrainer.h"

#include <opencv2/core.hpp>

#include <iosfwd>
#include <string>
#include <vector>

struct FitStartOptions {
    int startsPerFace = 6;  // fits per face; the first from the unperturbed placed start
    // The placed start (annotationStart: the model's initial shape aligned to
    // the annotation, or the mean at the annotation's pose for a face in the
    // 3D convention) is perturbed by a random similarity about the shape's
    // centre: shift uniform in +-shift times the face's fitErrorScale (the
    // outer-eye-corner distance for the 300-W markup) per axis, scale in
    // 1 +- scale, rotation in +-rotation radians.
    double shift = 0.15;
    double scale = 0.1;
    double rotation = 0.15;
    int frames = 3;         // frames of the still picture: the shape of the last is the start
    unsigned seed = 1;
    int threads = 0;
};

// The shapes the tracker of `modelText` (a tracker model file's text) ends at
// on each face: result[k * startsPerFace + s] for face k, start s.
std::vector<cv::Mat> fitterShapes(const std::string& modelText, const std::vector<const AnnotatedFace*>& faces,
                                  const FitStartOptions& options);

// The same, each fold of the faces fitted by the model with patch experts
// trained on the other folds only (face k in fold k % folds; `group[k]`,
// when given, puts faces of one group, such as a photo and its mirror image,
// in the fold of the group). Out-of-fold fits err as fits of unseen faces do.
std::vector<cv::Mat> outOfFoldFitterShapes(const std::string& modelText, const std::vector<AnnotatedFace>& faces,
                                           const std::vector<int>& group, int folds,
                                           const PatchTrainingOptions& patchOptions,
                                           const FitStartOptions& options, std::ostream& progress);

struct AugmentOptions {
    int copies = 0;             // augmented copies per face (the face itself is not included)
    double rotation = 0.0;      // in-plane rotation, uniform in +-rotation degrees
    double scale = 0.0;         // uniform in 1 +- scale
    double gain = 0.0;          // contrast: grey levels times 1 +- gain (uniform)
    double bias = 0.0;          // brightness: plus uniform +-bias grey levels
    double blur = 0.0;          // Gaussian blur of sigma uniform in [0, blur] pixels
    double noise = 0.0;         // Gaussian noise of sigma uniform in [0, noise] grey levels
    // Share of the copies that get an occluder (see occludeFace), after the
    // alterations above; its area is uniform in [occlusionMin, occlusionMax]
    // of the face's box.
    double occlusion = 0.0;
    double occlusionMin = 0.10;
    double occlusionMax = 0.35;
    unsigned seed = 1;
};

// `copies` altered copies of every face, face by face; the annotation moves
// with the picture. An occluder leaves the annotation where it is: the
// refiner learns to place the points it hides from the rest of the face.
std::vector<AnnotatedFace> augmentFaces(const std::vector<AnnotatedFace>& faces, const AugmentOptions& options);
// Appends the augmented copies of `faces` (augmentFaces) to it, each copy in
// the group of the face it was made from, so that copies of one photo never
// lend each other their errors.
void addAugmentedCopies(std::vector<AnnotatedFace>& faces, std::vector<int>& group, const AugmentOptions& options);

// Covers part of `grey` with an occluder, as a hand or an object in front
// of the face would: a rectangle or an ellipse of area uniform in
// [minShare, maxShare] of the box of `shape` (the annotation's bounding
// box), aspect ratio 1:2 to 2:1, entirely inside that box, its centre more
// often in the box's lower half and at its sides. Half of the occluders are
// filled with a piece of `texture` from outside the box `textureFace` of
// that picture (a background of another photo), the others, and those for
// which no such piece fits, with a grey level and noise. Returns the
// occluded pixels' mask (255 where covered). Deterministic in `seed`.
cv::Mat occludeFace(cv::Mat& grey, const cv::Mat& shape, const cv::Mat& texture, const cv::Rect& textureFace,
                    double minShare, double maxShare, unsigned seed);

// The annotation's bounding box in whole pixels, clipped to a picture of `size`.
cv::Rect shapeBox(const cv::Mat& shape, cv::Size size);

// Starts made by moving the annotation of face k by the fitter's error on
// another face: error j (fit minus annotation) taken into face k's frame
// by the similarities of the two annotations, times a factor uniform in
// [1 - spread, 1 + spread]. `errorGroups[j]` groups faces that must not
// lend each other their errors (a photo and its mirror image). Returns
// `perFace` starts per face, result[k * perFace + t].
std::vector<cv::Mat> transplantedStarts(const std::vector<cv::Mat>& truths, const std::vector<int>& truthGroups,
                                        const std::vector<cv::Mat>& fits, const std::vector<cv::Mat>& fitTruths,
                                        const std::vector<int>& fitGroups, int perFace, double spread,
                                        unsigned seed);

// Everything that decides the refiner's training samples.
struct RefinerDataOptions {
    FitStartOptions fits;
    int folds = 0;                 // more than 1: the fits come from out-of-fold patch experts
    int transplants = 6;           // starts per face with another face's fitter error
    double transplantSpread = 0.5;
    // Fits further than this (fitError: the NME for the 300-W markup) from the
    // annotation are left out: the refiner corrects a fit on the face, it does not find it.
    double maxStartError = 0.15;
};

// The fits the samples start from (fitterShapes or outOfFoldFitterShapes).
std::vector<cv::Mat> refinerTrainingFits(const std::string& modelText, const std::vector<AnnotatedFace>& faces,
                                         const std::vector<int>& group, const RefinerDataOptions& options,
                                         const PatchTrainingOptions& patchOptions, std::ostream& progress);

// The samples: every usable fit of every face, then the transplanted starts.
std::vector<RefinerSample> refinerSamples(const std::vector<AnnotatedFace>& faces, const std::vector<int>& group,
                                          const std::vector<cv::Mat>& fits, const RefinerDataOptions& options);
