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
//     track, a start or a request runs all of FaceSearch's stages (the CNN
//     detector's too, where faceNetwork names its network); then the
//     whole-frame scan (with the CNN's) runs every third frame and the others
//     take turns on FaceSearch's scan budget, which counts frames, not time.
//  5. Start from a HOG or CNN face (a detection, the worker's answer, a restart):
//     the placement's start and, unless its fit is convincing at the widest
//     window, that start with the head turned to each of yawedStarts (a
//     head turned aside), the best of them judged by the checkers of both
//     views; for a HOG face whose fit is not beyond doubt, the start from the
//     CNN detector's keypoints on its box (keypointStartsOnHogFaces), kept
//     where the checker scores it higher, and then no other; then, while no
//     fit is convincing, the start turned by each of
//     rolledStarts and scaled by each of scaledStarts, chosen by the checker
//     and the patch experts (FoundFaceStarts). A cascade face: the one start
//     from its box.
//  6. Dismissal: a HOG or CNN face whose every fit the checker rejects is not
//     tracked, also without the check (dismissRejectedStarts), and counts
//     for the search as nothing found (FaceSearch::dismissFound); so is one
//     that the human-face gate (HumanFaceGate: BlazeFace's features on the
//     face's square) takes for no human face (humanFacesOnly, where its
//     network is installed).
//  7. Check: with checkFailure, a fit the checker does not accept is not
//     tracked.
//  8. Refinement: every frame that fitted is refined (refine, ensemble) by
//     the refiner of its view (the model's refiner of turned heads for the
//     views turned far enough, where it has one) and the refined shape is
//     published; checks and confirmations judge the fit.
//  9. Calm points: a frame continued from a tracked one blends its
//     refinement with the one before (refinementBlend; not across a change
//     of refiner), and damps each point's move from where it was published
//     (steadiness).
// 10. Continuation: the next frame starts from the refined shape
//     (continueFromRefined) or the fit; the template is cut around the fit.
// 11. Confirmation (HOG only): every framesPerConfirmation-th tracked frame,
//     with the check a score below doubtfulScore, and at once after a
//     changed picture (the face template matched below changedPictureMatch:
//     a cut), the whole-frame scan; a shape that covers none of the faces it
//     finds starts again from the largest (rules 1, 5, 6); where it finds
//     none, the checker judges the fit, also without the check
//     (endRejectedTracks): a fit it rejects ends the track in that frame, and
//     after a changed picture so does one it scores below convincingScore.
// 12. Asynchronous detection (asynchronousDetection, HOG only, a live
//     camera): detection and confirmation run on a DetectionWorker and no
//     frame waits; while lost, frames are not tracked until it names a face,
//     and a periodic or requested detection tracks on until its answer.
// 13. Ids: a tracked face keeps its id, also over a detection or restart
//     onto the same face (the two shapes' boxes share half the smaller,
//     kSameFaceShare); otherwise a tracked face takes the next id, counted
//     from 0 from restart(), never reused.
// 14. Several faces (maxFaces above 1, HOG only; the cascade gives one
//     face): each face has a state of its own (LandmarkTracker::FaceState
//     and its part of rules 1, 9 and 11) and continues by rules 1 to 10; one
//     that is not tracked ends alone; one whose shape reaches past the
//     picture's edge is judged by the checker, also without the check, and
//     one whose shape jumps (kJumpShare) ends unless the checker scores it
//     above doubtfulScore.
// 15. One track per face: two tracked shapes whose boxes share half the
//     smaller are one face, and the one the checker scores higher stays; a
//     found face whose box shares kFollowedFaceShare of the smaller with a
//     tracked shape is that face, never a second one.
// 16. Confirmation of several faces (rule 11): each face due is judged by
//     the scan near it, also a face whose start the checker scored below
//     doubtfulScore, kFramesBetweenDoubts frames after it; one that covers
//     none of the scan's faces ends (where it finds none, the checker
//     judges), and its faces no face is start as in rule 5 (a start on the
//     ended face takes its id, rule 13).
// 17. Search for more while fewer than maxFaces are tracked: with none,
//     rule 4's search, each stage giving every strong face and a search of
//     all stages going on until it has maxFaces; with some,
//     MoreFacesSearch (moreFaces): a scan budget per tracked face, and the
//     places where faces ended scanned in turn for a while; on the worker
//     (rule 12) without a budget.
// 18. Detection with several faces (rule 3): all stages for maxFaces faces;
//     a face that covers one starts again from it and keeps its id, the
//     others end, and the rest start new faces.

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
    // The refinement of a frame that fitted (rules 8 to 10).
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
    // Several faces at once (SeveralFaces.cpp, rules 14 to 18): the frame.
    FrameResult trackSeveral(const cv::Mat& image);
    // Exchanges a followed face's state with the one face's.
    void swapFace(FollowedFace& face);
    // Starts the face with this id from a found face (in place of the face
    // with that id, or as a new one); false when it was not tracked.
    bool startFace(const cv::Mat& grey, const FoundFace& found, int id);
    // Whether a tracked face is that face (rule 15).
    bool overlapsTracked(const FoundFace& face);
    // Starts new faces from those of `found` that no tracked face is, while
    // there is room; how many were tracked.
    std::size_t startNewFaces(const cv::Mat& grey, const std::vector<FoundFace>& found);
    // Rule 15 among the tracked faces.
    void mergeDuplicates();
    // Rule 16: ends each face of `judged` (id, its shape when the scan was
    // made) that covers none of the scan's faces, where the scan found any.
    void judgeByScan(const std::vector<FoundFace>& found, const std::vector<std::pair<int, cv::Mat>>& judged);
    // Starts faces from the strong ones among a scan's faces that no tracked face is.
    void startScannedFaces(const cv::Mat& grey, const std::vector<FoundFace>& found);
    // Whether a shape's box moved from `before` by more than kJumpShare of
    // its size in one frame (re-location onto something else, often as a
    // face leaves the picture).
    static bool jumped(const cv::Rect2d& before, const cv::Mat& shape);
    static constexpr double kJumpShare = 0.3;
    // A confirmation asked for by a doubtful check score waits at least this
    // many tracked frames after the last one (with several faces also one
    // asked for by a doubtful start, rule 16).
    static constexpr std::int64_t kFramesBetweenDoubts = 5;
    // Whether a shape's box reaches past the edge of a frame of this size.
    static bool reachesPastEdge(const cv::Mat& shape, cv::Size frame);
    // The box of a face's shape (empty when it has no finite one).
    static cv::Rect boxOf(const FollowedFace& face);
    // Rule 18.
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
    const ShapeRefiner* lastRefiner_ = nullptr; // the refiner of offset_
    std::int64_t framesSinceConfirmation_ = 0;
    bool changeUnconfirmed_ = false; // a changed picture waits for its confirmation (asynchronous)
    bool submittedAfterChange_ = false; // the confirmation with the worker followed a changed picture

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
    std::vector<std::pair<int, cv::Mat>> endedLocks_;      // wrong locks ended in this frame (id, shape)
    cv::Mat grey_;   // the frame's grey picture
    cv::Mat placed_; // a found face's placed shape, for overlapsTracked
};
