#pragma once
// Puts the trained parts into a LandmarkTracker and writes the three model
// files through the classes' own section writers.

#include "detect/FaceDetector.h"
#include "check/FailureChecker.h"
#include "fit/Patch.h"
#include "model/ShapeModel.h"
#include "detect/ShapePlacement.h"
#include "track/FoundFaceStarts.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

struct TrackerParts {
    cv::Mat basis, eigenvalues, mean; // shape model
    cv::Mat referenceShape;
    std::vector<cv::Mat> viewCentres;
    std::vector<cv::Mat> visibility;
    std::vector<std::vector<MultiPatch>> experts; // [view][landmark]
    FaceDetector detector;                        // settings and cascade
    std::vector<FailureChecker> checkers;         // one per view
    cv::Mat initialShape;
    double placement[4] = {0, 0, 0, 0};
    std::vector<ShapePlacement> hogPlacements; // none: the file has no "hog-placement" section
    // The CNN detector's keypoint starts' correction; the neutral one: no
    // "keypoint-start" section.
    KeypointStartCorrection keypointCorrection;
};

// The tracker model file's text.
std::string trackerModelText(const TrackerParts& parts);

// Writes DIR/face2.tracker.data, DIR/face.con.data and DIR/face.tri.data.
// Throws std::runtime_error when a file cannot be written.
void writeModelFiles(const std::string& directory, const TrackerParts& parts, const cv::Mat& triangulation,
                     const cv::Mat& connectivity);
