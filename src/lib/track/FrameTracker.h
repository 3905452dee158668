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
// - Search while lost (synchronous path): a detection runs
//   FaceSearch::search with its default schedule. The first search after a
//   face was tracked from (so the first one after a loss), the first of a
//   run and the one after a request run all its stages at once (these alone
//   also the scans turned by 15 degrees either way). While the searches
//   find nothing, the whole-frame scan runs in every third frame (with the
//   scan near the last face during the first second of frames), and the
//   other stages (between, rolled both ways, then finer) take turns on a
//   scan budget that each such frame earns: on average 0.65 of the whole
//   scan's pixels per frame, about three continued frames' time. A frame of
//   a face-free stretch thus costs on average about two thirds of a whole scan, at
//   most the whole scan and one other stage, and a face that comes into
//   view is tracked within its first three frames when the whole scan
//   finds it (80 ms of video at 25 frames/s); the other stages come round
//   in about a second of frames. The schedule counts frames, not time, so a
//   video file gives the same landmarks on every run, shown in a window or
//   not.
// - Start from a face the HOG detector found (a detection, the worker's
//   answer, a restart after a confirmation): the fit from the placement's
//   start, and, unless the failure checker scores it convincingly, fits
//   from that start turned
//   by each of rolledStarts (15 degrees either way) about the face's
//   centre; a turned start's fit is kept where the checker scores it
//   clearly higher. Then, while the best fit is still not convincing, fits
//   from the placement's start scaled by each of scaledStarts (0.85, then
//   1.15) about the face's centre; a scaled start's fit is kept where the
//   checker scores it no lower and the patch experts' response at its
//   landmarks is clearly higher (LandmarkTracker::fitFoundFace): these
//   mend first fits that end with the chin on the neck, the beard or the
//   clothes (the shape too tall). The checker judges these fits also
//   without the failure check, and where it rejects every one of them
//   (score 0 or less) the frame is not tracked, with the failure check or
//   without it (dismissRejectedStarts): the box was a false one, or a part of a face the detector
//   does not find (a brow and eye), and nothing later would judge the
//   shape fitted there. Such a face does not count as found for the
//   search's schedule (FaceSearch::dismissFound): the searches go on as
//   after one that found nothing. A face the cascade found gets the one fit
//   from its box.
// - requestDetection() makes the next frame detect, with the whole search
//   (also while lost), and leaves the window list alone: a request after a
//   tracked frame detects with the narrow windows. Only a frame that was
//   not tracked switches to the wide ones.
// - Refinement: where the model has a refiner (ShapeRefiner), every frame
//   that fitted a shape refines it, whatever started the fit (a continued
//   frame, a detection, the worker's answer, a restart after a
//   confirmation), and the refined shape is the tracker's shape, so it is
//   what the host sees; confirmations judge the fit. The refiner runs as
//   the settings' ensemble says (RefinementEnsemble; by default on the
//   picture and on its mirror image, with the model's mirror permutation,
//   averaged). The refiner's
//   displacement of the fit is taken in the refiner's reference frame of the
//   fit (so it moves with the face) and, when the frame continued from a
//   tracked one (neither a detection nor a restart), blended with
//   that of the frame before: refinementBlend times this frame's plus the
//   rest times the previous one's. Then, held against the shape published in
//   the frame before, each point moves by the share min(1, d / limit) of its
//   displacement d (limit: steadiness times the refiner's reference scale in
//   the picture), so that small displacements are damped and real motion
//   passes. A tracked frame's next one continues from the refined shape (the
//   model's parameters estimated from it in a few rounds that start from the
//   fit's; continueFromRefined) or from the fit; the template is cut around
//   the fit either way.
// - Confirmation (HOG detector only): while a face is tracked, every
//   framesPerConfirmation-th tracked frame, and, with the failure check,
//   any frame whose check score falls below doubtfulScore (at most every
//   few frames), the HOG detector's whole-frame scan looks at the frame. A
//   tracked shape that covers none of the faces it finds (its box overlaps
//   the box the face's placement would start from by less than half) is a
//   wrong lock: the frame starts again, with the wide windows, from the
//   largest of those faces (and, like every start from a found face, is
//   not tracked where the checker rejects every fit from it). A scan that
//   finds no face confirms nothing and ends nothing (turned faces are not
//   found by it).
// - Asynchronous detection (asynchronousDetection, HOG detector only; for a
//   live camera): detection and confirmation run on a DetectionWorker, and
//   no frame waits for them. While no face is tracked, every frame is
//   offered to the worker and reported not tracked until the worker's
//   answer names a face; the frame after the answer starts from it. The
//   worker's searches have no budget (FaceSearch's everySearch schedule:
//   the quick stages and the next other stage in every search). A
//   periodic detection or a request hands the frame over and tracking goes
//   on until the answer: a face to start again from, or none (lost). A
//   confirmation is judged against the shape of the frame it was made on.
//   Video files and measurements keep the synchronous path, whose results
//   depend on the frames alone.
// - Ids: a face keeps its id while it is tracked; with one face also over a
//   detection or a restart whose shape shares half the smaller box with the
//   shape before (the same face); otherwise a tracked face gets the next id
//   (counted from 0 from restart(), never reused).
// - Several faces (maxFaces above 1, HOG detector; with the cascade, which
//   gives one face, at most one is tracked): each face has a state of its
//   own (LandmarkTracker::FaceState and the policy's part: windows,
//   refinement blend and steadiness, confirmation count), and its frame is
//   the frame above of one face continued from the frame before. A frame:
//   1. every face continues; a face whose frame is not tracked ends, alone;
//   2. two tracked faces whose shapes' boxes share half the smaller box are
//      one face: the one the failure checker scores higher stays (scored in
//      this frame where the check did not), on a tie the lower id;
//   3. confirmation, when any face is due as above: the whole-frame scan
//      judges every face that did not start in this frame, and one that
//      covers none of the faces it finds ends (a scan that finds none ends
//      nothing); its faces that no tracked shape overlaps start faces at
//      once (as in 4);
//   4. while fewer than maxFaces are tracked, the search for more: with none
//      tracked the search while lost above, each stage giving all its strong
//      faces and a search that runs all stages going on until it has
//      maxFaces; with some tracked MoreFacesSearch on its budget
//      (moreFaces). A found face that a tracked shape overlaps (their boxes
//      share a quarter of the smaller) is that face; every other one starts
//      a face as any start from a found face does (and is not tracked where
//      the checker rejects every fit from it);
//   5. a periodic detection (framesPerDetection) or a request: the search
//      with all stages for maxFaces faces; a face that covers one of them
//      starts again from it and keeps its id, the others end, and the found
//      faces no face covers start faces.
//   With asynchronous detection the scans of 3 to 5 run on the worker: a
//   confirmation is judged against the shapes of the frame it was made on,
//   and the faces of an answer start in the frame that collects it, where
//   no tracked shape overlaps them by then.
//
// FrameTracker owns its LandmarkTracker; tracker() gives the parts to code
// that measures or tests one stage on its own. Like the tracker, it is used
// by one thread at a time.

#include "detect/DetectionWorker.h"
#include "detect/MoreFacesSearch.h"
#include "track/LandmarkTracker.h"
#include "refine/RefinementEnsemble.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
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
    // How often the refiner runs on the fit and how its runs are combined
    // (RefinementEnsemble): by default on the picture and on its mirror
    // image, averaged.
    RefinementEnsembleSettings ensemble;
    // The next frame continues from the refined shape (the model's
    // parameters estimated from it) instead of from the fit.
    bool continueFromRefined = true;
    // Steadiness of the refined landmarks: displacements from the frame
    // before below this share of the reference scale (the outer-eye-corner
    // distance) are damped; 0: none.
    double steadiness = 0.05;
    // A frame that starts from a found face (a detection, the worker's
    // answer, a restart after a confirmation) also fits from the placement's
    // start turned by each of these angles (degrees, clockwise on the
    // screen) and keeps the fit the failure checker scores clearly highest;
    // empty: none.
    std::vector<double> rolledStarts{15.0, -15.0};
    // Then, while the best fit is not convincing, from the placement's start
    // scaled by each of these factors about the face's centre, kept as the
    // policy above says; empty: none.
    std::vector<double> scaledStarts{0.85, 1.15};
    // A HOG face whose every fit the failure checker rejects is not tracked
    // (see above); off only where the checker is not trained yet (the
    // model builder's own fits).
    bool dismissRejectedStarts = true;
    // The detector that starts the tracking (HOG only where the model has
    // its placement; see DetectorChoice).
    DetectorChoice detector = DetectorChoice::Hog;
    // Tracked frames between confirmations (a second of a 30 frames/s
    // camera); 0 or less: none.
    int framesPerConfirmation = 30;
    // With the failure check, a score below this asks for a confirmation at
    // once; validation fits that score below it are wrong four times as
    // often as right (see --checker-roc).
    double doubtfulScore = 0.35;
    // Detection and confirmation off the caller's thread (see above).
    bool asynchronousDetection = false;
    // Faces followed at once (see above); 1: one.
    int maxFaces = 1;
    // The search for more faces while some are tracked (see above).
    MoreFacesSearch::Settings moreFaces;
};

// What one frame did.
struct FrameResult {
    bool tracked = false;              // the fit was accepted: the next frame continues from it
    // The frame started from a detection: the face detector ran in it, or,
    // while lost, the search's schedule gave it no stage (see above).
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

// A face tracked in the latest frame (handles on the tracker's storage,
// valid until the next frame).
struct FaceInFrame {
    int id = -1;
    cv::Mat shape;            // the published shape, 2n x 1 CV_64F
    cv::Mat globalParameters; // pose of the fit, as FrameTracker::globalParameters
    int view = -1;            // view of the fitted pose
    double checkScore = 0.0;  // the failure checker's score; NaN where not scored in this frame
};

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

    // Every face tracked in the latest frame, ascending id (see above).
    const std::vector<FaceInFrame>& trackedFaces() const { return trackedFaces_; }

private:
    // The policy's part of a followed face's state (the members below of
    // the one face), swapped in with the tracker's part for its frame.
    struct FacePolicyState {
        bool lastFrameFailed = true;
        cv::Mat fitted, offset, published;
        bool blendable = false;
        std::int64_t framesSinceConfirmation = 0;
    };
    // A face followed with several faces at once.
    struct FollowedFace {
        int id = -1;
        LandmarkTracker::FaceState tracking;
        FacePolicyState policy;
        FrameResult result;     // its latest frame
        bool startedNow = false; // it started in the latest frame
        cv::Rect lastBox;        // its shape's box in the frame before
    };
    // The decision after the frame: what the result says and where the next
    // frame starts.
    FrameResult conclude(int status);
    // The refinement of a frame that fitted (see the policy above).
    void refine(const FrameResult& result);
    // The same for a frame that started again from a given shape or face:
    // the confirmation and detection counts start from it.
    FrameResult concludeRestart(int status);
    FrameResult trackSynchronously(const cv::Mat& image);
    FrameResult trackAsynchronously(const cv::Mat& image);
    // Creates the detection worker where there is none.
    void startWorker();
    // Starts the frame from a found face, with the wide windows.
    FrameResult startFrom(const cv::Mat& image, const FoundFace& face);
    // After a tracked frame: whether a confirmation is due now.
    bool confirmationDue() const;
    // The largest face of `faces` that `shape` does not cover, when it covers none.
    bool uncoveredFace(const cv::Mat& shape, const std::vector<FoundFace>& faces, FoundFace& face) const;
    bool asynchronous() const { return settings_.asynchronousDetection && tracker_.usesHogDetector(); }
    bool severalFaces() const { return settings_.maxFaces > 1 && tracker_.usesHogDetector(); }

    // The one face's id after a frame (see the policy).
    void updateSingleFace(const FrameResult& result);
    // Several faces at once (SeveralFaces.cpp): the frame.
    FrameResult trackSeveral(const cv::Mat& image);
    // Exchanges a followed face's state with the one face's.
    void swapFace(FollowedFace& face);
    // Starts the face with this id from a found face (in place of the face
    // with that id, or as a new one); false when it was not tracked.
    bool startFace(const cv::Mat& grey, const FoundFace& found, int id);
    // Whether a tracked face is that face (see the policy).
    bool overlapsTracked(const FoundFace& face);
    // Starts new faces from those of `found` that no tracked face is, while
    // there is room; how many were tracked.
    std::size_t startNewFaces(const cv::Mat& grey, const std::vector<FoundFace>& found);
    // Step 2.
    void mergeDuplicates();
    // Step 3: ends each face of `judged` (id, its shape when the scan was
    // made) that covers none of the scan's faces, where the scan found any.
    void judgeByScan(const std::vector<FoundFace>& found, const std::vector<std::pair<int, cv::Mat>>& judged);
    // Starts faces from the strong ones among a scan's faces that no tracked face is.
    void startScannedFaces(const cv::Mat& grey, const std::vector<FoundFace>& found);
    // Whether a shape's box moved from `before` by more than kJumpShare of
    // its size in one frame (re-location onto something else, often as a
    // face leaves the picture).
    static bool jumped(const cv::Rect2d& before, const cv::Mat& shape);
    static constexpr double kJumpShare = 0.3;
    // Whether a shape's box reaches past the edge of a frame of this size.
    static bool reachesPastEdge(const cv::Mat& shape, cv::Size frame);
    // The box of a face's shape (empty when it has no finite one).
    static cv::Rect boxOf(const FollowedFace& face);
    // Step 5.
    void restartFromScan(const cv::Mat& grey, const std::vector<FoundFace>& found);
    // Ends a face (the search for more looks where it was).
    void endFace(std::size_t index);
    // trackedFaces_ for the faces followed now.
    void listSeveral();
    // The followed face with this id, or null.
    FollowedFace* faceWithId(int id);
    // The ids of the faces whose confirmation is due, the most overdue first.
    std::vector<int> dueFaces() const;
    // How many more faces may be followed now.
    std::size_t wantedFaces() const;
    // Bounding box of a 2n x 1 shape; false when it has no point or one that is not finite.
    static bool boundsOf(const cv::Mat& shape, cv::Rect2d& box);
    // Two shapes lie on one face (their boxes share kSameFaceShare of the smaller).
    static bool sameFace(const cv::Mat& a, const cv::Mat& b);
    static constexpr double kSameFaceShare = 0.5;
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

    // Ids and the faces of the latest frame.
    int nextId_ = 0;
    std::vector<FaceInFrame> trackedFaces_;
    int singleId_ = -1;       // the one face's id while it is tracked
    cv::Mat singleShape_;     // its shape in the frame before

    // Several faces.
    std::vector<FollowedFace> faces_; // ascending id
    MoreFacesSearch moreFaces_;
    bool detectAll_ = false;          // a request waits for the next frame (step 5)
    std::int64_t framesSinceSearch_ = 0; // for framesPerDetection
    std::vector<std::pair<int, cv::Mat>> submittedShapes_; // the faces a pending confirmation judges
    cv::Mat grey_;   // the frame's grey picture
    cv::Mat placed_; // a found face's placed shape, for overlapsTracked
};
