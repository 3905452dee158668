/*
 * Keeps a due time that moves on by one period per call, so a short delay only shortens the next
 * wait.
 */
#include "PlaybackClock.h"

#include <cmath>

PlaybackClock::PlaybackClock(double framesPerSecond)
{
    if (std::isfinite(framesPerSecond) && framesPerSecond > 0.0)
        period_ = std::chrono::duration<double>(1.0 / framesPerSecond);
}

int PlaybackClock::millisecondsUntilNextFrame(Clock::time_point now)
{
    if (!paced())
        return 0;
    const auto period = std::chrono::duration_cast<Clock::duration>(period_);
    // At 25 frames per second, a call 30 ms after due_ waits 10 ms; one 50 ms after it restarts
    // and waits 40 ms.
    if (!started_ || now - due_ > period) {
        due_ = now; // the first frame, or more than a frame behind
        started_ = true;
    }
    due_ += period;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due_ - now).count();
    return wait > 0 ? static_cast<int>(wait) : 0;
}
