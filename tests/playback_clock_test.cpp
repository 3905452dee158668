// PlaybackClock: the wait after each frame of a recording shown at its own
// rate, on a made-up time line.

#include "PlaybackClock.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using Clock = PlaybackClock::Clock;
using std::chrono::milliseconds;

} // namespace

TEST(PlaybackClock, UnknownRateIsNotPaced)
{
    for (double rate : {0.0, -25.0, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(rate);
        PlaybackClock clock(rate);
        EXPECT_FALSE(clock.paced());
        EXPECT_EQ(clock.millisecondsUntilNextFrame(Clock::now()), 0);
    }
}

TEST(PlaybackClock, WaitsUntilTheNextFrameIsDue)
{
    struct Step {
        const char* name;
        int shownAtMs; // when the frame was shown, from the first one
        int wait;      // the wait until the next frame is due
    };
    // 25 frames a second: a frame every 40 ms from the first one on.
    const Step steps[] = {
        {"first frame", 0, 40},
        {"second, on time", 40, 40},
        {"third, 15 ms of work", 95, 25},
        {"fourth, late by less than a frame", 150, 10},
        {"fifth, so late that the next is due at once", 200, 0},
        {"sixth, more than a frame late: the schedule starts again", 330, 40},
        {"seventh", 370, 40},
    };
    PlaybackClock clock(25.0);
    ASSERT_TRUE(clock.paced());
    const Clock::time_point start = Clock::now();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(clock.millisecondsUntilNextFrame(start + milliseconds(step.shownAtMs)), step.wait);
    }
}
