// lq-bench-startup: how long brovik takes from its start to the first
// tracked frame of a video file, and what that time is made of.
//
//   lq-bench-startup --brovik FILE --video FILE [--model FILE] [--runs N] [--out FILE.md]
//
// brovik runs N times (10) on the video with --nodisplay and its landmarks
// file on a FIFO that this program reads: the time from the fork to the
// first "tracked" line is the start-up, the time to the end of the process
// the whole run. A run that ends before the first step (an option brovik
// refuses) gives the process's own start and end. The parts are then timed
// in this process, one after the other, in the order brovik takes them:
// the model load, the video's opening and its first frame, dlib's detector
// read at the first scan, the first frame tracked (a detection frame).
// Run it under `taskset -c K` for one core (the children inherit it).

#include "Camera.h"
#include "Figures.h"
#include "track/FrameTracker.h"
#include "detect/HogFaceDetector.h"
#include "track/LandmarkTracker.h"
#include "ModelError.h"
#include "Stats.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = BenchClock;

struct RunTimes {
    double firstTracked = -1.0; // ms from the fork to the first tracked line; -1: none
    double end = -1.0;          // ms from the fork to the process's end
};

// Runs brovik with `args`; its landmarks file (when the arguments name
// FIFO) is read here line by line.
RunTimes runBrovik(const std::string& brovik, const std::vector<std::string>& args, const std::string& fifo)
{
    RunTimes times;
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(brovik.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(brovik.c_str(), argv.data());
        _exit(127);
    }
    if (!fifo.empty()) {
        // Opened for reading and writing, so that it never reads an end of
        // file: the run's end is told by waitpid, lines by poll.
        const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        std::string text;
        char buffer[4096];
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 20) > 0) {
                const ssize_t got = read(fd, buffer, sizeof buffer);
                if (got > 0) {
                    text.append(buffer, static_cast<size_t>(got));
                    if (times.firstTracked < 0 && text.find(",tracked,") != std::string::npos)
                        times.firstTracked = millisecondsSince(start);
                }
                continue;
            }
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                times.end = millisecondsSince(start);
                break;
            }
        }
        close(fd);
    }
    if (times.end < 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        times.end = millisecondsSince(start);
    }
    return times;
}

} // namespace

int main(int argc, char** argv)
{
    std::string brovik, video, out, model = "./lib/face2.tracker.data";
    int runs = 10;
    for (int k = 1; k + 1 < argc; k += 2) {
        const std::string key = argv[k], value = argv[k + 1];
        if (key == "--brovik")
            brovik = value;
        else if (key == "--video")
            video = value;
        else if (key == "--model")
            model = value;
        else if (key == "--out")
            out = value;
        else if (key == "--runs")
            runs = std::max(1, std::atoi(value.c_str()));
        else {
            std::cerr << "lq-bench-startup: unknown option " << key << "\n";
            return 2;
        }
    }
    if (brovik.empty() || video.empty()) {
        std::cerr << "usage: lq-bench-startup --brovik FILE --video FILE [--model FILE] [--runs N] [--out FILE.md]\n";
        return 2;
    }

    char directory[] = "/tmp/lq-bench-startup-XXXXXX";
    if (!mkdtemp(directory)) {
        std::cerr << "lq-bench-startup: no temporary folder\n";
        return 1;
    }
    const std::string fifo = std::string(directory) + "/landmarks.csv";
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        std::cerr << "lq-bench-startup: cannot make the FIFO " << fifo << "\n";
        return 1;
    }
    std::vector<double> firstTracked, ends, bare;
    int untracked = 0;
    for (int r = 0; r < runs; ++r) {
        // Interleaved: the process alone (an option it refuses at once), then the run.
        bare.push_back(runBrovik(brovik, {"-s", "0"}, "").end);
        const RunTimes t = runBrovik(brovik, {"-m", model, "--video", video, "--nodisplay", "--landmarks", fifo}, fifo);
        if (t.firstTracked < 0)
            ++untracked;
        else
            firstTracked.push_back(t.firstTracked);
        ends.push_back(t.end);
    }
    unlink(fifo.c_str());
    rmdir(directory);

    // The parts, in this process, in brovik's order.
    cv::setNumThreads(1);
    Clock::time_point start = Clock::now();
    FrameTracker tracker;
    try {
        tracker.load(model);
    } catch (const ModelError&) {
        std::cerr << "lq-bench-startup: cannot load " << model << "\n";
        return 3;
    }
    const double load = millisecondsSince(start);
    start = Clock::now();
    std::string why;
    std::unique_ptr<FrameSource> source = openVideoFile(video, &why);
    if (!source) {
        std::cerr << "lq-bench-startup: " << video << ": " << why << "\n";
        return 4;
    }
    cv::Mat frame(source->frameSize(), CV_8UC3);
    source->copyLatest(frame, 1000);
    const double opened = millisecondsSince(start);
    start = Clock::now();
    HogFaceDetector hog;
    hog.detect(cv::Mat(8, 8, CV_8U, cv::Scalar(0)), HogScan());
    const double hogRead = millisecondsSince(start);
    start = Clock::now();
    cv::Mat grey;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    const FrameResult first = tracker.track(grey);
    const double firstFrame = millisecondsSince(start);

    std::ostringstream md;
    md << "| start-up, one core (" << runs << " runs of brovik, median) | ms |\n|---|---|\n"
       << "| process start to the first tracked frame of the video | "
       << (firstTracked.empty() ? std::string("–") : fmt(median(firstTracked), 1)) << " |\n"
       << "| process start to its end (the whole run of the video) | " << fmt(median(ends), 1) << " |\n"
       << "| process start to its end with an option it refuses (libraries loaded, nothing read) | "
       << fmt(median(bare), 1) << " |\n\n"
       << "| its parts, timed in one process in brovik's order | ms |\n|---|---|\n"
       << "| model load (the tracker model file) | " << fmt(load, 1) << " |\n"
       << "| the video opened and its first frame read | " << fmt(opened, 1) << " |\n"
       << "| dlib's detector read at the first scan | " << fmt(hogRead, 1) << " |\n"
       << "| the first frame tracked (grey conversion, detection, fit, refinement)"
       << (first.tracked ? "" : ", not tracked") << " | " << fmt(firstFrame, 1) << " |\n";
    if (untracked > 0)
        md << "\n" << untracked << " of " << runs << " runs tracked no frame.\n";
    std::cout << md.str();
    if (!out.empty()) {
        std::ofstream file(out);
        file << md.str();
        if (!file) {
            std::cerr << "lq-bench-startup: cannot write " << out << "\n";
            return 5;
        }
    }
    return untracked == runs ? 6 : 0;
}
