#pragma once
// The frame policy: one step per frame, "track this frame, then decide what
// the next one starts from", with the settings of a run (TrackingSettings).
// The run loop, the evaluator, the trainer's closing check and the benchmarks
// all track through it; a step a frame gains belongs in track(), nowhere else.
// Why each rule is as it is, and what was measured: docs/frame-policy.md.
//
//  1. Windows: wideWindows for the first frame, after a frame that was not
//     tracked and for a restart; narrowWindows after a tracked frame.
//  2. Fit: iterations per pass, clamp and tolerance.
//  3. Detection: in the first frame, after a frame that was not tracked,
//     after requestDetection() (which keeps the windows) and, where
//     framesPerDetection >= 0, every framesPerDetection + 1 frames.
//  4. Search while lost (the synchronous path): the first search after a
//     track, a start or a request runs all of FaceSearch's stages; then the
//     whole-frame scan runs every third frame and the others take turns on
//     FaceSearch's scan budget, which counts frames, not time.
//  5. Start from a HOG face (a detection, the worker's answer, a restart):
//     the placement's start, then, while no fit is convincing, the start
//     turned by each of rolledStarts and scaled by each of scaledStarts,
//     chosen by the checker and the patch experts (FoundFaceStarts). A
//     cascade face: the one start from its box.
//  6. Dismissal: a HOG face whose every fit the checker rejects is not
//     tracked, also without the check (dismissRejectedStarts), and counts
//     for the search as nothing found (FaceSearch::dismissFound).
//  7. Check: with checkFailure, a fit the checker does not accept is not
//     tracked.
//  8. Refinement: every frame that fitted is refined (refine, ensemble) and
//     the refined shape is published; checks and confirmations judge the fit.
//  9. Calm points: a frame continued from a tracked one blends its
//     refinement with the one before (refinementBlend), and damps each
//     point's move from where it was published (steadiness).
// 10. Continuation: the next frame starts from the refined shape
//     (continueFromRefined) or the fit; the template is cut around the fit.
// 11. Confirmation (HOG only): every framesPerConfirmation-th tracked frame,
//     and with the check a score below doubtfulScore, the whole-frame scan;
//     a shape that covers none of the faces it finds starts again from the
//     largest (rules 1, 5, 6); a scan that finds none ends nothing.
// 12. Asynchronous detection (asynchronousDetection, HOG only, a live
//     camera): detection and confirmation run on a DetectionWorker and no
//     frame waits; while lost, frames are not tracked until it names a face,
//     and a periodic or requested detection tracks on until its answer.

#include "detect/DetectionWorker.h"
#include "track/LandmarkTracker.h"
#include "refine/RefinementEnsemble.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The settings of a run; the numbers are the policy's rules above.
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
    // 6: off only where the checker is not trained yet (the model builder's
    // own fits).
    bool dismissRejectedStarts = true;
    // The detector that starts the tracking (HOG only where the model has
    // its placement; see DetectorChoice).
    DetectorChoice detector = DetectorChoice::Hog;
    int framesPerConfirmation = 30; // 11: tracked frames between confirmations; 0 or less: none
    double doubtfulScore = 0.35;    // 11: with the check, a score below this asks for one at once
    bool asynchronousDetection = false; // 12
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
};

// FrameTracker owns its LandmarkTracker; tracker() gives the parts to code
// that measures or tests one stage on its own. Like the tracker, it is used
// by one thread at a time.
class FrameTracker {
public:
    explicit FrameTracker(const TrackingSettings& settings = TrackingSettings());
    explicit FrameTracker(const std::string& modelPath,
                          const TrackingSettings& settings = TrackingSettings());
    ~FrameTracker();
    FrameTracker(const FrameTracker&) = delete;
    FrameTracker& operator=(const FrameTracker&) = delete;

    // Reads the tracker model file (ModelError when it cannot be used) and
    // starts over.
    void load(const std::string& modelPath);
    // Settings for the frames from the next one on.
    void setSettings(const TrackingSettings& settings);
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
    // As at the start of a run: the next frame detects, with the wide
    // windows, and nowhere in particular first.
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

    // Whether `shape` covers the face: its bounding box overlaps the box of
    // the shape the face's placement would start from by at least half
    // (intersection over union).
    bool covers(const cv::Mat& shape, const FoundFace& face) const;
    // Waits until the detection worker (asynchronous detection) is idle; for
    // tests and measurements that must see its answer in the next frame.
    void waitForDetection();

private:
    // The decision after the frame: what the result says and where the next
    // frame starts.
    FrameResult conclude(int status);
    // The refinement of a frame that fitted (rules 8 to 10).
    void refine(const FrameResult& result);
    // The same for a frame that started again from a given shape or face:
    // the confirmation and detection counts start from it.
    FrameResult concludeRestart(int status);
    FrameResult trackSynchronously(const cv::Mat& image);
    FrameResult trackAsynchronously(const cv::Mat& image);
    // Starts the frame from a found face, with the wide windows.
    FrameResult startFrom(const cv::Mat& image, const FoundFace& face);
    // After a tracked frame: whether a confirmation is due now.
    bool confirmationDue() const;
    // The largest face of `faces` that `shape` does not cover, when it covers none.
    bool uncoveredFace(const cv::Mat& shape, const std::vector<FoundFace>& faces, FoundFace& face) const;
    bool asynchronous() const { return settings_.asynchronousDetection && tracker_.usesHogDetector(); }
    bool confirms() const { return settings_.framesPerConfirmation > 0 && tracker_.usesHogDetector(); }

    TrackingSettings settings_;
    LandmarkTracker tracker_;
    bool lastFrameFailed_ = true;
    RefinementEnsemble ensemble_;
    std::vector<int> mirror_; // the model's mirror permutation, for the ensemble's mirrored run
    cv::Mat fitted_;     // the last fit before refinement
    cv::Mat offset_;     // its refinement in the reference frame, for the next frame's blend
    cv::Mat newOffset_;  // this frame's refinement before the blend
    cv::Mat published_;  // the shape published in the frame before, for the steadiness
    bool blendable_ = false; // offset_ belongs to a tracked frame the next one may continue from
    std::int64_t framesSinceConfirmation_ = 0;

    // Asynchronous detection.
    std::unique_ptr<DetectionWorker> worker_;
    std::int64_t frameNumber_ = 0;
    std::int64_t trackNumber_ = 0;      // renewed by every start: answers about an older track are stale
    std::int64_t submittedTrack_ = -1;  // the track a pending job was made for
    cv::Mat submittedShape_;            // the shape a pending confirmation judges
    bool searchWanted_ = false;         // a periodic detection or a request waits for its answer
    bool lost_ = true;                  // no face is tracked: frames go to the worker
    std::int64_t framesSinceDetection_ = 0;
    cv::Mat greyBuffer_; // grey conversion of a colour frame for the worker
};
