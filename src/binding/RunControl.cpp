#include "RunControl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace RunControl {

namespace {

// Generation of the active or last run, shifted left by one, with the low
// bit set while the run is active. One word, so that a stop request reads
// "which run is active" in one step and cannot hit a run that starts later.
std::atomic<std::uint64_t> runState{0};
// Generation of the run asked to stop (0: none).
std::atomic<std::uint64_t> stopGeneration{0};
// Set for good once the process is ending.
std::atomic<bool> ending{false};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "stop requests come from signal handlers");
static_assert(std::atomic<bool>::is_always_lock_free, "stop requests come from signal handlers");

constexpr std::uint64_t activeBit = 1;
// Longest pause between two looks at a stop request while sleeping: requests
// from signal handlers cannot wake a waiting thread.
constexpr int stopPollMs = 5;
// How long an exit waits for the run to release what it holds. Longer than
// the preview window's own bounded close.
constexpr int exitWaitMs = 3000;

// What waitUntilIdle needs; created once and never destroyed, so that it is
// still there for threads that run while the process exits.
struct IdleWait {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id runThread; // thread of the active run
};

IdleWait& idleWait()
{
    static IdleWait* wait = new IdleWait();
    return *wait;
}

void endRunsAtExit()
{
    endAllRuns();
    waitUntilIdle(exitWaitMs);
}

} // namespace

ActiveRun::ActiveRun()
{
    IdleWait& wait = idleWait();
    // At the first run, so that this handler runs before the exit handlers of
    // what the library itself creates later.
    static const bool exitHandlerSet = std::atexit(endRunsAtExit) == 0;
    (void)exitHandlerSet;

    std::lock_guard<std::mutex> lock(wait.mutex);
    // Once the process ends, nothing claims it any more: an exit that waits
    // for the idle process must not be held by runs or frames that keep
    // coming. (waitUntilIdle reads the state under this lock after the
    // ending flag was set, so a claim made before it is waited for.)
    if (ending.load())
        return;
    std::uint64_t state = runState.load();
    do {
        if (state & activeBit)
            return;
    } while (!runState.compare_exchange_weak(state, (((state >> 1) + 1) << 1) | activeBit));
    generation = (state >> 1) + 1;
    wait.runThread = std::this_thread::get_id();
}

ActiveRun::~ActiveRun()
{
    if (generation == 0)
        return;
    IdleWait& wait = idleWait();
    {
        std::lock_guard<std::mutex> lock(wait.mutex);
        runState.store(generation << 1);
        wait.runThread = std::thread::id();
    }
    wait.changed.notify_all();
}

bool ActiveRun::stopRequested() const
{
    return generation != 0 && (ending.load() || stopGeneration.load() == generation);
}

bool ActiveRun::sleepUnlessStopped(int ms) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    while (!stopRequested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(stopPollMs)));
    }
    return true;
}

bool processEnding() { return ending.load(); }

bool requestStop()
{
    const std::uint64_t state = runState.load();
    if (!(state & activeBit))
        return false;
    stopGeneration.store(state >> 1);
    return true;
}

void endAllRuns()
{
    ending.store(true);
}

bool waitUntilIdle(int timeoutMs)
{
    IdleWait& wait = idleWait();
    std::unique_lock<std::mutex> lock(wait.mutex);
    if ((runState.load() & activeBit) && wait.runThread == std::this_thread::get_id())
        return false;
    return wait.changed.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                 [] { return !(runState.load() & activeBit); });
}

} // namespace RunControl
