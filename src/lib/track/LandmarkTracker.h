#pragma once
// Tracking controller: per frame, detection and placement or template
// re-location, the fit, the optional failure check and the template renewal.
// The choice of windows and settings from frame to frame, and the reaction
// to a frame that was not tracked, are the caller's (see FrameTracker.h).

#include "detect/FaceDetector.h"
#include "detect/FaceSearch.h"
#include "check/FailureChecker.h"
#include "fit/LandmarkFitter.h"
#include "model/ModelExtensions.h"
#include "refine/ShapeRefiner.h"
#include "detect/ShapePlacement.h"
#include "track/TemplateSearch.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <string>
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

// Which detector starts the tracking: dlib's HOG detector (FaceSearch)
// where the model has a placement for its boxes, otherwise, or when asked,
// the model's own cascade alone.
enum class DetectorChoice { Hog, Cascade };

// How the last frame began, written by track() and trackFrom().
struct FrameStart {
    bool fromDetection = false; // the face detector ran in this frame
    bool fromShape = false;     // trackFrom(): the frame began from a given shape
    cv::Rect face;              // detection or re-location rectangle; empty when none was found
};

class LandmarkTracker {
public:
    // What a followed face carries from one frame to the next: the fitter's
    // parameters, the shape, the template and where it was cut, the frame
    // count since its detection, its latest check score and start. A policy
    // that follows several faces keeps one per face and swaps it in for the
    // face's frame (swapFaceState); the model and the frame's own buffers
    // are shared.
    struct FaceState {
        cv::Mat localParams, globalParams, shape, faceTemplate, templateBuffer;
        cv::Rect templateRect;
        std::int64_t frameCounter = -1;
        double checkScore = std::numeric_limits<double>::quiet_NaN();
        FrameStart lastStart;
    };

    LandmarkTracker() = default;
    explicit LandmarkTracker(const std::string& path);
    ~LandmarkTracker();
    LandmarkTracker(const LandmarkTracker&) = delete;
    LandmarkTracker& operator=(const LandmarkTracker&) = delete;

    void load(const std::string& path);
    void readSection(std::istream& stream);
    void writeSection(std::ostream& stream) const;

    // 0 when the frame was tracked, -1 when not.
    int track(const cv::Mat& image, const std::vector<int>& windowSizes, int framesPerDetection,
              int iterations, double clamp, double tolerance, bool checkFailure);
    // A frame that starts from startShape (2n x 1 CV_64F, image pixels; any
    // other size or type throws cv::Exception) in place of a detection and
    // its placement; otherwise the steps and the result of track() after a
    // detection. The next frame continues from it when it was tracked.
    int trackFrom(const cv::Mat& image, const cv::Mat& startShape,
                  const std::vector<int>& windowSizes, int iterations, double clamp,
                  double tolerance, bool checkFailure);
    // A frame that starts from a face found by a detector (of this frame or
    // of one shortly before): the steps and the result of track() after a
    // detection that found it.
    int trackFromFace(const cv::Mat& image, const FoundFace& face, const std::vector<int>& windowSizes,
                      int iterations, double clamp, double tolerance, bool checkFailure);
    // Whether the next track() starts from a detection.
    bool detectsNext(int framesPerDetection) const;
    void requestDetection() { frameCounter = -1; }
    // Exchanges the followed face's state with `state` (no copy).
    void swapFaceState(FaceState& state);
    // A state as after load(): no face, the shape all zero.
    FaceState freshFaceState() const;

    cv::Rect relocateFace(const cv::Mat& greyFrame);
    // Cuts the template around shape from the reduced frame. With the HOG
    // detector, a shape partly outside the frame gets a template of the part
    // inside (less a margin at the cut sides) while at least 60% of its
    // bounding box is inside; otherwise, with the cascade alone for any
    // shape that reaches the frame's edge, and for a shape that is not
    // finite, the result is empty.
    cv::Rect updateTemplate(const cv::Mat& greyFrame, bool startedFromDetection);
    // Bounding box of shape; false when it has no landmark or one that is not finite.
    bool shapeBounds(cv::Rect2d& bounds) const;
    // Row and column of the highest score, scanning row by row from the top:
    // ties keep the upper, then the left one; NaN never wins; (0, 0) when no
    // score exceeds -2.
    static cv::Point bestMatchPosition(const cv::Mat& scores);
    // Writes initialShape placed into the face rectangle into shape.
    void placeInitialShape(const cv::Rect& face);
    // Makes `trained` the model's refiner and its optional section (an empty
    // refiner removes the section), as a file written now and read back
    // would have it.
    void setRefiner(const ShapeRefiner& trained);
    // The face a detection frame starts from, by the detector in use (with
    // the HOG detector FaceSearch::search: a search after one that found
    // nothing runs the stages its schedule gives it, possibly none).
    FoundFace findFace(const cv::Mat& greyFrame);
    // Writes the shape placed into a found face into shape, with the
    // placement of the detector that found it.
    void placeFoundFace(const FoundFace& face);
    // The same into `placed`.
    void placedShape(const FoundFace& face, cv::Mat& placed) const;
    // The fitter's parameters, and shape, for the start from a found face:
    // those estimated from its placed shape. For an upright face of the HOG
    // detector they are estimated once per filter, in a box of a fixed size,
    // and then scaled and moved into the face's box, which is exact for the
    // scale and offset that tell one box's placement from another's (the
    // estimation takes some fifty iterations, 3 ms); otherwise, and for the
    // cascade, estimated from the placed shape.
    void startParameters(const FoundFace& face);
    // Whether detections run the HOG search (see DetectorChoice).
    bool usesHogDetector() const
    {
        return detectorChoice == DetectorChoice::Hog && !hogPlacements.empty();
    }

    LandmarkFitter fitter;
    FaceDetector detector;
    std::int64_t frameCounter = -1;
    MultiViewFailureChecker checker;
    cv::Mat shape;        // 2n x 1 CV_64F, storage kept for the tracker's life
    cv::Mat initialShape; // 2n x 1 CV_64F
    cv::Rect templateRect;
    double placement[4] = {0.0, 0.0, 0.0, 0.0};
    cv::Mat greyFrame;
    cv::Mat faceTemplate;
    cv::Mat matchScores;
    cv::Mat smallFrame;
    FrameStart lastStart;
    // Optional sections read after the tracker section, in file order; the
    // parts that know a name read it from here, and writeSection writes all of
    // them back, known or not.
    std::vector<ModelExtension> extensions;
    // Refiner of the published landmarks, from the optional section
    // kShapeRefinerSection; empty (refines nothing) without one.
    ShapeRefiner refiner;
    // Placements for the HOG detector's boxes, one per filter, from the
    // "hog-placement" section (none without it).
    std::vector<ShapePlacement> hogPlacements;
    DetectorChoice detectorChoice = DetectorChoice::Hog;
    // Turns (radians) of the further starts a frame that starts from a found
    // face fits from, besides the placement's own (see fitFoundFace); none
    // by default, the frame policy sets them.
    std::vector<double> startRolls;
    // Scales of the further starts tried after the turned ones, about the
    // face's centre (see fitFoundFace); none by default, the frame policy
    // sets them.
    std::vector<double> startScales;
    // Whether a HOG face whose every fit the checker rejects is not tracked
    // (see fitFoundFace); the frame policy sets it.
    bool dismissRejectedStarts = false;
    // A fit from a found face that the failure checker scores at least this
    // high is kept without trying the turned starts: above it lie 88% of the
    // right validation fits and 1% of the wrong ones (lindquaver-evaluate
    // --checker-roc), so the detection frames of faces that fit well cost no
    // more than the one fit.
    static constexpr double convincingStartScore = 0.68;
    // A turned start's fit replaces the best before it only when the checker
    // scores it at least this much higher. With no lead, starts turned by 25
    // degrees took wrong poses of validation-clip faces that the checker
    // scores low whichever way they are fitted (0.08 for the right fit, 0.14
    // for one turned by 35 degrees); the right fits that turned starts find
    // where the first one failed lead by 0.3 and more.
    static constexpr double turnedStartLead = 0.2;
    // A scaled start's fit replaces the best before it only when the checker
    // scores it no lower and the patch experts agree with it by at least this
    // share more (LandmarkFitter::alignmentScore). The checker alone cannot
    // tell these near misses apart: it scores a mesh a little too small
    // inside the face as high as the right fit or higher (a validation
    // clip's right fit 0.57, the fit from the start scaled by 0.85, 15% off,
    // 0.86), while the experts agree less with it (0.040 against 0.042). The
    // right fits that the scaled starts find where the first fit ended with
    // the chin on the beard or the clothes agree 37% and 51% more; with a
    // gain of 0.1 a face-free picture's fit was taken that the check then
    // accepted.
    static constexpr double scaledStartAlignmentGain = 0.15;
    // The failure checker's score of the latest fit (above 0: accepted);
    // NaN when the frame was not checked.
    double checkScore = std::numeric_limits<double>::quiet_NaN();
    FaceSearch faceSearch;

private:
    // Reads `refiner` from its section, or empties it; n: landmark count.
    void readRefiner(int n);
    // Parameters estimated from each HOG placement in the box of fixed size;
    // empty until first needed.
    struct PlacementStart {
        cv::Mat local, global;
    };
    std::vector<PlacementStart> hogStarts_;
    // The start from a found face and the best fit so far (fitFoundFace).
    cv::Mat startLocal_, startGlobal_, bestLocal_, bestGlobal_;

    // greyFrame becomes the image itself or its grey conversion; the check
    // score of the last frame is cleared.
    void takeFrame(const cv::Mat& image);
    // The fit of a frame that starts from a found face: from the face's
    // placement (startParameters), then, for a HOG face, for each of
    // startRolls, from that start turned by it about the face's centre; a
    // turned start's fit is kept when the failure checker scores it clearly
    // higher than the best before it (turnedStartLead). Then, for each of
    // startScales, from the placement's start scaled by it about the face's
    // centre; its fit is kept when the checker scores it at least as high
    // as the best before it and the patch experts agree with it clearly
    // more (scaledStartAlignmentGain). No further start is tried once the
    // best scores convincingStartScore. With dismissRejectedStarts, a HOG
    // face whose best fit the checker does not score above 0 is not tracked
    // (-1), with the failure check or without it. A cascade face gets the one fit from its
    // placement. Then the steps of renew().
    int fitFoundFace(const FoundFace& face, const std::vector<int>& windowSizes, int iterations, double clamp,
                     double tolerance, bool checkFailure);
    // The fit from the fitter's parameters as they are (placed or carried
    // over from the frame before), then renew(): the end of every frame that
    // found its start, except that one from a HOG face goes through
    // fitFoundFace.
    int fitAndRenew(const std::vector<int>& windowSizes, int iterations, double clamp,
                    double tolerance, bool checkFailure, bool startedFromDetection);
    // The shape of the fitted parameters, the optional check and the
    // template (the end of fitAndRenew).
    int renew(bool checkFailure, bool startedFromDetection);
    // Resizes grey to 0.3 of its size into smallFrame.
    void reduceFrame(const cv::Mat& grey);

    cv::Mat convertedFrame_; // grey conversion of a colour input
    // Grow-only storage behind faceTemplate and matchScores, which are
    // top-left regions of them, so that size changes of the template from
    // frame to frame do not allocate.
    cv::Mat templateBuffer_;
    cv::Mat scoreBuffer_;
    TemplateSearch search_;
};
