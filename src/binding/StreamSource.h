#pragma once
// A video stream read on a thread of its own that the run can leave: an
// address (rtsp://, http://, ...) or a named pipe.
//
// Opening and reading a stream may block for as long as the other side is
// silent (a dead IP camera, a server that accepts and never answers, a pipe
// without a writer). So the caller never waits on them itself: it takes the
// thread's results, waiting in slices, and may give up at any moment. The
// stream goes to FFmpeg alone, with an open and a read time-out of
// timeoutMs; a named pipe is first waited on, in 50 ms polls, until a writer
// has opened it (at most timeoutMs). A thread that is given up ends by
// itself after the open or read it is in (at once while it waits for a
// pipe's writer); it owns everything it uses, so nothing it touches goes
// away under it.
//
// Frames come in order, one read ahead of the caller, numbered and counted
// as VideoFrameReader does; a read that fails after the time-out ends the
// stream.

#include "Camera.h"

#include <opencv2/core.hpp>

#include <memory>
#include <string>

class StreamSource : public FrameSource {
public:
    static constexpr int timeoutMs = 10000;

    enum class Opening { Pending, Opened, Failed };

    // Starts opening path on the thread; namedPipe: path is a FIFO.
    StreamSource(const std::string& path, bool namedPipe);
    ~StreamSource() override; // tells the thread to end; does not wait for it
    StreamSource(const StreamSource&) = delete;
    StreamSource& operator=(const StreamSource&) = delete;

    // Waits at most waitMs for the open and the first frame; after Failed,
    // why says what failed (a few words, no full stop).
    Opening waitForOpen(int waitMs, std::string& why);

    cv::Size frameSize() const override { return size; }
    double recordedFrameRate() const override { return rate; }
    FrameStatus copyLatest(cv::Mat& buffer, int timeoutMs) override;
    long long videoFrameNumber() const override { return copiedNumber; }
    VideoReadLoss readLoss() const override;

    struct Shared; // what the thread and the source share

private:
    std::shared_ptr<Shared> shared;
    cv::Size size;
    double rate = 0.0;
    long long copiedNumber = -1;
};
