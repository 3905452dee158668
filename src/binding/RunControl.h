#pragma once
// The one active run of the process and the requests that end it.
//
// A run claims the process with ActiveRun for its whole life. Any thread may
// ask it to end: requestStop ends the run that is active at that moment (a
// run that starts later is not affected); endAllRuns ends it and every run
// that starts afterwards, for a process that is about to exit. The loop
// polls stopRequested at least once per frame and in every wait, so a run
// ends within one frame's work of a request, releasing what it holds (the
// window, on its own thread, and the camera) on the way out as after ESC.
//
// requestStop and endAllRuns touch lock-free atomics only and may be called
// from a signal handler. waitUntilIdle must not be.
//
// Process exit: the Java class asks for endAllRuns and waits (its shutdown
// hook) before the virtual machine calls the C exit handlers; for any other
// exit() during a run, a C exit handler does the same. The state here is
// never destroyed, so a thread that still runs during exit finds it intact.

#include <cstdint>

namespace RunControl {

// Claims the process for one run; released by the destructor.
class ActiveRun {
public:
    ActiveRun();
    ~ActiveRun();
    ActiveRun(const ActiveRun&) = delete;
    ActiveRun& operator=(const ActiveRun&) = delete;

    // False when another run was active already or the process is ending
    // (endAllRuns): this one must not start.
    bool claimed() const { return generation != 0; }
    // True once this run has been asked to end.
    bool stopRequested() const;
    // Sleeps up to ms milliseconds, less when a stop comes. Returns
    // stopRequested().
    bool sleepUnlessStopped(int ms) const;

private:
    std::uint64_t generation = 0; // 0: not claimed
};

// Ends the run that is active now, if any. Returns whether one was.
bool requestStop();
// Ends the active run and every later one at once: the process is ending.
// From then on no ActiveRun claims the process.
void endAllRuns();
// Whether endAllRuns has been called.
bool processEnding();
// Waits until no run is active, at most timeoutMs. True when none is. A
// call from the thread of the active run itself returns false at once.
bool waitUntilIdle(int timeoutMs);

} // namespace RunControl
