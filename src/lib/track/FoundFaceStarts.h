#pragma once
// How a found face becomes a track. The face's placement puts the initial
// shape into its box and gives the fitter's parameters of the start (start);
// a CNN face's start comes from its keypoints (KeypointPlacement: the mean
// 3D shape turned as they show; for a model of other than 68 points the HOG
// detector's frontal placement in its box). For a face of the HOG or the CNN
// detector, fits from that start turned and scaled
// about the face's centre compete with the fit from it, and the failure
// checker and the patch experts choose among them (fitBest); a face whose
// every fit the checker rejects is dismissed (dismisses), and so is one that
// the human-face gate does not admit (admits: HumanFaceGate's second opinion
// on the face's box, asked once its fits are not dismissed). A cascade face gets
// the one start from its box. The fitter, the checker and the shape are the
// caller's (LandmarkTracker); the placements are read with the model file.

#include "check/FailureChecker.h"
#include "detect/FaceSearch.h"
#include "detect/HumanFaceGate.h"
#include "detect/ShapePlacement.h"
#include "fit/LandmarkFitter.h"
#include "model/ModelExtensions.h"

#include <opencv2/core.hpp>

#include <functional>
#include <vector>

// Turns the 2D shape of a pose (the fitter's global parameters, 6 x 1 CV_64F)
// by `roll` (radians, image coordinates: positive is clockwise on the screen)
// about the image point (cx, cy): the angles and the translation change so
// that every projected point of any shape turns about that point.
void rollPose(cv::Mat& global, double roll, double cx, double cy);
// Scales the 2D shape of a pose by `scale` about the image point (cx, cy):
// the scale and the translation change so that every projected point of
// any shape moves to cx + scale (x - cx), cy + scale (y - cy).
void scalePose(cv::Mat& global, double scale, double cx, double cy);

// Turns the head of a pose (local and global parameters of `model`) to the
// yaw `yaw` (radians, about its own vertical axis) and then moves and scales
// it in the image so that the start it came from is what a fit of that
// start onto the turned shape would give: a turned face's box holds a
// frontal start smaller than the face is. `from` and `turned` are work
// matrices (2n x 1).
void turnPoseTo(ShapeModel& model, const cv::Mat& local, cv::Mat& global, double yaw, cv::Mat& from,
                cv::Mat& turned);

// The keypoints of a turned face show it less turned and smaller than it
// is (the network puts a profile's far eye further out than the shape
// model's eye lies): a CNN face's keypoint start is turned further, its yaw
// times yawGain, and grown by the share scaleSlope times its absolute yaw
// (radians), both about the start's centre. The trainer fits both on its
// faces (optional section "keypoint-start": the two numbers); without the
// section 1 and 0, the start as the keypoints give it.
struct KeypointStartCorrection {
    double yawGain = 1.0;
    double scaleSlope = 0.0;
};
extern const char* const kKeypointStartSection;
// The correction of the section of that name among `extensions`; the
// neutral one without it. A section that does not hold a yaw gain in
// [0.5, 2] and a scale slope in [-1, 1] is reported with the model-file
// error line and ModelError.
KeypointStartCorrection readKeypointStartSection(const std::vector<ModelExtension>& extensions);
ModelExtension keypointStartSection(const KeypointStartCorrection& correction);
// Applies the correction to a pose (local and global parameters of `model`);
// `shape` is a work matrix (2n x 1).
void correctKeypointStart(const KeypointStartCorrection& correction, ShapeModel& model, const cv::Mat& local,
                          cv::Mat& global, cv::Mat& shape);

class FoundFaceStarts {
public:
    // Writes the shape placed into a found face into `placed`, with the
    // placement of the detector that found it (see above).
    void placedShape(const FoundFace& face, cv::Mat& placed) const;
    // The fitter's parameters, and `shape`, for the start from a found face:
    // those estimated from its placed shape. For an upright face of the HOG
    // detector they are estimated once per filter, in a box of a fixed size,
    // and then scaled and moved into the face's box, which is exact for the
    // scale and offset that tell one box's placement from another's (the
    // estimation takes some fifty iterations, 3 ms); otherwise, and for the
    // cascade, estimated from the placed shape.
    void start(const FoundFace& face, LandmarkFitter& fitter, cv::Mat& shape);
    // REQUIRES: start(face, ...) has just set the fitter's parameters.
    // A head turned aside first: the fit from that start at the widest
    // window and, unless it scores convincingUnturnedScore, the fits from it
    // with the head turned to each of yaws (turnPoseTo; only those of the
    // side the first fit turned to, where it turned sideShownYaw or more);
    // a turned start's fit replaces the best when its own view's checker
    // scores it yawedStartMinScore or more and the checkers of both fits'
    // views score it yawedStartLead higher on average, and the best goes on
    // with the other windows (window after window is the fit with the whole
    // list, so a face whose unturned start wins fits as without yaws).
    // Then, for a HOG face whose best fit scores below convincingHogFitScore
    // and where keypointStartsOnHogFaces, the fit from the start of
    // keypointFace() (the CNN detector's face on the HOG face's box; asked
    // only here, and not found() where there is none), kept where the
    // checker scores it higher than the best; once kept, no further start. Then from that start turned by each of rolls about the
    // face's centre, kept when the checker scores the fit at least
    // turnedStartLead higher than the best before it; then from it scaled by
    // each of scales about the face's centre, kept when the checker scores
    // it no lower than the best and the patch experts agree with it
    // (LandmarkFitter::alignmentScore) at least scaledStartAlignmentGain
    // more. No further start once the best scores convincingStartScore.
    // ENSURES: the fitter holds the best fit's parameters, `shape` its shape;
    // returns the checker's score of it.
    double fitBest(const FoundFace& face, const cv::Mat& grey, const std::vector<int>& windowSizes,
                   int iterations, double clamp, double tolerance, LandmarkFitter& fitter,
                   MultiViewFailureChecker& checker, cv::Mat& shape,
                   const std::function<FoundFace()>& keypointFace = nullptr);
    // Whether a face whose best fit the checker scores `bestScore` is not
    // tracked (with dismissRejected, a score of 0 or less), with the failure
    // check or without it.
    bool dismisses(double bestScore) const { return dismissRejected && !(bestScore > 0.0); }
    // Whether a found face may start a track: false for a HOG or CNN face
    // that the gate judges no human one, where faces are dismissed at all
    // (dismissRejected) and humanFacesOnly; true for any other.
    bool admits(const FoundFace& face, const cv::Mat& grey)
    {
        return face.source == FoundFace::Source::Cascade || !dismissRejected || !humanFacesOnly ||
               humanFaces.admits(grey, face.rect);
    }
    // The per-filter starts are estimated afresh (after the placements change).
    void forgetStarts() { hogStarts_.assign(hogPlacements.size(), PlacementStart()); }

    // The cascade's placement of the initial shape (the tracker section).
    cv::Mat initialShape; // 2n x 1 CV_64F
    double placement[4] = {0.0, 0.0, 0.0, 0.0};
    // Placements for the HOG detector's boxes, one per filter, from the
    // "hog-placement" section (none without it).
    std::vector<ShapePlacement> hogPlacements;
    // The shape model's mean 3D shape (3n x 1), for a CNN face's start.
    cv::Mat shapeMean;
    // The correction of a CNN face's keypoint start (above).
    KeypointStartCorrection keypointCorrection;

    // Turns (radians), scales and yaws (radians) of the further starts; none
    // by default, the frame policy sets them.
    std::vector<double> rolls;
    std::vector<double> scales;
    std::vector<double> yaws;
    // Whether a HOG face's fit competes with the fit from the CNN detector's
    // keypoints on its box (fitBest); the frame policy sets it.
    bool keypointStartsOnHogFaces = false;
    // Whether a face whose every fit the checker rejects is not tracked; the
    // frame policy sets it.
    bool dismissRejected = false;
    // The second opinion on a found face (without its network it admits
    // every face) and whether it is asked; the frame policy sets both.
    HumanFaceGate humanFaces;
    bool humanFacesOnly = false;
    // A best fit the checker scores at least this high ends the search for
    // a better start, so that faces that fit well cost one fit.
    static constexpr double convincingStartScore = 0.68;
    // A HOG face's fit that the checker scores at least this high needs no
    // start from the CNN's keypoints: turned faces that a HOG filter placed
    // wrongly score up to about 1 (docs/frame-policy.md).
    static constexpr double convincingHogFitScore = 1.3;
    // How much higher the checker must score a turned start's fit.
    static constexpr double turnedStartLead = 0.2;
    // How much more (a share) the patch experts must agree with a scaled
    // start's fit. The measurements behind the three: docs/frame-policy.md.
    static constexpr double scaledStartAlignmentGain = 0.15;
    // The yawed starts: their lead, the score their own view's checker must
    // give them, the unturned score that makes them needless and the turn
    // (radians) that shows the side.
    static constexpr double yawedStartLead = 0.1;
    static constexpr double yawedStartMinScore = 0.3;
    static constexpr double convincingUnturnedScore = 1.3;
    static constexpr double sideShownYaw = 10.0 * CV_PI / 180.0;

private:
    // Parameters estimated from each HOG placement in the box of fixed size;
    // empty until first needed.
    struct PlacementStart {
        cv::Mat local, global;
    };
    std::vector<PlacementStart> hogStarts_;
    // The start from the found face and the best fit so far (fitBest).
    cv::Mat startLocal_, startGlobal_, bestLocal_, bestGlobal_;
    cv::Mat yawFrom_;   // the start's 2D shape, for a yawed start
    cv::Mat bestShape_; // the best yawed fit's 2D shape

    // The yawed starts of fitBest: leaves the fitter at the best one's
    // parameters fitted with the whole window list.
    void fitYawed(const cv::Mat& grey, const std::vector<int>& windowSizes, int iterations, double clamp,
                  double tolerance, LandmarkFitter& fitter, MultiViewFailureChecker& checker, cv::Mat& shape);
};
