#pragma once
// The model builder's last part: the refiner of the published landmarks,
// trained on the written model's own fits of the training faces, and the
// model file written again with it as its optional section.

#include "FaceData.h"
#include "PatchTrainer.h"
#include "RefinerStarts.h"
#include "RefinerTrainer.h"

#include <iosfwd>
#include <string>
#include <vector>

struct RefinerBuildOptions {
    RefinerDataOptions data;
    RefinerTrainingOptions training;
    PatchTrainingOptions patches; // for out-of-fold fits (data.folds > 1)
};

// faces: the training faces and their mirror images; group[k]: the photo
// face k comes from (a photo and its mirror share one). Reads the model file
// at modelPath, trains its refiner, and writes the file again with it.
// Throws std::runtime_error when the file cannot be read or written.
void buildModelRefiner(const std::string& modelPath, const std::vector<AnnotatedFace>& faces,
                       const std::vector<int>& group, const RefinerBuildOptions& options, std::ostream& progress);
