/*
 * Runs face searches on a background thread, one job at a time, with a state that goes from Idle
 * through Pending, Running and Done back to Idle. submit stores a job, run takes it and scans
 * without holding the mutex, and collect hands out the answer and frees the worker. The mutex
 * guards the state, the job and the answer, while the detectors are left to the worker's thread
 * once it has started.
 */
#include "detect/DetectionWorker.h"

#include <exception>

DetectionWorker::DetectionWorker(const FaceDetector& cascade, const FaceSearch::Settings& settings,
                                 const cv::Mat& shapeMean)
    : search_(settings)
{
    search_.setShapeMean(shapeMean);
    // A detector of its own: OpenCV's cascade classifier keeps work data
    // and must not be shared between threads.
    cascade_.requiredNeighbours = cascade.requiredNeighbours;
    cascade_.smallestFace = cascade.smallestFace;
    cascade_.reduction = cascade.reduction;
    cascade_.pyramidStep = cascade.pyramidStep;
    cascade_.cascade = cascade.cascade;
    // Done before the thread starts, so a cascade that prepareCascade refuses is reported on the
    // caller's thread.
    if (settings.cascadeFallback && !cascade_.cascade.stages.empty())
        cascade_.prepareCascade();
    // Started last, because run may use the members set up above at once.
    thread_ = std::thread(&DetectionWorker::run, this);
}

DetectionWorker::~DetectionWorker()
{
    {
        // Setting the flag under the mutex keeps run from missing it between testing its condition
        // and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Waits for a scan in progress to end; a job still pending is dropped, since run tests
    // stopping_ first. The cascade may be released only after this.
    thread_.join();
    cascade_.release();
}

bool DetectionWorker::submit(const cv::Mat& grey, const DetectionJob& job)
{
    CV_Assert(grey.type() == CV_8UC1);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Idle)
            return false;
        // Only submit writes the frame, and only while the worker waits.
        grey.copyTo(frame_);
        job_ = job;
        state_ = State::Pending;
    }
    changed_.notify_all();
    return true;
}

bool DetectionWorker::collect(DetectionAnswer& answer)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Done)
            return false;
        answer = std::move(answer_);
        answer_ = DetectionAnswer();
        state_ = State::Idle;
    }
    changed_.notify_all();
    return true;
}

bool DetectionWorker::busy() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ != State::Idle;
}

void DetectionWorker::waitIdle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Done has to count as well: only collect leads back to Idle, so a caller that waits before
    // collecting would otherwise block for good.
    changed_.wait(lock, [this] { return state_ == State::Idle || state_ == State::Done; });
}

void DetectionWorker::run()
{
    for (;;) {
        DetectionJob job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || state_ == State::Pending; });
            if (stopping_)
                return;
            state_ = State::Running;
            job = job_;
        }
        // frame_ is the worker's while Running: submit refuses to touch it.
        DetectionAnswer answer;
        try {
            answer = work(frame_, job);
        } catch (const std::exception&) {
            // A scan that fails (out of memory, an OpenCV error) finds nothing.
            answer = DetectionAnswer();
            // The job goes back even with an empty answer, so the caller can tell which frame it
            // belongs to.
            answer.job = job;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answer_ = std::move(answer);
            state_ = State::Done;
        }
        changed_.notify_all();
    }
}

DetectionAnswer DetectionWorker::work(const cv::Mat& grey, const DetectionJob& job)
{
    DetectionAnswer answer;
    answer.job = job;
    if (job.kind == DetectionJob::Kind::Confirm) {
        answer.faces = job.near.empty() ? search_.wholeFrameFaces(grey) : search_.facesNear(grey, job.near);
        return answer;
    }
    // Set or cleared for each Search job, so that a face given with an earlier job is not carried
    // over.
    if (job.lastFace.empty())
        search_.forgetLastFace();
    else
        search_.setLastFace(job.lastFace);
    FaceDetector* cascade = cascade_.cascade.stages.empty() ? nullptr : &cascade_;
    if (job.afresh)
        search_.startSearchesAfresh();
    // A single wanted face takes this way too when others are followed, because the filter that
    // leaves those out is passed to searchFaces.
    if (job.wanted > 1 || !job.followed.empty()) {
        const std::vector<cv::Rect>& followed = job.followed;
        answer.faces = search_.searchFaces(grey, cascade, job.wanted, [&followed](const FoundFace& face) {
            for (const cv::Rect& box : followed)
                if (boxesShare(cv::Rect2d(face.rect), cv::Rect2d(box), kFollowedFaceShare))
                    return false;
            return true;
        });
        return answer;
    }
    const FoundFace face = search_.search(grey, cascade);
    if (face.found())
        answer.faces.push_back(face);
    return answer;
}
