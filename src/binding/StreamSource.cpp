#include "StreamSource.h"

#include "VideoFrameReader.h"

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

struct StreamSource::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false; // the source is gone: the thread ends
    Opening opening = Opening::Pending;
    std::string why;
    cv::Size size;
    double rate = 0.0;
    cv::Mat frame;          // the next frame, when hasFrame
    bool hasFrame = false;
    long long number = -1;  // the file's number of that frame
    bool ended = false;
    VideoReadLoss loss;
};

namespace {

using Clock = std::chrono::steady_clock;

// The pipe's end that FFmpeg reads, opened without blocking: a read that
// finds no data returns at once, and FFmpeg retries it, looking at its
// time-out in between, so no read waits in the kernel for a silent writer.
// Closed when the thread ends.
struct PipeReader {
    int fd = -1;
    ~PipeReader()
    {
#if defined(__linux__)
        if (fd >= 0)
            close(fd);
#endif
    }
};

// Opens the pipe and waits until a writer has opened it and written (or
// closed it again); false when the source went away or no writer came
// within the time-out (why says which). FFmpeg then reads the descriptor
// ("pipe:N"), which keeps the written data even when the writer is gone.
bool waitForWriter(const std::string& path, StreamSource::Shared& shared, PipeReader& pipe, std::string& why)
{
#if defined(__linux__)
    pipe.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipe.fd < 0) {
        why = "the pipe cannot be opened";
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(StreamSource::timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            if (shared.stop)
                return false;
        }
        if (Clock::now() >= deadline) {
            why = "no writer opened the pipe within " + std::to_string(StreamSource::timeoutMs / 1000) + " s";
            return false;
        }
        pollfd waiting{pipe.fd, POLLIN, 0};
        if (poll(&waiting, 1, 50) > 0 && (waiting.revents & (POLLIN | POLLHUP)) != 0)
            return true;
    }
#else
    (void)path;
    (void)shared;
    (void)pipe;
    why = "named pipes are read on Linux only";
    return false;
#endif
}

void fail(StreamSource::Shared& shared, const std::string& why)
{
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.opening = StreamSource::Opening::Failed;
    shared.why = why;
    shared.ended = true;
    shared.changed.notify_all();
}

// The thread: opens, then reads one frame ahead of the caller until the end
// or until the source is gone.
void readStream(const std::shared_ptr<StreamSource::Shared>& shared, const std::string& path, bool namedPipe)
{
    std::string why;
    PipeReader pipe; // outlives the capture that reads it
    if (namedPipe && !waitForWriter(path, *shared, pipe, why)) {
        fail(*shared, why);
        return;
    }
    const std::string input = namedPipe ? "pipe:" + std::to_string(pipe.fd) : path;
    cv::VideoCapture capture;
    const std::vector<int> timeouts = {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, StreamSource::timeoutMs,
                                       cv::CAP_PROP_READ_TIMEOUT_MSEC, StreamSource::timeoutMs};
    const auto asked = Clock::now();
    bool opened = false;
    try {
        opened = capture.open(input, cv::CAP_FFMPEG, timeouts) && capture.isOpened();
    } catch (...) {
        opened = false;
    }
    if (!opened) {
        const bool timedOut = Clock::now() - asked >= std::chrono::milliseconds(StreamSource::timeoutMs * 9 / 10);
        fail(*shared, timedOut ? "no answer within " + std::to_string(StreamSource::timeoutMs / 1000) + " s"
                               : "FFmpeg reads no video from it");
        return;
    }
    VideoFrameReader reader(capture, StreamSource::timeoutMs * 0.9 / 1000.0);
    cv::Mat frame;
    for (;;) {
        bool got = false;
        try {
            got = reader.next(frame);
        } catch (...) {
            got = false;
        }
        std::unique_lock<std::mutex> lock(shared->mutex);
        if (shared->stop)
            return;
        shared->loss = reader.loss();
        if (!got) {
            if (shared->opening == StreamSource::Opening::Pending) {
                shared->opening = StreamSource::Opening::Failed;
                shared->why = "it has no frame that FFmpeg can decode";
            }
            shared->ended = true;
            shared->changed.notify_all();
            return;
        }
        if (shared->opening == StreamSource::Opening::Pending) {
            shared->size = frame.size();
            shared->rate = reader.frameRate();
            shared->opening = StreamSource::Opening::Opened;
        }
        shared->changed.wait(lock, [&] { return !shared->hasFrame || shared->stop; });
        if (shared->stop)
            return;
        cv::swap(shared->frame, frame);
        shared->hasFrame = true;
        shared->number = reader.loss().lastFrame;
        shared->changed.notify_all();
    }
}

} // namespace

StreamSource::StreamSource(const std::string& path, bool namedPipe) : shared(std::make_shared<Shared>())
{
    std::thread(readStream, shared, path, namedPipe).detach();
}

StreamSource::~StreamSource()
{
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->stop = true;
    shared->changed.notify_all();
}

StreamSource::Opening StreamSource::waitForOpen(int waitMs, std::string& why)
{
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->changed.wait_for(lock, std::chrono::milliseconds(std::max(waitMs, 0)),
                             [this] { return shared->opening != Opening::Pending; });
    if (shared->opening == Opening::Opened) {
        size = shared->size;
        rate = shared->rate;
    }
    why = shared->why;
    return shared->opening;
}

FrameStatus StreamSource::copyLatest(cv::Mat& buffer, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->changed.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                             [this] { return shared->hasFrame || shared->ended; });
    if (!shared->hasFrame)
        return shared->ended ? FrameStatus::EndOfStream : FrameStatus::NoNewFrame;
    toBgrFrame(shared->frame, size, buffer);
    copiedNumber = shared->number;
    shared->hasFrame = false;
    shared->changed.notify_all();
    return FrameStatus::Copied;
}

VideoReadLoss StreamSource::readLoss() const
{
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->loss;
}
