#pragma once
// The whole model build of lindquaver-train, callable from tests.

#include "detect/DetectorBuilder.h"
#include "refine/RefinerBuilder.h"
#include "model/ShapeModelBuilder.h"
#include "model/ViewBuilder.h"

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

struct TrainingConfig {
    std::vector<std::string> dataFolders;
    std::string outDir;
    unsigned seed = 1;
    int maxFaces = 0;       // 0: all training faces
    int maxValidation = 0;  // 0: all validation faces
    int threads = 0;
    ShapeModelOptions shape;
    // Factor on the stored eigenvalues. The fitter's prior weight is
    // 0.5 sigma^2 / eigenvalue and its clamp 3 sqrt(eigenvalue); a factor
    // below 1 strengthens both (0.25 measured best on the validation split).
    double priorScale = 0.25;
    ViewOptions views;
    int patchSize = 9;
    int jawPatchSize = 0; // 0: patchSize
    int searchSize = 11;
    std::vector<int> featureTypes = {0, 1, 2};
    int patchClassifier = 0; // 0 logistic regression, 1 ridge regression onto a Gaussian target
    double checkerEyeDistance = 16.0;
    std::string cascadePath = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml";
    bool searchDetector = false; // choose the settings by measurement on the training faces
    DetectorSettings detector{1.5, 1.05, 1, 20};
    int evaluateFaces = 100; // validation photos tracked with the written files at the end
    // The refiner of the published landmarks, trained on the written model's
    // own fits of the training faces; without it the model has none.
    bool trainRefiner = true;
    // The failure checker also learns from the fits of the near-miss starts
    // of CheckerFits (measured, not the default: see docs/training.md).
    bool checkerNearMisses = false;
    // Folders of photos without a human face whose fits the checker learns
    // to reject (NegativeFits: their training split only).
    std::vector<std::string> negativeFolders;
    // Each of their fits counts this many times in the checker's training
    // (they are few beside the faces' samples).
    int negativeCopies = 1;
    RefinerBuildOptions refiner;
};

// A failure the user can act on (missing data, unreadable cascade, ...), with
// the program's exit code.
struct TrainingError : std::runtime_error {
    TrainingError(const std::string& message, int exitCode) : std::runtime_error(message), code(exitCode) {}
    int code;
};

// Trains and writes the files; progress and measurements go to `progress`.
// Returns 0 on success; throws TrainingError.
int runTraining(const TrainingConfig& config, std::ostream& progress);

// Trains only the refiner of the model file outDir/face2.tracker.data, as
// runTraining would for that model, and writes the file again with it.
int runRefinerTraining(const TrainingConfig& config, std::ostream& progress);

