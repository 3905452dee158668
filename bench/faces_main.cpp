// lq-bench-faces: per-frame cost of the frame policy with several faces, on
// one thread: the shared videos (one face in view) with --faces 1 and
// --faces 4, and the multi-face clips by how many faces a frame tracks,
// beside the one-face continued frame on the same clips. Each sequence is
// tracked `repeats` times, the settings interleaved, and a frame's cost is
// its least over the repeats (the machine's noise only ever adds).

#include "BenchData.h"
#include "ModelError.h"
#include "Stats.h"
#include "VideoFrames.h"
#include "track/FrameTracker.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Parses the options, tracks every sequence with a limit of one face and of four, and gathers the
// frame costs into Markdown tables. For each video or clip, main calls trackInterleaved, which
// calls trackOnce once per repeat and setting and keeps each frame's least time. The settings are
// passed as {1, 4}, so in main runs[0] is the one-face run and runs[1] the four-face run. The
// vectors of a Run share the frame's index, and the tables depend on that to pair a cost with its
// face count.
const char* const kUsage =
    "usage: lq-bench-faces [--model FILE] [--videos DIR] [--multi-clips DIR] [--max-frames N]\n"
    "                      [--repeats R] [--out FILE.md]\n"
    "  --model FILE        tracker model (./lib/face2.tracker.data)\n"
    "  --videos DIR        folder of .mp4 videos with one face (LQ_DATA_DIR/video), padded into 640x480\n"
    "  --multi-clips DIR   clips of several faces (NAME/%04d.jpg, as make_multiface_clips.py writes them);\n"
    "                      none: that table is left out\n"
    "  --max-frames N      frames per video or clip, 0 for all (300)\n"
    "  --repeats R         runs of each sequence and setting, interleaved (3)\n"
    "  --out FILE.md       Markdown tables of the results\n";

using Clock = std::chrono::steady_clock;

// An empty string means the option was not given: main then takes videos from the data folder,
// leaves out the several-faces table for multiClips, and writes no file for out.
struct Arguments {
    std::string model = "./lib/face2.tracker.data";
    std::string videos;
    std::string multiClips;
    std::string out;
    int maxFrames = 300;
    int repeats = 3;
};

// Returns false for a bad command line. A request for help returns true with help set, so the
// caller has to look at both.
bool parseArguments(int argc, char** argv, Arguments& a, bool& help)
{
    for (int k = 1; k < argc; ++k) {
        const std::string key = argv[k];
        if (key == "-h" || key == "--help") {
            // Returns at once, so whatever follows the help option is not looked at.
            help = true;
            return true;
        }
        // Every option but help takes a value, so a last argument standing alone is refused here,
        // before its name is compared with the known ones.
        if (k + 1 >= argc) {
            std::cerr << "lq-bench-faces: " << key << " needs a value\n";
            return false;
        }
        // Steps k past the value, which is taken as it stands even if it looks like an option:
        // "--out --help" names a file "--help".
        const std::string value = argv[++k];
        if (key == "--model")
            a.model = value;
        else if (key == "--videos")
            a.videos = value;
        else if (key == "--multi-clips")
            a.multiClips = value;
        else if (key == "--out")
            a.out = value;
        else if (key == "--max-frames")
            a.maxFrames = std::atoi(value.c_str());
        else if (key == "--repeats")
            a.repeats = std::max(1, std::atoi(value.c_str()));
        else {
            std::cerr << "lq-bench-faces: unknown option " << key << "\n";
            return false;
        }
    }
    return true;
}

// One run over the frames: each frame's cost (ms) and the faces it tracked.
struct Run {
    std::vector<double> ms;
    std::vector<int> faces;
};

// Builds a new tracker for each run, so no run inherits faces from an earlier one and the first
// frame always includes the search for them. The model is loaded before the clock starts and is in
// no frame's cost.
Run trackOnce(const std::string& model, const std::vector<cv::Mat>& frames, int maxFaces)
{
    TrackingSettings settings;
    settings.maxFaces = maxFaces;
    FrameTracker tracker(model, settings);
    Run run;
    for (const cv::Mat& frame : frames) {
        const Clock::time_point start = Clock::now();
        tracker.track(frame);
        // The clock is read before the result is stored, and the faces are counted on the next
        // line, so neither is part of the measured time.
        run.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        run.faces.push_back(static_cast<int>(tracker.trackedFaces().size()));
    }
    return run;
}

// The runs of each setting over one sequence, interleaved; each frame's
// least cost, and the faces of the first run (every run tracks the same).
std::vector<Run> trackInterleaved(const std::string& model, const std::vector<cv::Mat>& frames,
                                  const std::vector<int>& maxFaces, int repeats)
{
    // One Run per setting, in the order of maxFaces. With repeats at 0 these would stay empty,
    // while main reads their elements; parseArguments therefore keeps repeats at 1 or more.
    std::vector<Run> best(maxFaces.size());
    for (int r = 0; r < repeats; ++r)
        for (size_t s = 0; s < maxFaces.size(); ++s) {
            Run run = trackOnce(model, frames, maxFaces[s]);
            // The first run is kept whole, which gives the later ones a time per frame to be
            // compared with.
            if (r == 0) {
                best[s] = std::move(run);
                continue;
            }
            // The least is taken frame by frame, not by choosing the best run: times of 4.0, 3.2
            // and 3.6 ms for one frame leave 3.2, and its neighbour may take its time from another
            // run.
            for (size_t t = 0; t < frames.size(); ++t)
                best[s].ms[t] = std::min(best[s].ms[t], run.ms[t]);
        }
    return best;
}

// An empty list gives 0 instead of a division by zero, so a table without frames can still be
// printed.
double mean(const std::vector<double>& v)
{
    return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// Rounds to a fixed number of decimals: 1.23456 with 3 digits becomes "1.235".
std::string fixed(double value, int digits)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// The grey frames of a folder's %04d.jpg, at most maxFrames (0: all).
std::vector<cv::Mat> loadClip(const std::string& folder, int maxFrames)
{
    std::vector<cv::Mat> frames;
    // Numbering starts at 0000 and the first image that is missing or cannot be read ends the
    // clip, so frames after a gap are not loaded.
    for (int t = 0; maxFrames <= 0 || t < maxFrames; ++t) {
        char name[32];
        std::snprintf(name, sizeof name, "/%04d.jpg", t);
        const cv::Mat colour = cv::imread(folder + name, cv::IMREAD_COLOR);
        if (colour.empty())
            break;
        cv::Mat grey;
        cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
        frames.push_back(grey);
    }
    return frames;
}

// With an empty extension lists the subfolders, otherwise the entries whose extension matches
// exactly, case included. A folder that cannot be opened gives an empty list, because the iterator
// reports through the error code.
std::vector<std::string> entries(const std::string& folder, const std::string& extension)
{
    std::vector<std::string> paths;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (extension.empty() ? entry.is_directory() : entry.path().extension() == extension)
            paths.push_back(entry.path().string());
    // Directory order is unspecified; sorting keeps the order of the runs and of the left-out
    // names the same each time.
    std::sort(paths.begin(), paths.end());
    return paths;
}

} // namespace

int main(int argc, char** argv)
{
    Arguments args;
    bool help = false;
    if (!parseArguments(argc, argv, args, help) || help) {
        std::cout << kUsage;
        // Asking for help succeeds with 0; a bad command line prints the same text and ends with
        // 2.
        return help ? 0 : 2;
    }
    if (args.videos.empty())
        args.videos = dataFolder() + "/video";
    cv::setNumThreads(1);
    try {
        // Loaded only to test the model before any work. The trackers built later in trackOnce are
        // outside this try block.
        FrameTracker probe(args.model);
    } catch (const ModelError&) {
        std::cerr << "lq-bench-faces: cannot load " << args.model << "\n";
        return 3;
    }
    std::ostringstream report;

    // One face in view: the same frames with --faces 1 and --faces 4; a
    // video in which --faces 4 tracks two faces at once has more than one
    // in view and is left out.
    std::vector<double> one, four, oneLater, fourLater;
    int videos = 0;
    std::vector<std::string> leftOut;
    for (const std::string& video : entries(args.videos, ".mp4")) {
        const std::vector<cv::Mat> frames = loadPaddedVideo(video, args.maxFrames);
        // The steps below need at least one frame: max_element is dereferenced and begin() + 1 is
        // formed.
        if (frames.empty())
            continue;
        const std::vector<Run> runs = trackInterleaved(args.model, frames, {1, 4}, args.repeats);
        // The count is known only after tracking. Leaving here drops the times of both settings,
        // so the two rows of the table cover the same frames.
        if (*std::max_element(runs[1].faces.begin(), runs[1].faces.end()) > 1) {
            leftOut.push_back(std::filesystem::path(video).filename().string());
            continue;
        }
        ++videos;
        // Frames are pooled over the videos, so a longer video weighs more in the mean.
        one.insert(one.end(), runs[0].ms.begin(), runs[0].ms.end());
        four.insert(four.end(), runs[1].ms.begin(), runs[1].ms.end());
        // A video of 300 frames adds 300 times to one and 299 to oneLater; a video of one frame
        // adds nothing here.
        oneLater.insert(oneLater.end(), runs[0].ms.begin() + 1, runs[0].ms.end());
        fourLater.insert(fourLater.end(), runs[1].ms.begin() + 1, runs[1].ms.end());
        std::cerr << video << ": " << frames.size() << " frames\n";
    }
    report << "One face in view: the shared videos (" << videos << ", padded into 640x480, at most " << args.maxFrames
           << " frames each, " << one.size() << " frames), every frame of the run loop's policy (continued frames, "
           << "detections, confirmations), the least of " << args.repeats << " interleaved runs per frame";
    if (!leftOut.empty()) {
        report << "; left out, as --faces 4 tracks more than one face in them:";
        for (const std::string& name : leftOut)
            report << " " << name;
    }
    report << ". *After the first frame*: each video's frames but its first, whose search looks for the faces in "
              "view (with --faces 4 through all of the search's stages).\n\n"
           << "| setting | frames | mean ms | median ms | 90th percentile ms | mean against --faces 1 | "
              "after the first frame: mean ms | against --faces 1 |\n"
           << "|---|---|---|---|---|---|---|---|\n";
    const struct {
        const char* name;
        const std::vector<double>* all;
        const std::vector<double>* later;
    } rows[] = {{"--faces 1", &one, &oneLater}, {"--faces 4", &four, &fourLater}};
    // Each ratio divides by the --faces 1 mean: 3.0 ms against 2.0 ms prints 1.50, and the first
    // row is compared with itself. The floor of 1e-9 avoids dividing by zero when no video was
    // measured.
    for (const auto& row : rows)
        report << "| " << row.name << " | " << row.all->size() << " | " << fixed(mean(*row.all), 3) << " | "
               << fixed(median(*row.all), 3) << " | " << fixed(percentile(*row.all, 0.9), 3) << " | "
               << fixed(mean(*row.all) / std::max(1e-9, mean(one)), 2) << " | " << fixed(mean(*row.later), 3)
               << " | " << fixed(mean(*row.later) / std::max(1e-9, mean(oneLater)), 2) << " |\n";

    if (!args.multiClips.empty()) {
        // Frames by the faces they track, each clip with --faces 4; and the
        // one-face continued frame on the same clips (--faces 1, frames
        // that continue a tracked face: tracked in this frame and the one
        // before, no detection due).
        std::map<int, std::vector<double>> byFaces;
        std::vector<double> oneFace;
        int clips = 0;
        for (const std::string& folder : entries(args.multiClips, "")) {
            const std::vector<cv::Mat> frames = loadClip(folder, args.maxFrames);
            if (frames.empty())
                continue;
            ++clips;
            const std::vector<Run> runs = trackInterleaved(args.model, frames, {1, 4}, args.repeats);
            // Starts at 1 because both tests look at the frame before.
            for (size_t t = 1; t < frames.size(); ++t) {
                // With --faces 4, counts of 0, 1, 1, 2, 2, 1 keep only the third frame (under 1)
                // and the fifth (under 2); frames where the count changes are dropped.
                if (runs[0].faces[t] == 1 && runs[0].faces[t - 1] == 1)
                    oneFace.push_back(runs[0].ms[t]);
                // A frame whose faces are those of the frame before: no start in it.
                if (runs[1].faces[t] > 0 && runs[1].faces[t] == runs[1].faces[t - 1])
                    byFaces[runs[1].faces[t]].push_back(runs[1].ms[t]);
            }
            std::cerr << folder << ": " << frames.size() << " frames\n";
        }
        report << "\nSeveral faces: the multi-face clips (" << clips << ", 960x540) with --faces 4, the frames "
               << "that track as many faces as the frame before (no face starts in them), by that count; beside "
               << "them the one-face continued frame on the same clips (--faces 1, a face tracked in the frame and "
               << "the one before), the least of " << args.repeats << " interleaved runs per frame.\n\n"
               << "| faces tracked | frames | mean ms | median ms | 90th percentile ms | mean against the one-face "
                  "frame's | median against the one-face frame's |\n"
               << "|---|---|---|---|---|---|---|\n";
        // Both ratios use oneFace, captured by reference, so the rows must be written after the
        // loop over the clips has filled it.
        const auto row = [&](const std::string& name, const std::vector<double>& ms) {
            report << "| " << name << " | " << ms.size() << " | " << fixed(mean(ms), 3) << " | " << fixed(median(ms), 3)
                   << " | " << fixed(percentile(ms, 0.9), 3) << " | "
                   << fixed(mean(ms) / std::max(1e-9, mean(oneFace)), 2) << " | "
                   << fixed(median(ms) / std::max(1e-9, median(oneFace)), 2) << " |\n";
        };
        row("one face, --faces 1", oneFace);
        for (const auto& entry : byFaces)
            row(std::to_string(entry.first) + ", --faces 4", entry.second);
    }

    // The report goes to standard output and progress to standard error, so the tables can be
    // redirected without the progress lines.
    std::cout << report.str();
    if (!args.out.empty()) {
        std::ofstream out(args.out);
        out << report.str();
        // A failed open also leaves the stream in a failed state, so this one test covers it. The
        // report has already been printed by then.
        if (!out) {
            std::cerr << "lq-bench-faces: cannot write " << args.out << "\n";
            return 5;
        }
    }
    return 0;
}
