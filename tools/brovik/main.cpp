// brovik: the camera preview with face tracking, from the command line.
// Runs the same loop as the Java host's init and exits with its result.
//
// SIGINT (Ctrl-C) and SIGTERM end the run as ESC does: the current frame is
// finished, the landmarks file is complete and closed, the window and the
// camera are released; brovik then exits with runInterrupted. A second
// signal ends the process at once. These handlers belong to this program
// only: the library installs none, so that a host (a JVM) keeps its own.

#include "RunControl.h"
#include "RunLoop.h"

#include <csignal>
#include <cstdio>

namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void endRunOnSignal(int)
{
    interrupted = 1;
    RunControl::endAllRuns(); // lock-free atomics only
}

void installSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = endRunOnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND; // the next one has its default effect
    for (const int signal : {SIGINT, SIGTERM}) {
        struct sigaction previous {};
        // A signal ignored on entry (nohup, a background job) stays ignored.
        if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
}

} // namespace

int main(int argc, char** argv)
{
    installSignalHandlers();
    int result = runLoop(argc, argv);
    endForProcessExit(); // the window toolkit's threads end before exit() destroys its objects
    if (interrupted && result == runEnded)
        result = runInterrupted;
    if (const char* text = runResultText(result))
        std::fputs(text, stdout);
    std::fflush(stdout);
    return result;
}
