#include "VideoFrameReader.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

constexpr int failuresAtTheEnd = 25;
// A zeroed 100 kB block of an MP4 costs about 50 frames; this is about ten
// seconds of frames. At the end a failed read takes about half a millisecond.
constexpr int failuresBeforeTheEnd = 300;

} // namespace

VideoFrameReader::VideoFrameReader(cv::VideoCapture& capture, double slowFailureSeconds)
    : capture(capture), slowFailureSeconds(slowFailureSeconds)
{
    // A rate or a count the file cannot have (a header of garbage) counts as unknown.
    const double declaredRate = capture.get(cv::CAP_PROP_FPS);
    rate = std::isfinite(declaredRate) && declaredRate >= 0.1 && declaredRate <= 1000.0 ? declaredRate : 0.0;
    const double count = capture.get(cv::CAP_PROP_FRAME_COUNT);
    lost.declaredFrames = std::isfinite(count) && count >= 1.0 && count < 1e12 ? static_cast<long long>(count) : 0;
}

bool VideoFrameReader::next(cv::Mat& frame)
{
    int failures = 0;
    for (;;) {
        const auto asked = std::chrono::steady_clock::now();
        if (capture.read(frame) && !frame.empty())
            break;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        const bool beforeDeclaredEnd = lost.declaredFrames > 0 && lost.lastFrame + 1 < lost.declaredFrames;
        if (++failures < (beforeDeclaredEnd ? failuresBeforeTheEnd : failuresAtTheEnd) && took < slowFailureSeconds)
            continue;
        // The file's frame count, where it gives one, is exact for MP4 and
        // AVI and an estimate from the duration for some others.
        const long long declared = lost.declaredFrames;
        lost.endedEarly = declared > 0 && declared - (lost.lastFrame + 1) > std::max(2LL, declared / 100);
        return false;
    }
    damaged = damaged || failures > 0;
    long long number = lost.lastFrame + 1 + (rate > 0.0 ? 0 : failures);
    // Time stamps only after a gap: a file without failures is numbered
    // frame by frame, as its stamps need not be regular. Frames given out at
    // the end without a stamp (0) follow the last one.
    if (rate > 0.0 && (damaged || lost.lastFrame < 0)) {
        const double ms = capture.get(cv::CAP_PROP_POS_MSEC);
        const bool stamped = std::isfinite(ms) && ms > 0.0 && ms < 1e15;
        if (lost.lastFrame < 0)
            firstStampMs = stamped ? ms : 0.0;
        else if (stamped && ms > firstStampMs)
            number = std::max(number, std::llround((ms - firstStampMs) * rate / 1000.0));
    }
    lost.unreadable += number - (lost.lastFrame + 1);
    lost.lastFrame = number;
    return true;
}
