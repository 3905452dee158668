/*
 * Retries failed reads until a frame decodes, leaving VideoFrameNumbers to decide when to give up
 * and how to number the frame.
 */
#include "VideoFrameReader.h"

#include <chrono>
#include <cmath>

namespace {

// A rate the file cannot have (a header of garbage) counts as unknown.
double declaredRate(cv::VideoCapture& capture)
{
    const double rate = capture.get(cv::CAP_PROP_FPS);
    // At 0, frames after a gap are numbered by counting failed reads, not from time stamps.
    return std::isfinite(rate) && rate >= 0.1 && rate <= 1000.0 ? rate : 0.0;
}

long long declaredFrames(cv::VideoCapture& capture)
{
    const double count = capture.get(cv::CAP_PROP_FRAME_COUNT);
    return std::isfinite(count) && count >= 1.0 && count < 1e12 ? static_cast<long long>(count) : 0;
}

} // namespace

// The class declares rate before numbers, so it is already set when numbers takes it.
VideoFrameReader::VideoFrameReader(cv::VideoCapture& capture, double slowFailureSeconds)
    : capture(capture), rate(declaredRate(capture)), numbers(rate, declaredFrames(capture), slowFailureSeconds)
{
}

bool VideoFrameReader::next(cv::Mat& frame)
{
    for (;;) {
        // Restarted for each attempt, so slowFailureSeconds limits a single read, not the whole
        // gap.
        const auto asked = std::chrono::steady_clock::now();
        if (capture.read(frame) && !frame.empty())
            break;
        if (!numbers.failedRead(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count()))
            return false;
    }
    numbers.frameRead(capture.get(cv::CAP_PROP_POS_MSEC) / 1000.0);
    return true;
}
