/*
 * Follows several faces with code written for one: swapFace lends the policy's and tracker's
 * single-face state to a followed face, the one-face step runs, and a second swapFace takes the
 * result back. A frame goes through track() in a fixed order: the faces continue, failed ones end,
 * duplicates merge, and only then do confirmations, searches or a full detection compare found
 * faces with the settled list. Found faces enter that list through startFace, which keeps it in
 * ascending id. Between steps a face is named by its id, since starts and ends move the entries of
 * faces_. grey_ and endedLocks_ serve the current frame alone.
 */
#include "track/FollowedFaces.h"

#include "track/FrameTracker.h"
#include "track/ShapeBoxes.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

FollowedFaces::FollowedFaces(FrameTracker& policy)
    : policy_(policy), tracker_(policy.tracker_), settings_(policy.settings_)
{
}

// Ids are not reset here: nextId_ belongs to the policy. endedLocks_ needs no clearing either,
// because track() empties it before use.
void FollowedFaces::restart()
{
    faces_.clear();
    if (policy_.severalFaces())
        renewSearchForMore();
    detectAll_ = false;
    framesSinceSearch_ = 0;
    submittedShapes_.clear();
}

void FollowedFaces::renewSearchForMore() { moreFaces_ = MoreFacesSearch(tracker_.faceSearch, settings_.moreFaces); }

// An exchange is its own inverse, so calls come in pairs around the one-face code, and in between
// the entry holds the single face's former state. The Mats trade headers without copying pixels. A
// member added to FacePolicyState has to be exchanged here too, or one face's value would carry
// over into the next face's frame.
void FollowedFaces::swapFace(FollowedFace& face)
{
    tracker_.swapFaceState(face.tracking);
    FacePolicyState& p = face.policy;
    std::swap(policy_.lastFrameFailed_, p.lastFrameFailed);
    cv::swap(policy_.fitted_, p.fitted);
    cv::swap(policy_.offset_, p.offset);
    cv::swap(policy_.published_, p.published);
    std::swap(policy_.blendable_, p.blendable);
    std::swap(policy_.framesSinceConfirmation_, p.framesSinceConfirmation);
}

std::size_t FollowedFaces::wantedFaces() const
{
    // A maxFaces of 0 or less counts as 1. The comparison before the subtraction keeps the
    // unsigned result from wrapping: with a maximum of 3, two faces leave 1 and four leave 0.
    const std::size_t most = static_cast<std::size_t>(std::max(1, settings_.maxFaces));
    return faces_.size() < most ? most - faces_.size() : 0;
}

// The found face is first laid out as the shape it would start with, so that two shape boxes are
// compared, not a detector's box with a shape's. A placed shape without bounds counts as
// overlapping nothing.
bool FollowedFaces::overlapsTracked(const FoundFace& face)
{
    tracker_.starts.placedShape(face, placed_);
    cv::Rect2d start;
    if (!boundsOf(placed_, start))
        return false;
    for (const FollowedFace& f : faces_) {
        cv::Rect2d box;
        if (boundsOf(f.tracking.shape, box) && boxesShare(box, start, kFollowedFaceShare))
            return true;
    }
    return false;
}

// The face is built in a local entry and joins faces_ only once it is tracked, so a failed start
// leaves the list as it was. With an id already followed, success replaces that face.
bool FollowedFaces::startFace(const cv::Mat& grey, const FoundFace& found, int id)
{
    FollowedFace face;
    face.id = id;
    face.tracking = tracker_.freshFaceState();
    swapFace(face);
    FrameResult result = policy_.startFrom(grey, found);
    policy_.refine(result);
    // Swapped back before the tracked test, so that the single face regains its own state on the
    // failing path as well.
    swapFace(face);
    if (!result.tracked)
        return false;
    face.result = result;
    face.startedNow = true;
    moreFaces_.faceStarted(boxOf(face));
    // A start the checker doubts is confirmed after a few frames.
    const double score = std::isfinite(face.tracking.checkScore)
                             ? face.tracking.checkScore
                             : tracker_.checker.score(result.view, grey, face.tracking.shape);
    // The counter then starts only kFramesBetweenDoubts short of framesPerConfirmation instead of
    // at 0.
    if (score < settings_.doubtfulScore)
        face.policy.framesSinceConfirmation = settings_.framesPerConfirmation - FrameTracker::kFramesBetweenDoubts;
    // Ascending id: a face that starts again keeps its place.
    const auto at = std::lower_bound(faces_.begin(), faces_.end(), id,
                                     [](const FollowedFace& f, int value) { return f.id < value; });
    // Inserting or replacing here invalidates what pointers into faces_ referred to; callers look
    // the face up again by its id.
    if (at != faces_.end() && at->id == id)
        *at = std::move(face);
    else
        faces_.insert(at, std::move(face));
    return true;
}

// Expects lastBox as track() set it before this frame's fit. The box has to be read before the
// erase, after which the index names the next face.
void FollowedFaces::endFace(std::size_t index)
{
    // Where it was last tracked: a frame that fails may have moved it.
    moreFaces_.trackEnded(faces_[index].lastBox);
    faces_.erase(faces_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Room and overlap are tested afresh for each candidate, since a start changes both: two
// detections of one face start it once, the second then overlapping the first.
std::size_t FollowedFaces::startNewFaces(const cv::Mat& grey, const std::vector<FoundFace>& found)
{
    std::size_t started = 0;
    for (const FoundFace& face : found) {
        if (wantedFaces() == 0)
            break;
        if (overlapsTracked(face))
            continue;
        // Only a face that is tracked takes an id; one that starts where a
        // wrong lock ended in this frame is that lock's face, refitted
        // (rule 13), and keeps its id.
        if (!startFace(grey, face, policy_.nextId_))
            continue;
        ++started;
        FollowedFace* fresh = faceWithId(policy_.nextId_);
        // The entry was just inserted under nextId_, so the lookup finds it. An ended lock is
        // matched by its last shape against the fitted shape, not against the detection.
        const auto lock = std::find_if(endedLocks_.begin(), endedLocks_.end(), [&](const auto& ended) {
            return sameFace(ended.second, fresh->tracking.shape);
        });
        if (lock == endedLocks_.end()) {
            ++policy_.nextId_;
            continue;
        }
        // nextId_ is not advanced on this path. For example, with nextId_ at 5 and a lock ended as
        // 2, the face starts as 5, at the end of the list, becomes 2, and the sort moves it ahead
        // of 3. Erasing the lock lets its id be taken over only once.
        fresh->id = lock->first;
        endedLocks_.erase(lock);
        std::sort(faces_.begin(), faces_.end(), [](const FollowedFace& a, const FollowedFace& b) { return a.id < b.id; });
    }
    return started;
}

// Compares each face with the ones behind it and ends the less trusted of a matching pair. The
// ended one is not reported to moreFaces_, as its place is still followed.
void FollowedFaces::mergeDuplicates()
{
    const auto score = [&](const FollowedFace& f) {
        // The score of this frame's check is reused where there is one; only otherwise does the
        // checker run on the shape.
        const double checked = f.tracking.checkScore;
        if (std::isfinite(checked))
            return checked;
        return tracker_.checker.score(f.result.view, grey_, f.tracking.shape);
    };
    for (std::size_t i = 0; i < faces_.size(); ++i)
        for (std::size_t j = i + 1; j < faces_.size();) {
            if (!sameFace(faces_[i].tracking.shape, faces_[j].tracking.shape)) {
                ++j;
                continue;
            }
            // The one the checker trusts more stays; on a tie the older.
            if (score(faces_[j]) > score(faces_[i]))
                std::swap(faces_[i], faces_[j]);
            // The face behind moves into place j, so j is not advanced here.
            faces_.erase(faces_.begin() + static_cast<std::ptrdiff_t>(j));
        }
    // Swapping kept the ids with their faces but may have broken the order.
    std::sort(faces_.begin(), faces_.end(), [](const FollowedFace& a, const FollowedFace& b) { return a.id < b.id; });
}

// Must run before the scan's new faces are started: it records the wrong locks from which
// startNewFaces takes ids, and it makes room in the list.
void FollowedFaces::judgeByScan(const std::vector<FoundFace>& found, const std::vector<std::pair<int, cv::Mat>>& judged)
{
    for (const auto& entry : judged) {
        FollowedFace* face = faceWithId(entry.first);
        // With a worker the answer comes frames after the question, so the face may have ended
        // meanwhile. One started in this frame is not the shape the scan was asked about.
        if (face == nullptr || face->startedNow)
            continue;
        face->policy.framesSinceConfirmation = 0;
        // Where the scan finds no face the checker judges the face.
        const bool covered =
            found.empty() ? tracker_.checker.score(face->result.view, grey_, face->tracking.shape) > 0.0
                          : std::any_of(found.begin(), found.end(),
                                        [&](const FoundFace& f) { return policy_.covers(entry.second, f); });
        if (!covered) { // a wrong lock
            // Recorded before the erase, after which the pointer no longer refers to this face.
            endedLocks_.emplace_back(face->id, face->tracking.shape);
            faces_.erase(faces_.begin() + (face - faces_.data()));
        }
    }
}

// Followed faces are taken out first, so that strongFaces chooses among the new ones only.
// startNewFaces tests the overlap again, because each start adds a shape.
void FollowedFaces::startScannedFaces(const cv::Mat& grey, const std::vector<FoundFace>& found)
{
    std::vector<FoundFace> fresh;
    for (const FoundFace& face : found)
        if (!overlapsTracked(face))
            fresh.push_back(face);
    startNewFaces(grey, strongFaces(fresh));
}

// The conversion to whole pixels rounds position and size separately: x 10.6 and width 50.2 become
// 11 and 50.
cv::Rect FollowedFaces::boxOf(const FollowedFace& face)
{
    cv::Rect2d box;
    return boundsOf(face.tracking.shape, box) ? cv::Rect(box) : cv::Rect();
}

// Each followed face claims the first unclaimed detection it covers and is refitted from it under
// its own id; a face without one ends. What is left over starts as new faces while there is room.
void FollowedFaces::restartFromScan(const cv::Mat& grey, const std::vector<FoundFace>& found)
{
    std::vector<bool> taken(found.size(), false);
    // Copies of the ids: startFace replaces the faces in place.
    std::vector<int> ids;
    for (const FollowedFace& f : faces_)
        if (!f.startedNow)
            ids.push_back(f.id);
    for (const int id : ids) {
        std::size_t k = 0;
        while (k < found.size() && (taken[k] || !policy_.covers(faceWithId(id)->tracking.shape, found[k])))
            ++k;
        // The first test also guards found[k]. A detection whose start fails is not marked taken,
        // so a later face or the final round may still use it.
        if (k == found.size() || !startFace(grey, found[k], id)) {
            faces_.erase(faces_.begin() + (faceWithId(id) - faces_.data()));
            continue;
        }
        taken[k] = true;
    }
    std::vector<FoundFace> rest;
    for (std::size_t k = 0; k < found.size(); ++k)
        if (!taken[k])
            rest.push_back(found[k]);
    startNewFaces(grey, rest);
}

// The pointer holds only until faces_ is next changed.
FollowedFaces::FollowedFace* FollowedFaces::faceWithId(int id)
{
    for (FollowedFace& f : faces_)
        if (f.id == id)
            return &f;
    return nullptr;
}

std::vector<int> FollowedFaces::dueFaces() const
{
    std::vector<const FollowedFace*> due;
    for (const FollowedFace& f : faces_)
        if (policy_.confirmationDue(f.policy.framesSinceConfirmation, f.tracking.checkScore))
            due.push_back(&f);
    // The stable sort keeps ascending ids among equal counts: due faces 1, 4 and 7 with counts 12,
    // 30 and 30 come out as 4, 7, 1. Ids are returned rather than pointers because the caller may
    // end faces while going through them.
    std::stable_sort(due.begin(), due.end(), [](const FollowedFace* a, const FollowedFace* b) {
        return a->policy.framesSinceConfirmation > b->policy.framesSinceConfirmation;
    });
    std::vector<int> ids;
    for (const FollowedFace* f : due)
        ids.push_back(f->id);
    return ids;
}

// Has to run after the frame's last start or end, or the public list would miss it.
void FollowedFaces::listSeveral()
{
    policy_.trackedFaces_.resize(faces_.size());
    for (std::size_t k = 0; k < faces_.size(); ++k) {
        const FollowedFace& f = faces_[k];
        FaceInFrame& out = policy_.trackedFaces_[k];
        out.id = f.id;
        out.shape = f.tracking.shape;
        out.globalParameters = f.tracking.globalParams;
        out.view = f.result.view;
        out.checkScore = f.tracking.checkScore;
    }
}

FrameResult FollowedFaces::track(const cv::Mat& image)
{
    // A one-channel frame is used in place, sharing the caller's pixels; other frames are taken as
    // BGR.
    if (image.channels() == 1) {
        grey_ = image;
    } else {
        cv::cvtColor(image, greyBuffer_, cv::COLOR_BGR2GRAY);
        grey_ = greyBuffer_;
    }
    const cv::Mat& grey = grey_;
    // One frame for all faces: the working levels' pictures are made once.
    struct HeldFrame {
        LandmarkTracker& tracker;
        // The guard exists before holdFrame is called, so the frame is released on each way out of
        // this function, exceptions included.
        ~HeldFrame() { tracker.releaseFrame(); }
    } held{tracker_};
    tracker_.holdFrame(grey);
    // Taken before faces can end, so that the end of the frame can tell "lost just now" from "had
    // none".
    const bool hadFaces = !faces_.empty();
    endedLocks_.clear();

    // Rule 14: every face continues; one that is not tracked ends alone.
    for (FollowedFace& f : faces_) {
        f.startedNow = false;
        cv::Rect2d before;
        // The box is read before swapFace, which trades this shape away for the single face's.
        const bool hadBox = boundsOf(f.tracking.shape, before);
        f.lastBox = hadBox ? cv::Rect(before) : cv::Rect();
        swapFace(f);
        const int status = tracker_.track(grey, policy_.nextWindows(), -1, settings_.iterations, settings_.clamp,
                                          settings_.tolerance, settings_.checkFailure);
        FrameResult result = policy_.conclude(status);
        // A face leaving the picture, or one whose shape jumped: the checker
        // judges it, with the check or without it; a shape that jumped must
        // be one it trusts (a shape left behind by a face that went away
        // jumps onto the background, where the checker scores it about 0).
        const bool jump = result.tracked && (!hadBox || jumped(before, tracker_.shape));
        const bool pastEdge = result.tracked && reachesPastEdge(tracker_.shape, grey.size());
        if (jump || (pastEdge && !settings_.checkFailure)) {
            if (!settings_.checkFailure)
                tracker_.checkScore = tracker_.scoreFit(result.view);
            // Written as a negated comparison so that a NaN score fails. A jumped shape has to
            // beat doubtfulScore, one that only reaches past the edge just 0.
            if (!(tracker_.checkScore > (jump ? settings_.doubtfulScore : 0.0)))
                result.tracked = false;
        }
        // Counted on the policy's member, which is this face's counter until the swap below.
        if (result.tracked)
            ++policy_.framesSinceConfirmation_;
        policy_.refine(result);
        swapFace(f);
        f.result = result;
    }
    // Failed faces end in a loop of their own, since erasing inside the loop above would
    // invalidate its iteration.
    for (std::size_t i = 0; i < faces_.size();) {
        if (faces_[i].result.tracked)
            ++i;
        else
            endFace(i);
    }
    // Rule 15: two shapes on one face are one.
    mergeDuplicates();

    ++framesSinceSearch_;
    // A negative framesPerDetection leaves only requested detections. With 0 each frame is due (1
    // > 0); with 10 it is the eleventh frame after the last detection.
    const bool detectionDue =
        detectAll_ || (settings_.framesPerDetection >= 0 &&
                       framesSinceSearch_ > static_cast<std::int64_t>(settings_.framesPerDetection));
    FaceDetector* cascade = &tracker_.detector; // for the search's cascade stage, where enabled

    if (policy_.asynchronous()) {
        const std::int64_t frame = policy_.onWorker_.countFrame();
        DetectionWorker& worker = policy_.onWorker_.worker();
        DetectionAnswer answer;
        // The answer concerns an earlier frame, but its faces are started in the present one.
        if (worker.collect(answer)) {
            if (answer.job.kind == DetectionJob::Kind::Confirm) {
                judgeByScan(answer.faces, submittedShapes_);
                startScannedFaces(grey, answer.faces);
            } else if (answer.job.afresh) {
                restartFromScan(grey, answer.faces);
            } else {
                startNewFaces(grey, answer.faces);
            }
        }
        // Listed after the answer has been applied, so these ids are still followed when they are
        // looked up below.
        const std::vector<int> due = dueFaces();
        // One job is out at a time: a full detection goes first, then the most overdue
        // confirmation, then the search for more.
        if (!worker.busy()) {
            DetectionJob job;
            job.frame = frame;
            job.lastFace = tracker_.faceSearch.lastFace();
            if (detectionDue) {
                job.kind = DetectionJob::Kind::Search;
                job.wanted = static_cast<std::size_t>(settings_.maxFaces);
                job.afresh = true;
            } else if (!due.empty()) {
                // wanted keeps the value DetectionJob starts with, which the submit test below
                // needs to be above 0.
                job.kind = DetectionJob::Kind::Confirm;
                job.near = boxOf(*faceWithId(due.front()));
            } else if (wantedFaces() > 0) {
                job.kind = DetectionJob::Kind::Search;
                job.wanted = wantedFaces();
                for (const FollowedFace& f : faces_) {
                    cv::Rect2d box;
                    if (boundsOf(f.tracking.shape, box))
                        job.followed.push_back(cv::Rect(box));
                }
            } else {
                job.wanted = 0; // nothing to ask
            }
            if (job.wanted > 0 && worker.submit(grey, job)) {
                if (job.kind == DetectionJob::Kind::Confirm) {
                    FollowedFace& f = *faceWithId(due.front());
                    // Cloned because the face's shape goes on changing while the worker scans. The
                    // reset counter keeps the face from being due again at once.
                    submittedShapes_.assign(1, {f.id, f.tracking.shape.clone()});
                    f.policy.framesSinceConfirmation = 0;
                }
                if (job.afresh) {
                    // Cleared only when the worker accepted the job; otherwise the request stays
                    // for the next frame.
                    detectAll_ = false;
                    framesSinceSearch_ = 0;
                }
            }
        }
    } else if (detectionDue) {
        // Rule 18: the faces of a full search replace the faces followed.
        tracker_.faceSearch.startSearchesAfresh();
        const std::vector<FoundFace> found = tracker_.faceSearch.searchFaces(
            grey, cascade, static_cast<std::size_t>(settings_.maxFaces), NewFaceTest());
        restartFromScan(grey, found);
        detectAll_ = false;
        framesSinceSearch_ = 0;
    } else {
        // Rule 16: each face due is confirmed by the scan near it, whose new faces start at once.
        for (const int id : dueFaces()) {
            const FollowedFace* face = faceWithId(id);
            if (face == nullptr)
                continue; // ended by the scan of one before
            const std::vector<FoundFace> found = tracker_.faceSearch.facesNear(grey, boxOf(*face));
            // The pair's Mat shares ownership of the shape, so it outlives the face should
            // judgeByScan end it.
            judgeByScan(found, {{id, face->tracking.shape}});
            startScannedFaces(grey, found);
        }
        // Rule 17: the search for more; as with one face, the search while lost
        // begins in the frame after the last face ended.
        if (wantedFaces() > 0 && !(faces_.empty() && hadFaces)) {
            if (faces_.empty()) {
                const std::vector<FoundFace> found =
                    tracker_.faceSearch.searchFaces(grey, cascade, wantedFaces(), NewFaceTest());
                // Faces were found but none could be tracked; the search is told so.
                if (startNewFaces(grey, found) == 0 && !found.empty())
                    tracker_.faceSearch.dismissFound();
            } else {
                // The test lets the search pass over faces already followed.
                const std::vector<FoundFace> found =
                    moreFaces_.search(grey, cascade, faces_.size(), wantedFaces(),
                                      [this](const FoundFace& face) { return !overlapsTracked(face); });
                startNewFaces(grey, found);
            }
        }
    }
    // The first search after the last face ended runs all stages.
    if (faces_.empty() && hadFaces)
        tracker_.faceSearch.startSearchesAfresh();

    listSeveral();
    // The first entry has the lowest id, which need not be the face reported in the frame before.
    FrameResult result = faces_.empty() ? FrameResult() : faces_.front().result;
    result.tracked = !faces_.empty();
    return result;
}
