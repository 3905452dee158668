#pragma once
// Shows a recording at the rate it was made: after each frame the loop
// waits until the next one is due. A frame that comes late (a detection
// frame, a slow machine) is not made up for by hurrying the ones after it:
// once the loop is more than a frame behind, the schedule starts again from
// now.

#include <chrono>

class PlaybackClock {
public:
    using Clock = std::chrono::steady_clock;

    // framesPerSecond 0 (unknown, or a live camera): no pacing.
    explicit PlaybackClock(double framesPerSecond);

    bool paced() const { return period_.count() > 0.0; }
    // Called once per frame after it was shown: milliseconds from now until
    // the next frame is due (0 when it is due already). Always 0 unpaced.
    int millisecondsUntilNextFrame(Clock::time_point now);

private:
    std::chrono::duration<double> period_{0.0};
    Clock::time_point due_;
    bool started_ = false;
};
