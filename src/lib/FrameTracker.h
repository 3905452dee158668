#pragma once
// The frame policy: one step per frame, "track this frame, then decide what
// the next frame starts from", with the settings of a run. The run loop, the
// evaluator, the trainer's closing check and the benchmarks all track through
// it, so that they measure the path the program takes; a step that a frame
// gains belongs in FrameTracker::track, nowhere else.
//
// The policy:
// - Windows: the wide list (11, 9, 7) for the first frame and after a frame
//   that was not tracked, the narrow list (7) after a tracked one.
// - Fitter: 5 iterations per pass, clamp 3.0, tolerance 0.01.
// - Detection: when LandmarkTracker::track decides (the first frame, every
//   (framesPerDetection + 1)-th frame when framesPerDetection >= 0, after a
//   request), and in the frame after every frame that was not tracked.
// - requestDetection() makes the next frame detect and leaves the window
//   list alone: a request after a tracked frame detects with the narrow
//   windows. Only a frame that was not tracked switches to the wide ones.
// - Refinement: where the model has a refiner (ShapeRefiner), every frame
//   that fitted a shape refines it, and the refined shape is the tracker's
//   shape, so it is what the host sees. The refiner's displacement of the fit
//   is taken in the refiner's reference frame of the fit (so it moves with
//   the face) and, when the frame continued from a tracked one, blended with
//   that of the frame before: refinementBlend times this frame's plus the
//   rest times the previous one's. Then, held against the shape published in
//   the frame before, each point moves by the share min(1, d / limit) of its
//   displacement d (limit: steadiness times the refiner's reference scale in
//   the picture), so that small displacements are damped and real motion
//   passes. A tracked frame's next one continues from the refined shape (the
//   model's parameters estimated from it in a few rounds that start from the
//   fit's; continueFromRefined) or from the fit; the template is cut around
//   the fit either way.
//
// FrameTracker owns its LandmarkTracker; tracker() gives the parts to code
// that measures or tests one stage on its own. Like the tracker, it is used
// by one thread at a time.

#include "LandmarkTracker.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

struct TrackingSettings {
    std::vector<int> wideWindows{11, 9, 7};
    std::vector<int> narrowWindows{7};
    int iterations = 5;
    double clamp = 3.0;
    double tolerance = 0.01;
    int framesPerDetection = -1; // negative: detect only when needed
    bool checkFailure = false;   // the failure checker judges every fit
    bool refine = true;          // the model's refiner, where it has one, moves the fit
    double refinementBlend = 0.5; // share of this frame's refinement in the blend (1: no blend)
    // The next frame continues from the refined shape (the model's
    // parameters estimated from it) instead of from the fit.
    bool continueFromRefined = true;
    // Steadiness of the refined landmarks: displacements from the frame
    // before below this share of the reference scale (the outer-eye-corner
    // distance) are damped; 0: none.
    double steadiness = 0.06;
};

// What one frame did.
struct FrameResult {
    bool tracked = false;              // the fit was accepted: the next frame continues from it
    bool startedFromDetection = false; // the face detector ran in this frame
    // The frame found its start, a rectangle from detection or re-location
    // (or the given shape of trackFrom), so the tracker's shape was fitted in
    // this frame, also when it was then not accepted.
    bool faceFound = false;
    cv::Rect face; // rectangle from detection or re-location; empty for trackFrom and when none
    int view = -1; // view of the fitted pose; -1 when nothing was fitted
};

class FrameTracker {
public:
    explicit FrameTracker(const TrackingSettings& settings = TrackingSettings());
    explicit FrameTracker(const std::string& modelPath,
                          const TrackingSettings& settings = TrackingSettings());
    FrameTracker(const FrameTracker&) = delete;
    FrameTracker& operator=(const FrameTracker&) = delete;

    // Reads the tracker model file (ModelError when it cannot be used) and
    // starts over.
    void load(const std::string& modelPath);
    // Settings for the frames from the next one on.
    void setSettings(const TrackingSettings& settings) { settings_ = settings; }
    const TrackingSettings& settings() const { return settings_; }

    // Tracks one frame (CV_8U, grey or BGR).
    FrameResult track(const cv::Mat& image);
    // Tracks one frame from startShape (2n x 1 CV_64F, image pixels) instead
    // of a detection or re-location, with the windows track() would use; the
    // next frame goes on as after any other frame. For measuring the fit
    // apart from the detector and the placement.
    FrameResult trackFrom(const cv::Mat& image, const cv::Mat& startShape);

    // The next frame starts from a detection; the window list stays.
    void requestDetection();
    // As at the start of a run: the next frame detects, with the wide windows.
    void restart();

    // Window sizes the next frame fits with.
    const std::vector<int>& nextWindows() const;
    // The tracker's current 2D shape, 2n x 1 CV_64F (all zero before any fit):
    // the refined fit of the last frame that fitted.
    const cv::Mat& shape() const { return tracker_.shape; }
    // The fit of the last frame that fitted, before refinement (the same as
    // shape() where nothing refines); empty before any fit.
    const cv::Mat& fittedShape() const { return fitted_; }
    // Pose of the latest fit (with continueFromRefined, of the refined shape),
    // the fitter's global parameters: 6 x 1 CV_64F,
    // scale, angles about the x, y and z axes (radians), x and y translation.
    const cv::Mat& globalParameters() const { return tracker_.fitter.globalParams; }
    // Landmark count n of the loaded model (0 when none is loaded).
    int landmarkCount() const { return tracker_.shape.rows / 2; }
    // Visibility of `view` (n x 1 CV_32S, non-zero: the landmark is used);
    // an empty matrix for a view the model does not have.
    const cv::Mat& visibility(int view) const;

    LandmarkTracker& tracker() { return tracker_; }
    const LandmarkTracker& tracker() const { return tracker_; }

private:
    // The decision after the frame: what the result says and where the next
    // frame starts.
    FrameResult conclude(int status);
    // The refinement of a frame that fitted (see the policy above).
    void refine(const FrameResult& result);

    TrackingSettings settings_;
    LandmarkTracker tracker_;
    bool lastFrameFailed_ = true;
    cv::Mat fitted_;     // the last fit before refinement
    cv::Mat offset_;     // its refinement in the reference frame, for the next frame's blend
    cv::Mat newOffset_;  // this frame's refinement before the blend
    cv::Mat published_;  // the shape published in the frame before, for the steadiness
    bool blendable_ = false; // offset_ belongs to a tracked frame the next one may continue from
};
