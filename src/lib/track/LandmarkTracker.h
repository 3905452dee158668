#pragma once
// The frames of one face. A frame starts from a face found in it (by the
// detector, or handed in) or, while the face is followed, from the last
// frame's face template re-located in this frame; then the fit, the optional
// failure check and the template cut for the next frame. A followed face
// has a working level (FrameLevels), chosen from its width at each cut: a
// continued frame re-locates, fits and checks it on that level's picture,
// with the pose mapped in and the shape mapped back to the frame's pixels; a
// frame that starts from a found face or a given shape fits on the frame
// itself. How a found face
// becomes a track is FoundFaceStarts'. It reads the model file's tracker
// section with the optional sections after it. The choice of windows and
// settings from frame to frame, and what follows a frame that was not
// tracked, are the caller's (FrameTracker.h).

#include "check/FailureChecker.h"
#include "detect/FaceDetector.h"
#include "detect/FaceSearch.h"
#include "fit/LandmarkFitter.h"
#include "model/ModelExtensions.h"
#include "refine/ShapeRefiner.h"
#include "track/FaceTemplate.h"
#include "track/FoundFaceStarts.h"
#include "track/FrameLevels.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <string>
#include <vector>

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
    // parameters, the shape, the template (with its reduced picture) and
    // where it was cut, its working level, the frame count since its
    // detection, its latest check score and start. A policy that follows several faces
    // keeps one per face and swaps it in for the face's frame
    // (swapFaceState); the model and the frame's grey picture are shared.
    struct FaceState {
        cv::Mat localParams, globalParams, shape;
        FaceTemplate faceTemplate;
        cv::Rect templateRect;
        int workingLevel = 0;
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

    // The last frame's face template found again in greyFrame, a frame of
    // its own (its level pictures made afresh), at the face's working level
    // (FaceTemplate::relocate): the face's rectangle in frame pixels, empty
    // when none.
    cv::Rect relocateFace(const cv::Mat& greyFrame);
    // Cuts the template around shape (FaceTemplate::cut) in greyFrame, a
    // frame of its own as above, at the working level that the shape's width
    // gives (FrameLevels::levelForFace), which becomes the face's. With the
    // HOG detector, a shape partly outside the frame gets a template of the
    // part inside (less a margin at the cut sides) while at least 60% of its
    // bounding box is inside; otherwise, with the cascade alone for any
    // shape that reaches the frame's edge, and for a shape that is not
    // finite, the result is empty. The rectangle is in frame pixels.
    cv::Rect updateTemplate(const cv::Mat& greyFrame, bool startedFromDetection);
    // The picture of a working level of the frame being tracked (level 0:
    // greyFrame), made once in the frame.
    const cv::Mat& levelPicture(int level) { return levels_.picture(level); }
    // The failure checker's score of `shape` in the view, on the level the
    // frame's fit was made on.
    double scoreFit(int view);
    // While held, frames passed to track() and the other frame steps that
    // are `grey` itself (the same pixels) are one frame: its level pictures
    // are made once for all its faces. release() ends it.
    void holdFrame(const cv::Mat& grey);
    void releaseFrame() { heldFrame_ = cv::Mat(); }
    // Bounding box of shape; false when it has no landmark or one that is not finite.
    bool shapeBounds(cv::Rect2d& bounds) const;
    // Writes the cascade's initial shape placed into the face rectangle into shape.
    void placeInitialShape(const cv::Rect& face);
    // Makes `trained` the model's refiner and its optional section (an empty
    // refiner removes the section), as a file written now and read back
    // would have it.
    void setRefiner(const ShapeRefiner& trained);
    // The same for the refiner of turned heads, which refines the fits of
    // views turned at least `fromDegrees` (kTurnedRefinerSection).
    void setTurnedRefiner(const ShapeRefiner& trained, double fromDegrees);
    // The refiner for a fit of `view`: the turned heads' where the model has
    // one and the view is turned far enough, else `refiner`.
    ShapeRefiner& refinerFor(int view);
    // The face a detection frame starts from, by the detector in use (with
    // the HOG detector FaceSearch::search: a search after one that found
    // nothing runs the stages its schedule gives it, possibly none).
    FoundFace findFace(const cv::Mat& greyFrame);
    // Writes the shape placed into a found face into shape, with the
    // placement of the detector that found it.
    void placeFoundFace(const FoundFace& face) { starts.placedShape(face, shape); }
    // Whether detections run the HOG search (see DetectorChoice).
    bool usesHogDetector() const
    {
        return detectorChoice == DetectorChoice::Hog && !starts.hogPlacements.empty();
    }

    LandmarkFitter fitter;
    FaceDetector detector;
    std::int64_t frameCounter = -1;
    MultiViewFailureChecker checker;
    cv::Mat shape; // 2n x 1 CV_64F, storage kept for the tracker's life
    cv::Rect templateRect; // the template's rectangle in frame pixels
    // The followed face's working level (FrameLevels), set by every template cut.
    int workingLevel = 0;
    cv::Mat greyFrame;
    FaceTemplate faceTemplate;
    FrameStart lastStart;
    // Optional sections read after the tracker section, in file order; the
    // parts that know a name read it from here, and writeSection writes all of
    // them back, known or not.
    std::vector<ModelExtension> extensions;
    // Refiner of the published landmarks, from the optional section
    // kShapeRefinerSection; empty (refines nothing) without one.
    ShapeRefiner refiner;
    // Refiner of the fits of views turned at least turnedRefinerFrom
    // (radians), from the optional section kTurnedRefinerSection; empty
    // without one.
    ShapeRefiner turnedRefiner;
    double turnedRefinerFrom = 0.0;
    DetectorChoice detectorChoice = DetectorChoice::Hog;
    // The placements and the starts of a found face.
    FoundFaceStarts starts;
    // The failure checker's score of the latest fit (above 0: accepted);
    // NaN when the frame was not checked.
    double checkScore = std::numeric_limits<double>::quiet_NaN();
    // How well the last frame's face template matched where the frame
    // re-located it: the best TM_CCOEFF_NORMED score (1: the same picture);
    // NaN when the frame did not re-locate the face (a detection, a start).
    double templateMatch = std::numeric_limits<double>::quiet_NaN();
    FaceSearch faceSearch;

private:
    // greyFrame becomes the image itself or its grey conversion; the check
    // score of the last frame is cleared.
    void takeFrame(const cv::Mat& image);
    // The fit of a frame that starts from a found face (FoundFaceStarts: a
    // HOG or CNN face's best of its starts, which may dismiss it: -1), then the
    // steps of renew().
    int fitFoundFace(const FoundFace& face, const std::vector<int>& windowSizes, int iterations, double clamp,
                     double tolerance, bool checkFailure);
    // The fit from the fitter's parameters as they are (placed or carried
    // over from the frame before) on the picture of `level`, then renew():
    // the end of every frame that found its start, except that one from a
    // HOG or CNN face goes through fitFoundFace.
    int fitAndRenew(const std::vector<int>& windowSizes, int iterations, double clamp, double tolerance,
                    bool checkFailure, bool startedFromDetection, int level);
    // The shape of the fitted parameters, the optional check and the
    // template (the end of fitAndRenew).
    int renew(bool checkFailure, bool startedFromDetection);
    // The template steps on the frame's levels as they are.
    cv::Rect relocateOnLevel();
    cv::Rect cutTemplate(bool startedFromDetection);
    cv::Mat convertedFrame_; // grey conversion of a colour input
    FrameLevels levels_;     // the working levels of the frame being tracked
    cv::Mat heldFrame_;      // see holdFrame
    int fitLevel_ = 0;       // the level of this frame's fit
    cv::Mat levelShape_;     // a shape mapped to a level
};
