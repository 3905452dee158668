#pragma once
// The model builder's last part: the refiner of the published landmarks,
// trained on the written model's own fits of the training faces, and the
// model file written again with it as its optional section.

#include "FaceData.h"
#include "fit/PatchTrainer.h"
#include "refine/RefinerStarts.h"
#include "refine/RefinerTrainer.h"

#include <iosfwd>
#include <string>
#include <vector>

struct RefinerBuildOptions {
    // Copies of the training faces added to them (addAugmentedCopies): one
    // plain copy of each by default, which gives every photo a second set of
    // fit starts and lent errors (validation photos 4.58 / 4.07 against
    // 4.64 / 4.05 without, clips 4.40% against 4.45%: docs/training.md).
    AugmentOptions augment{1};
    RefinerDataOptions data;
    RefinerTrainingOptions training;
    PatchTrainingOptions patches; // for out-of-fold fits (data.folds > 1)
    // Above 0: the refiner trained is the model's refiner of turned heads,
    // for the views turned at least this many degrees; 0: its refiner.
    double turnedFromDegrees = 0.0;
};

// faces: the training faces and their mirror images; group[k]: the photo
// face k comes from (a photo and its mirror share one). Reads the model file
// at modelPath, trains its refiner, and writes the file again with it.
// Throws std::runtime_error when the file cannot be read or written.
void buildModelRefiner(const std::string& modelPath, const std::vector<AnnotatedFace>& faces,
                       const std::vector<int>& group, const RefinerBuildOptions& options, std::ostream& progress);
