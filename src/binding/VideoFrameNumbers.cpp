#include "VideoFrameNumbers.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int failuresAtTheEnd = 25;
// A zeroed 100 kB block of an MP4 costs about 50 frames; this is about ten
// seconds of frames. At the end a failed read takes about half a millisecond.
constexpr int failuresBeforeTheEnd = 300;

} // namespace

VideoFrameNumbers::VideoFrameNumbers(double frameRate, long long declaredFrames, double slowFailureSeconds)
    : rate(std::isfinite(frameRate) && frameRate > 0.0 ? frameRate : 0.0), slowFailureSeconds(slowFailureSeconds)
{
    lost.declaredFrames = std::max(0LL, declaredFrames);
}

bool VideoFrameNumbers::failedRead(double seconds)
{
    const bool beforeDeclaredEnd = lost.declaredFrames > 0 && lost.lastFrame + 1 < lost.declaredFrames;
    if (++failuresInARow < (beforeDeclaredEnd ? failuresBeforeTheEnd : failuresAtTheEnd) &&
        seconds < slowFailureSeconds)
        return true;
    streamEnded();
    return false;
}

void VideoFrameNumbers::streamEnded()
{
    // The file's frame count, where it gives one, is exact for MP4 and AVI
    // and an estimate from the duration for some others.
    const long long declared = lost.declaredFrames;
    lost.endedEarly = declared > 0 && declared - (lost.lastFrame + 1) > std::max(2LL, declared / 100);
}

long long VideoFrameNumbers::frameRead(double stampSeconds)
{
    damaged = damaged || failuresInARow > 0;
    long long number = lost.lastFrame + 1 + (rate > 0.0 ? 0 : failuresInARow);
    // Time stamps only after a gap: a file without failures is numbered
    // frame by frame, as its stamps need not be regular. Frames given out at
    // the end without a stamp follow the last one.
    const bool stamped = std::isfinite(stampSeconds) && stampSeconds > 0.0 && stampSeconds < 1e12;
    if (lost.lastFrame < 0)
        firstStamp = stamped ? stampSeconds : 0.0;
    else if (rate > 0.0 && damaged && stamped && stampSeconds > firstStamp)
        number = std::max(number, std::llround((stampSeconds - firstStamp) * rate));
    failuresInARow = 0;
    lost.unreadable += number - (lost.lastFrame + 1);
    lost.lastFrame = number;
    return number;
}
