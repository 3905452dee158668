#pragma once
// The frame policy: one step per frame, "track this frame, then decide what
// the next one starts from", with the settings of a run (TrackingSettings).
// The run loop, the evaluator, the trainer's closing check and the benchmarks
// all track through it; a step a frame gains belongs in track(), nowhere else.
// Each rule in full, with its reasons and measurements: docs/frame-policy.md.
//
//  1. Windows: wideWindows for the first frame, after a frame that was not
//     tracked and for a restart; narrowWindows after a tracked frame.
//  2. Fit: iterations per pass, clamp and tolerance.
//  3. Detection: in the first frame, after a frame that was not tracked,
//     after requestDetection() and every framesPerDetection + 1 frames.
//  4. Search while lost: all of FaceSearch's stages at first, then turns on
//     its budget, which counts frames (faceNetwork adds the CNN's stages).
//  5. Starts from a found face: the placement's, then yawedStarts, for a
//     HOG face whose fit is not beyond doubt the CNN's keypoints on its box
//     (keypointStartsOnHogFaces), then rolledStarts and scaledStarts while
//     no fit convinces (FoundFaceStarts).
//  6. Dismissal: a found face whose fits the checker all rejects, or that the
//     human-face gate refuses, is not tracked (dismissRejectedStarts, humanFacesOnly).
//  7. Check: with checkFailure, a fit the checker rejects is not tracked.
//  8. Refinement: each fit is refined by its view's refiner (refine, ensemble)
//     on the face's working level and the refined shape is published; the
//     checks judge the fit.
//  9. Calm points: a continued frame blends its refinement with the one
//     before (refinementBlend) and damps small moves (steadiness).
// 10. Continuation: the next frame starts from the refined shape
//     (continueFromRefined); the template is cut around the fit.
// 11. Confirmation (HOG): the whole-frame scan every framesPerConfirmation
//     tracked frames, with the check below doubtfulScore, and after a changed
//     picture (changedPictureMatch); an uncovered shape starts again, an
//     unconfirmed fit the checker rejects ends (endRejectedTracks, convincingScore).
// 12. Asynchronous detection (asynchronousDetection, a live camera): the
//     searches run on a worker and no frame waits (AsynchronousDetection).
// 13. Ids: a face keeps its id while tracked, also over a restart onto the
//     same face (kSameFaceShare); a new face takes the next, never reused.
// 14. Several faces (maxFaces): each face runs rules 1 to 10 on its own state;
//     a shape past the edge or one that jumped (kJumpShare) is judged by the checker.
// 15. One track per face: two shapes on one face leave the better; a found
//     face on a tracked one is that face (kFollowedFaceShare).
// 16. Confirmation of several faces: each by the scan near it, a doubtful
//     start after kFramesBetweenDoubts frames.
// 17. Search for more while fewer than maxFaces are tracked (moreFaces).
// 18. Detection with several faces: all stages; a face that covers one
//     starts again from it with its id, the others end.

#include "refine/RefinementEnsemble.h"
#include "track/AsynchronousDetection.h"
#include "track/FollowedFaces.h"
#include "track/LandmarkTracker.h"
#include "track/TrackingSettings.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
    // Tracks one frame from a found face (as from a detector's answer), with
    // the wide windows; for measuring the fit apart from the detector.
    FrameResult trackFromFace(const cv::Mat& image, const FoundFace& face);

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

    // Every face tracked in the latest frame, ascending id (rules 13, 14).
    const std::vector<FaceInFrame>& trackedFaces() const { return trackedFaces_; }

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
    // Starts the frame from a found face, with the wide windows.
    FrameResult startFrom(const cv::Mat& image, const FoundFace& face);
    // After a tracked frame: whether a confirmation is due now.
    bool confirmationDue() const;
    // A confirmation found no face: whether the fit is judged wrong (rule
    // 11); afterChange: the confirmation followed a changed picture.
    bool unconfirmedFitRejected(bool afterChange);
    // The frame's fit followed a re-location whose template matched poorly.
    bool pictureChanged(const FrameResult& result) const;
    // Ends the track in this frame: not tracked, the next frame detects.
    void endTrack(FrameResult& result);
    // The largest face of `faces` that `shape` does not cover, when it covers none.
    bool uncoveredFace(const cv::Mat& shape, const std::vector<FoundFace>& faces, FoundFace& face) const;
    bool asynchronous() const { return settings_.asynchronousDetection && tracker_.usesHogDetector(); }
    bool severalFaces() const { return settings_.maxFaces > 1 && tracker_.usesHogDetector(); }

    // The one face's id after a frame (rule 13).
    void updateSingleFace(const FrameResult& result);
    // A confirmation asked for by a doubtful check score waits at least this
    // many tracked frames after the last one (with several faces also one
    // asked for by a doubtful start, rule 16).
    static constexpr std::int64_t kFramesBetweenDoubts = 5;
    // Whether a confirmation is due for a face with this count and score.
    bool confirmationDue(std::int64_t framesSinceConfirmation, double checkScore) const;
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
    cv::Mat levelShape_; // the fit on the face's working level, refined there
    bool blendable_ = false; // offset_ belongs to a tracked frame the next one may continue from
    const ShapeRefiner* lastRefiner_ = nullptr; // the refiner of offset_
    std::int64_t framesSinceConfirmation_ = 0;

    // Asynchronous detection (rule 12).
    std::int64_t trackNumber_ = 0;      // renewed by every start: answers about an older track are stale
    bool lost_ = true;                  // no face is tracked: frames go to the worker
    std::int64_t framesSinceDetection_ = 0;

    // Ids and the faces of the latest frame.
    int nextId_ = 0;
    std::vector<FaceInFrame> trackedFaces_;
    int singleId_ = -1;       // the one face's id while it is tracked
    cv::Mat singleShape_;     // its shape in the frame before

    // The parts that drive the one face above: on a live camera (rule 12)
    // and with several faces (rules 13 to 18).
    friend class AsynchronousDetection;
    friend class FollowedFaces;
    AsynchronousDetection onWorker_{*this};
    FollowedFaces followed_{*this};
};
