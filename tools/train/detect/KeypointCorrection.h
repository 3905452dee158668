#pragma once
// The correction of the CNN detector's keypoint starts (KeypointStartCorrection
// of track/FoundFaceStarts.h), fitted on annotated faces. A face counts where
// the network finds a box whose centre lies in the box of its annotation; its
// keypoint start (FoundFaceStarts::placedShape) and its annotation each give
// the shape model's pose (estimateParameters). The yaw gain is the least-squares
// factor from the start's yaw to the annotation's over the faces whose start is
// turned 10 degrees or more to the annotation's side; the scale slope the
// least-squares slope of the annotation's scale over the start's, less 1,
// against the start's absolute yaw, over every face that counts.

#include "FaceData.h"
#include "track/FoundFaceStarts.h"

#include <string>
#include <vector>

struct KeypointCorrectionFit {
    KeypointStartCorrection correction;
    int faces = 0;       // faces that count
    int turnedFaces = 0; // of those, the ones behind the yaw gain
    bool networkLoaded = false;
};

// modelText: a tracker model file's text (its shape model and placements);
// deterministic for the faces, whatever the thread count.
KeypointCorrectionFit fitKeypointCorrection(const std::string& modelText, const std::vector<const AnnotatedFace*>& faces,
                                            int threads);
