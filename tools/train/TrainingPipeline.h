#pragma once
// The whole model build of lindquaver-train, callable from tests.

#include "detect/DetectorBuilder.h"
#include "refine/RefinerBuilder.h"
#include "model/ShapeModelBuilder.h"
#include "model/ViewBuilder.h"
#include "check/CheckerFits.h"

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

// What the faces of folders in the 3D convention (JawMarkup::Projected, as
// aflw2000: on faces turned beyond about 30 degrees the jaw lies where the
// hidden jaw would be, and the labels are less exact than the 300-W
// markup) are used for, stage by stage. Each threshold is an absolute yaw
// in degrees; a negative one uses them in no part of that stage.
struct ProjectedFaceUse {
    // Faces turned at least this far (by their poses.tsv) join the shape
    // model's modes, each with this weight against 1 for a 300-W-markup face
    // (which alone define its mean).
    double shapeFrom = 50.0;
    double shapeWeight = 0.1;
    // Views turned at least this far (their centre's yaw) also learn from the
    // projected faces the shape model puts in them: patch experts, failure
    // checker and its fits, and the HOG placements of the faces found there.
    double viewsFrom = 30.0;
    // ... but their jaw points (0-16) train the jaw experts only of views
    // turned at least this far: nearer the front, the 300-W markup's outline
    // is what the jaw experts learn.
    double jawFrom = 30.0;
    // Faces turned at least this far (by their poses.tsv) join the refiner's
    // training (the refiner of the views nearer the front where the model
    // has a refiner of turned heads).
    double refinerFrom = -1.0;
};

// The refiner of turned heads: it refines the fits of the views turned at
// least viewsFrom degrees, trained on the faces in the 3D convention turned
// at least facesFrom (by their poses.tsv); viewsFrom 0 or less, or no
// folder in the 3D convention: none, one refiner refines every view.
struct TurnedRefinerUse {
    double viewsFrom = 50.0;
    double facesFrom = 40.0;
};

struct TrainingConfig {
    std::vector<std::string> dataFolders;
    // Folders whose jaw follows the 3D convention; each needs its poses.tsv.
    std::vector<std::string> projectedFolders;
    ProjectedFaceUse projected;
    TurnedRefinerUse turnedRefiner;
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
    // The failure checker also learns from fits of starts with the head
    // turned to these yaws (degrees; CheckerFits): the fits that end in a
    // wrong view.
    std::vector<double> checkerYaws = wrongViewYaws();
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

