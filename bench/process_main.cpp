// lq-bench-process: brovik as a process on video files: how long it takes
// from its start to the first tracked frame and what that time is made of,
// and its peak memory and time per frame at 640 x 480 and 1920 x 1080.
//
//   lq-bench-process --brovik FILE [--video FILE] [--model FILE] [--runs N] [--out FILE.md]
//
// From --video (the shared face-d6.mp4) it writes, into a folder of its
// own, H.264 files of its frames scaled to the camera's height and centred
// on black: the first frame alone at 640 x 480, and the first 300 frames at
// 640 x 480 and at 1920 x 1080. brovik runs N times (10) on the one-frame
// file with --nodisplay and its landmarks file on a FIFO that this program
// reads: the time from the fork to the first "tracked" line is the
// start-up. Interleaved with those runs, brovik with an option it refuses
// gives the process's own start and end (its libraries loaded, nothing
// read). Then three runs on each 300-frame file: the peak resident memory
// of the process (the kernel's maximum resident set size, as /usr/bin/time
// reports it) and the whole run's time per frame, decoding included. The
// parts of the start-up are then timed in this process, in brovik's order:
// the model load, the video's opening and first frame, dlib's detector read
// at the first scan, the first frame tracked. Run it under `taskset -c K`
// for one core (the children inherit it).

#include "BenchData.h"
#include "CameraFrame.h"
#include "Camera.h"
#include "Figures.h"
#include "Stats.h"
#include "VideoFrames.h"
#include "detect/HogFaceDetector.h"
#include "track/FrameTracker.h"
#include "ModelError.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
    double peakMegabytes = 0.0; // maximum resident set size
    int lines = 0;              // lines of the landmarks file after its header
};

// Runs brovik with `args`; its landmarks file, where `fifo` names it, is
// read here as it is written.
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
    int status = 0;
    rusage usage{};
    bool ended = false;
    if (!fifo.empty()) {
        // Opened for reading and writing, so that it never reads an end of
        // file: the run's end is told by wait4, lines by poll.
        const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        std::string text;
        char buffer[65536];
        while (!ended) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 20) > 0) {
                const ssize_t got = read(fd, buffer, sizeof buffer);
                if (got > 0) {
                    if (times.firstTracked < 0) {
                        text.append(buffer, static_cast<size_t>(got));
                        if (text.find(",tracked,") != std::string::npos)
                            times.firstTracked = millisecondsSince(start);
                    }
                    for (ssize_t k = 0; k < got; ++k)
                        times.lines += buffer[k] == '\n' ? 1 : 0;
                }
                continue;
            }
            ended = wait4(pid, &status, WNOHANG, &usage) == pid;
        }
        // What the run wrote just before its end.
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0)
            for (ssize_t k = 0; k < got; ++k)
                times.lines += buffer[k] == '\n' ? 1 : 0;
        close(fd);
        times.lines = std::max(0, times.lines - 1);
    }
    if (!ended)
        wait4(pid, &status, 0, &usage);
    times.end = millisecondsSince(start);
    times.peakMegabytes = usage.ru_maxrss / 1024.0;
    return times;
}

// The frames of `video` scaled to the camera's height and centred on black,
// written as H.264; false when they cannot be.
bool writeClip(const std::string& video, const std::string& path, cv::Size camera, int frames)
{
    cv::VideoCapture in(video);
    cv::VideoWriter out(path, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), 30.0, camera);
    if (!in.isOpened() || !out.isOpened())
        return false;
    cv::Mat frame, placed;
    int written = 0;
    while (written < frames && in.read(frame)) {
        placeOnCamera(frame, camera, placed);
        out.write(placed);
        ++written;
    }
    return written == frames;
}

} // namespace

int main(int argc, char** argv)
{
    std::string brovik, out, model = "./lib/face2.tracker.data";
    std::string video = dataFolder() + "/video/face-d6.mp4";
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
            std::cerr << "lq-bench-process: unknown option " << key << "\n";
            return 2;
        }
    }
    if (brovik.empty()) {
        std::cerr << "usage: lq-bench-process --brovik FILE [--video FILE] [--model FILE] [--runs N] [--out FILE.md]\n";
        return 2;
    }

    char directory[] = "/tmp/lq-bench-process-XXXXXX";
    if (!mkdtemp(directory)) {
        std::cerr << "lq-bench-process: no temporary folder\n";
        return 1;
    }
    const std::string folder = directory;
    const std::string first = folder + "/first-640x480.mp4";
    const std::string clip640 = folder + "/clip-640x480.mp4";
    const std::string clip1080 = folder + "/clip-1920x1080.mp4";
    const int clipFrames = 300;
    if (!writeClip(video, first, cv::Size(640, 480), 1) || !writeClip(video, clip640, cv::Size(640, 480), clipFrames) ||
        !writeClip(video, clip1080, cv::Size(1920, 1080), clipFrames)) {
        std::cerr << "lq-bench-process: cannot write H.264 clips of " << video << " into " << folder << "\n";
        return 1;
    }
    const std::string fifo = folder + "/landmarks.csv";
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        std::cerr << "lq-bench-process: cannot make the FIFO " << fifo << "\n";
        return 1;
    }
    const auto runOn = [&](const std::string& clip) {
        return runBrovik(brovik, {"-m", model, "--video", clip, "--nodisplay", "--landmarks", fifo}, fifo);
    };
    std::vector<double> firstTracked, bare;
    int untracked = 0;
    for (int r = 0; r < runs; ++r) {
        bare.push_back(runBrovik(brovik, {"-s", "0"}, "").end);
        const RunTimes t = runOn(first);
        if (t.firstTracked < 0)
            ++untracked;
        else
            firstTracked.push_back(t.firstTracked);
    }
    struct ClipRuns {
        std::string name;
        std::vector<double> peak, perFrame;
        int lines = 0;
    };
    std::vector<ClipRuns> clips{{"640x480", {}, {}, 0}, {"1920x1080", {}, {}, 0}};
    for (int r = 0; r < 3; ++r)
        for (ClipRuns& c : clips) {
            const RunTimes t = runOn(c.name == "640x480" ? clip640 : clip1080);
            c.peak.push_back(t.peakMegabytes);
            c.perFrame.push_back(t.end / std::max(1, t.lines));
            c.lines = t.lines;
        }
    for (const std::string& f : {fifo, clip640, clip1080})
        unlink(f.c_str());

    // The parts, in this process, in brovik's order.
    cv::setNumThreads(1);
    Clock::time_point start = Clock::now();
    FrameTracker tracker;
    try {
        tracker.load(model);
    } catch (const ModelError&) {
        std::cerr << "lq-bench-process: cannot load " << model << "\n";
        return 3;
    }
    const double load = millisecondsSince(start);
    start = Clock::now();
    std::string why;
    std::unique_ptr<FrameSource> source = openVideoFile(first, &why);
    if (!source) {
        std::cerr << "lq-bench-process: " << first << ": " << why << "\n";
        return 4;
    }
    cv::Mat frame(source->frameSize(), CV_8UC3);
    source->copyLatest(frame, 1000);
    const double opened = millisecondsSince(start);
    source.reset();
    unlink(first.c_str());
    rmdir(directory);
    start = Clock::now();
    HogFaceDetector hog;
    hog.detect(cv::Mat(8, 8, CV_8U, cv::Scalar(0)), HogScan());
    const double hogRead = millisecondsSince(start);
    start = Clock::now();
    cv::Mat grey;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    const FrameResult tracked = tracker.track(grey);
    const double firstFrame = millisecondsSince(start);

    std::ostringstream md;
    md << "| brovik --video FILE --nodisplay, one core | value |\n|---|---|\n"
       << "| process start to the first tracked frame of a one-frame 640x480 file, median of " << runs
       << " runs, ms | " << (firstTracked.empty() ? std::string("–") : fmt(median(firstTracked), 1)) << " |\n"
       << "| process start to its end with an option it refuses (libraries loaded, nothing read), median ms | "
       << fmt(median(bare), 1) << " |\n";
    for (const ClipRuns& c : clips)
        md << "| " << c.name << " file (" << clipFrames << " frames of " << baseName(video)
           << "): peak memory MB / whole run per frame ms, median of 3 | " << fmt(median(c.peak), 1) << " / "
           << fmt(median(c.perFrame), 2) << " |\n";
    md << "\n| start-up parts, timed in one process in brovik's order | ms |\n|---|---|\n"
       << "| model load (the tracker model file) | " << fmt(load, 1) << " |\n"
       << "| the video opened and its first frame read | " << fmt(opened, 1) << " |\n"
       << "| dlib's detector read at the first scan | " << fmt(hogRead, 1) << " |\n"
       << "| the first frame tracked (grey conversion, detection, fit, refinement)"
       << (tracked.tracked ? "" : ", not tracked") << " | " << fmt(firstFrame, 1) << " |\n";
    if (untracked > 0)
        md << "\n" << untracked << " of " << runs << " runs tracked no frame.\n";
    std::cout << md.str();
    if (!out.empty()) {
        std::ofstream file(out);
        file << md.str();
        if (!file) {
            std::cerr << "lq-bench-process: cannot write " << out << "\n";
            return 5;
        }
    }
    return untracked == runs ? 6 : 0;
}
