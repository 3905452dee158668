#pragma once
// One run: options, tracking stage, camera, then the per-frame loop until
// ESC, the end of a video file or a stop request (RunControl).

#include "Camera.h"

#include <opencv2/core.hpp>

#include <functional>

// Results of runLoop.
enum RunResult : int {
    runEnded = 0,          // ESC, or the end of the video file
    runBadArguments = 1,   // usage text printed, or options that make the run impossible
    runNoCamera = 2,       // the camera or the video file could not be set up
    runModelFiles = 3,     // a model file could not be read
    runAlreadyActive = 4,  // another run is active in this process
    runInternalError = 5,  // an unexpected error (OpenCV, out of memory) ended the run
    runLandmarksLost = 6,  // the landmarks file could not be written (full disk, I/O error)
    runInterrupted = 7,    // brovik only: SIGINT or SIGTERM ended the run (runLoop itself returns 0)
    runVideoIncomplete = 8, // the video stopped giving frames well before the end its file declares
};

// Most pixels a processed frame (after -s) may have: 4096 x 4096. A larger
// frame takes seconds and gigabytes per frame in the detector.
constexpr long long maxFramePixels = 4096LL * 4096LL;

// Inside a catch block: prints what the exception being handled says (one
// line) and returns runInternalError.
int reportInternalError();

// The text the host entry prints after a run with this result, or nullptr.
const char* runResultText(int result);

// Replaceable parts of the loop's surroundings; empty members keep the real ones.
struct LoopHooks {
    Camera::DeviceOpener openDevice;                    // capture devices
    std::function<int(int delayMs)> waitKey;            // the per-frame key wait (also without a window)
    std::function<void(const cv::Mat& colour)> show;    // the preview window
    std::function<void()> redetectionRequested;         // told of every request passed to the stage
};

// Runs on the calling thread until the run ends; returns a RunResult. Only
// one run is active at a time in a process; a second call meanwhile returns
// runAlreadyActive at once. A run ended by RunControl's stop requests
// returns runEnded (runLandmarksLost when its file failed). Never throws.
int runLoop(int argc, const char* const* argv);
int runLoop(int argc, const char* const* argv, const LoopHooks& hooks);

// For a process about to exit (the Java exit hook, the end of brovik's
// main): ends the active run and every later one, waits until it has let go
// of its window and camera (at most 3 s), then ends the preview's window
// thread and toolkit (Preview::shutDown, at most 5 s more), so that no
// thread is inside the toolkit when the exit destroys its static objects.
// Must run before exit() does: the toolkit's static objects go before a C
// exit handler registered at the first run would run.
void endForProcessExit();
