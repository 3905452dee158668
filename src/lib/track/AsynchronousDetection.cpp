/*
 * Runs the one face's frame as a state machine around a worker that detects in the background.
 * Each frame first collects a finished answer, then either waits for a face, restarts from one, or
 * tracks on and hands over the next job. The lost flag, the track number and the frame counters
 * live in the policy and are changed here directly. The track number ties an answer to the track
 * its job was made for, so it has to change whenever a track ends.
 */
#include "track/AsynchronousDetection.h"

#include "track/FrameTracker.h"

#include <opencv2/imgproc.hpp>

AsynchronousDetection::AsynchronousDetection(FrameTracker& policy)
    : policy_(policy), tracker_(policy.tracker_), settings_(policy.settings_)
{
}

DetectionWorker& AsynchronousDetection::worker()
{
    startWorker();
    return *worker_;
}

void AsynchronousDetection::waitIdle()
{
    if (worker_)
        worker_->waitIdle();
}

void AsynchronousDetection::discardAnswer()
{
    if (!worker_)
        return;
    // Waiting first lets a running job finish, so that its answer is dropped here and not met by a
    // later frame.
    worker_->waitIdle();
    DetectionAnswer stale;
    worker_->collect(stale);
}

void AsynchronousDetection::restart()
{
    // Only the wishes are cleared; the worker and an answer it still holds stay.
    searchWanted_ = false;
    changeUnconfirmed_ = false;
}

FrameResult AsynchronousDetection::track(const cv::Mat& image)
{
    ++frameNumber_;
    startWorker();
    const cv::Mat* grey = &image;
    if (image.channels() != 1) {
        cv::cvtColor(image, greyBuffer_, cv::COLOR_BGR2GRAY);
        grey = &greyBuffer_;
    }
    const auto submit = [&](DetectionJob::Kind kind) {
        DetectionJob job;
        job.kind = kind;
        job.frame = frameNumber_;
        job.lastFace = tracker_.faceSearch.lastFace();
        if (!worker_->submit(*grey, job))
            return false;
        // Noted only once the worker has taken the job: a refused one must not overwrite the track
        // and shape that belong to the job still pending.
        submittedTrack_ = policy_.trackNumber_;
        if (kind == DetectionJob::Kind::Confirm)
            tracker_.shape.copyTo(submittedShape_);
        return true;
    };

    DetectionAnswer answer;
    // An answer about a track that has ended since is of no use.
    const bool answered = worker_->collect(answer) && submittedTrack_ == policy_.trackNumber_;

    if (policy_.lost_) {
        if (answered && answer.job.kind == DetectionJob::Kind::Search && !answer.faces.empty())
            return policy_.startFrom(image, answer.faces.front());
        if (!worker_->busy())
            submit(DetectionJob::Kind::Search);
        policy_.lastFrameFailed_ = true;
        return FrameResult();
    }

    if (answered && answer.job.kind == DetectionJob::Kind::Confirm) {
        FoundFace face;
        // Compared with the shape that was submitted, since the answer's faces come from that
        // older frame and the face may have moved since.
        if (policy_.uncoveredFace(submittedShape_, answer.faces, face)) {
            FrameResult again = policy_.startFrom(image, face);
            again.restarted = true;
            return again;
        }
    }
    if (answered && answer.job.kind == DetectionJob::Kind::Search) {
        // The answer to a periodic detection or a request: start again from
        // its face, or, where it found none, the face is lost.
        if (!answer.faces.empty())
            return policy_.startFrom(image, answer.faces.front());
        policy_.lost_ = true;
        ++policy_.trackNumber_;
        tracker_.requestDetection();
        policy_.lastFrameFailed_ = true;
        return FrameResult();
    }

    // With framesPerDetection 10, a count of 10 does not ask yet and 11 does; a negative setting
    // turns periodic detection off. Where the worker refuses the job, count and request stay as
    // they are, so the next tracked frame tries again.
    const bool periodic = settings_.framesPerDetection >= 0 &&
                          policy_.framesSinceDetection_ > static_cast<std::int64_t>(settings_.framesPerDetection);
    if ((periodic || searchWanted_) && submit(DetectionJob::Kind::Search)) {
        searchWanted_ = false;
        policy_.framesSinceDetection_ = 0;
    }
    // Never detects here: the tracker continues while its counter is set.
    const int status = tracker_.track(image, policy_.nextWindows(), -1, settings_.iterations, settings_.clamp,
                                      settings_.tolerance, settings_.checkFailure);
    FrameResult result = policy_.conclude(status);
    if (answered && answer.job.kind == DetectionJob::Kind::Confirm) {
        result.confirmed = !answer.faces.empty();
        // Judged on this frame's fit: the shape the scan was made on has moved on.
        if (answer.faces.empty() && result.tracked && policy_.unconfirmedFitRejected(submittedAfterChange_))
            policy_.endTrack(result);
    }
    if (!result.tracked) {
        policy_.lost_ = true;
        ++policy_.trackNumber_;
        return result;
    }
    ++policy_.framesSinceDetection_;
    ++policy_.framesSinceConfirmation_;
    // Once set, the flag holds over later frames until a confirmation is handed over, so a change
    // seen while the worker is busy is not forgotten.
    changeUnconfirmed_ = changeUnconfirmed_ || policy_.pictureChanged(result);
    if ((changeUnconfirmed_ || policy_.confirmationDue()) && submit(DetectionJob::Kind::Confirm)) {
        // Copied before the flag is cleared, because the answer is judged by it in a later frame.
        submittedAfterChange_ = changeUnconfirmed_;
        changeUnconfirmed_ = false;
        policy_.framesSinceConfirmation_ = 0;
        result.confirming = true;
    }
    return result;
}

void AsynchronousDetection::startWorker()
{
    // An existing worker keeps the search settings it was created with; changed ones take effect
    // only after stopWorker.
    if (worker_)
        return;
    // No frame waits for the worker: its searches run the quick stages
    // every time, whatever the others cost.
    FaceSearch::Settings search = tracker_.faceSearch.settings();
    search.schedule = FaceSearch::Settings::Schedule::everySearch();
    worker_ = std::make_unique<DetectionWorker>(tracker_.detector, search, tracker_.fitter.shapeModel.mean);
}
