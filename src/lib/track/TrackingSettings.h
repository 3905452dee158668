#pragma once
// What the frame policy (FrameTracker.h) is told and what it tells: the
// settings of a run, by rule, with their defaults; what one frame did; the
// faces tracked in the latest frame.

#include "detect/CnnFaceDetector.h"
#include "detect/MoreFacesSearch.h"
#include "refine/RefinementEnsemble.h"
#include "track/LandmarkTracker.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// The settings of a run; the numbers are the frame policy's rules
// (FrameTracker.h).
struct TrackingSettings {
    std::vector<int> wideWindows{11, 9, 7}; // 1
    std::vector<int> narrowWindows{7};      // 1
    int iterations = 5;                     // 2
    double clamp = 3.0;                     // 2
    double tolerance = 0.01;                // 2
    int framesPerDetection = -1;            // 3: negative, detect only when needed
    bool checkFailure = false;              // 7: the failure checker judges every fit
    bool refine = true;                     // 8: the model's refiner, where it has one, moves the fit
    double refinementBlend = 0.5; // 9: share of this frame's refinement in the blend (1: no blend)
    // 8: how often the refiner runs on the fit and how its runs are combined
    // (by default on the picture and on its mirror image, averaged).
    RefinementEnsembleSettings ensemble;
    // 10: the next frame continues from the refined shape (the model's
    // parameters estimated from it) instead of from the fit.
    bool continueFromRefined = true;
    // 9: displacements from the frame before below this share of the
    // reference scale (the outer-eye-corner distance) are damped; 0: none.
    double steadiness = 0.05;
    // 5: turns of the further starts (degrees, clockwise on the screen) and
    // their scales about the face's centre; empty: none.
    std::vector<double> rolledStarts{15.0, -15.0};
    std::vector<double> scaledStarts{0.85, 1.15};
    // 5: before those, starts with the head turned to each of these yaws
    // (degrees; e.g. -35, 35, -65, 65, -80, 80); empty: none, the default:
    // with the CNN detector's keypoint starts they did not help
    // (docs/frame-policy.md).
    std::vector<double> yawedStarts;
    // 5: a HOG face whose first fit is not beyond doubt is also fitted from
    // the CNN detector's keypoints on its box (where its network is installed).
    bool keypointStartsOnHogFaces = true;
    // 6: off only where the checker is not trained yet (the model builder's
    // own fits).
    bool dismissRejectedStarts = true;
    // 6: a found face the human-face gate does not admit is dismissed too
    // (where dismissRejectedStarts; off: only to measure what it does).
    bool humanFacesOnly = true;
    // The detector that starts the tracking (HOG only where the model has
    // its placement; see DetectorChoice).
    DetectorChoice detector = DetectorChoice::Hog;
    int framesPerConfirmation = 30; // 11: tracked frames between confirmations; 0 or less: none
    double doubtfulScore = 0.35;    // 11: with the check, a score below this asks for one at once
    // 11: a confirmation that finds no face has the checker judge the fit;
    // off only where the checker is not trained yet (the model builder's fits).
    bool endRejectedTracks = true;
    double changedPictureMatch = 0.45; // 11: a template match below this is a changed picture
    double convincingScore = 0.68;     // 11: after a changed picture, the score a fit needs to go on
    bool asynchronousDetection = false; // 12
    int maxFaces = 1;                   // 14: faces followed at once; 1: one
    MoreFacesSearch::Settings moreFaces; // 17: the search for more while some are tracked
    // The CNN face detector's network file, whose stages the HOG search
    // runs besides its own (FaceSearch, CnnFaceDetector); empty: none, the
    // HOG stages alone.
    std::string faceNetwork = CnnFaceDetector::defaultNetworkPath();
};

// What one frame did.
struct FrameResult {
    bool tracked = false;              // the fit was accepted: the next frame continues from it
    // The frame started from a detection: the face detector ran in it, or,
    // while lost, the search's schedule gave it no stage (rule 4).
    bool startedFromDetection = false;
    // The frame found its start, a rectangle from detection or re-location
    // (or the given shape of trackFrom), so the tracker's shape was fitted in
    // this frame, also when it was then not accepted.
    bool faceFound = false;
    cv::Rect face; // rectangle from detection or re-location; empty for trackFrom and when none
    int view = -1; // view of the fitted pose; -1 when nothing was fitted
    bool confirming = false; // a confirmation scan ran in this frame (or was handed to the worker)
    bool confirmed = false;  // a confirmation found the tracked face among the detector's
    bool restarted = false; // the frame started again from a face the tracked shape did not cover
    // A confirmation found no face and the checker rejected the fit (rule
    // 11): the track ended in this frame, which is not tracked.
    bool endedByCheck = false;
};

// A face tracked in the latest frame (handles on the tracker's storage,
// valid until the next frame).
struct FaceInFrame {
    int id = -1;
    cv::Mat shape;            // the published shape, 2n x 1 CV_64F
    cv::Mat globalParameters; // pose of the fit, as FrameTracker::globalParameters
    int view = -1;            // view of the fitted pose
    double checkScore = 0.0;  // the failure checker's score; NaN where not scored in this frame
};
