// lq-bench-stop: how long a run takes to end after a stop request.
//
//   lq-bench-stop RUNS [brovik options...]
//
// Starts RUNS runs one after another with the given options (for example
// --video clip.mp4 --nodisplay, or without --nodisplay for the window under
// a display), asks each to stop from another thread at a random moment
// between 0.3 and 1.3 s after its model files were read, and prints the time from the
// request until runLoop returned: median, 90th percentile and maximum.
// That time includes closing the window and releasing the camera.

#include "RunControl.h"
#include "RunLoop.h"
#include "SharedState.h"
#include "Stats.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    const bool help = argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
    if (argc < 2 || help) {
        std::fprintf(help ? stdout : stderr, "usage: %s RUNS [brovik options...]\n", argv[0]);
        return help ? 0 : 2;
    }
    const int runs = std::atoi(argv[1]);
    std::vector<const char*> args = {"brovik"};
    for (int i = 2; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);

    using Clock = std::chrono::steady_clock;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> delayMs(300, 1300);
    std::vector<double> latencies;
    for (int r = 0; r < runs; ++r) {
        SharedState::bindPublishedShape(0);
        std::future<int> run = std::async(std::launch::async, [&] {
            return runLoop(static_cast<int>(args.size()) - 1, args.data());
        });
        // The model is loaded once the run has bound the published shape.
        std::vector<double> shape;
        while (SharedState::readPublishedShape(shape) == 0 &&
               run.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        const Clock::time_point asked = Clock::now();
        if (!RunControl::requestStop()) {
            std::fprintf(stderr, "run %d was over before the request (result %d)\n", r, run.get());
            return 1;
        }
        const int result = run.get();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
        if (result != runEnded) {
            std::fprintf(stderr, "run %d ended with %d\n", r, result);
            return 1;
        }
        latencies.push_back(ms);
    }
    std::printf("stop latency over %d runs: median %.1f ms, 90th percentile %.1f ms, max %.1f ms\n", runs,
                percentile(latencies, 0.5), percentile(latencies, 0.9), percentile(latencies, 1.0));
    return 0;
}
