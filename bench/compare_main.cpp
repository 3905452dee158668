// lq-bench-compare: per-frame cost of our tracker and of dlib's HOG detector
// and 68-point predictor on the same frames, in the same process, on one
// thread; model load times; heap allocations of a continued frame.
// Writes a Markdown report (tables) to --out and a summary to standard output.

#include "AllocationTrace.h"
#include "BenchData.h"
#include "Figures.h"
#include "DetectionBench.h"
#include "VideoFrames.h"
#include "DlibPeer.h"
#include "track/FrameTracker.h"
#include "detect/HogFaceDetector.h"
#include "track/LandmarkTracker.h"
#include "ModelError.h"
#include "Stats.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The defaults in brackets are plain text, not taken from Arguments: a default changed there has
// to be changed here as well.
const char* const kUsage =
    "usage: lq-bench-compare [--model FILE] [--dlib-model FILE] [--videos DIR]\n"
    "                        [--max-frames N] [--detection-every K] [--check] [--out FILE.md]\n"
    "  --model FILE       tracker model (./lib/face2.tracker.data)\n"
    "  --dlib-model FILE  dlib 68-point predictor (/usr/share/dlib/shape_predictor_68_face_landmarks.dat)\n"
    "  --videos DIR       folder of .mp4 videos (LQ_DATA_DIR/video)\n"
    "  --max-frames N     frames per video, 0 for all (0)\n"
    "  --detection-every K  our detection frame on every K-th frame only (1; it is the slow one)\n"
    "  --check            run the failure check in our frames, as the run loop's --check does\n"
    "  --face-free FILE   face-free picture for the frames without a face\n"
    "                     (/usr/share/doc/libdlib19.1/examples/mmod_cars_test_image2.jpg)\n"
    "  --lost-frames N    face-free frames measured (90)\n"
    "  --out FILE.md      Markdown tables of the results\n";

using Clock = BenchClock;

struct Arguments {
    std::string model = "./lib/face2.tracker.data";
    std::string dlibModel = DlibPeer::defaultModelPath();
    // Empty means not given; main then fills in the video folder below dataFolder(), so the
    // environment is read only when the option is absent.
    std::string videos;
    std::string out;
    std::string faceFree = "/usr/share/doc/libdlib19.1/examples/mmod_cars_test_image2.jpg";
    int maxFrames = 0;
    // Used as the divisor of a modulo in main, so it must be at least 1; parseArguments refuses 0
    // for this option alone.
    int detectionEvery = 1;
    int lostFrames = 90;
    bool check = false;
};

// Fills `a` from the command line. False means that a message has been printed and main should
// exit with 2. Help returns true at once, leaving the remaining arguments unread, so main has to
// test `help` before it uses `a`. When an option is repeated, the last value wins.
bool parseArguments(int argc, char** argv, Arguments& a, bool& help)
{
    for (int k = 1; k < argc; ++k) {
        const std::string key = argv[k];
        if (key == "-h" || key == "--help") {
            help = true;
            return true;
        }
        if (key == "--check") {
            a.check = true;
            continue;
        }
        if (k + 1 >= argc) {
            std::cerr << "lq-bench-compare: " << key << " needs a value\n";
            return false;
        }
        // Moves k on to the value, so that the loop does not take it for the next option.
        const std::string value = argv[++k];
        if (key == "--model")
            a.model = value;
        else if (key == "--dlib-model")
            a.dlibModel = value;
        else if (key == "--videos")
            a.videos = value;
        else if (key == "--out")
            a.out = value;
        else if (key == "--face-free")
            a.faceFree = value;
        else if (key == "--max-frames" || key == "--detection-every" || key == "--lost-frames") {
            char* end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            // strtol stops at the first character it cannot use, so "12x" leaves end at the x and
            // is refused. An empty value leaves end at the terminator and needs its own test. The
            // upper limit makes the cast to int below lossless and also catches numbers too large
            // for a long, which strtol returns as the largest long.
            if (value.empty() || *end != '\0' || n < 0 || n > 1000000 ||
                (key == "--detection-every" && n < 1)) {
                std::cerr << "lq-bench-compare: " << key << " takes a count, not " << value << "\n";
                return false;
            }
            (key == "--max-frames" ? a.maxFrames : key == "--lost-frames" ? a.lostFrames : a.detectionEvery) =
                static_cast<int>(n);
        } else {
            std::cerr << "lq-bench-compare: unknown option " << key << "\n" << kUsage;
            return false;
        }
    }
    return true;
}

// Samples in milliseconds, one list per kind of frame, for one video or for all of them. The lists
// differ in length, because a frame enters only those whose conditions it meets; entries at the
// same index of two lists need not belong to the same frame.
struct Timings {
    std::vector<double> continued, unrefined, confirming, detection, cascadeDetection, dlibDetectPredict,
        dlibPredict, dlibDetectOnly;
    // `detectionsFound` grows together with `detection`, which holds only searches that found a
    // face. `dlibFound` can be smaller than the number of dlib detection samples, as those are
    // stored with or without a box.
    int frames = 0, tracked = 0, detectionsFound = 0, dlibFound = 0;
};

// Joins the raw samples rather than the medians, so the overall figures are taken over all frames
// and a long video weighs more than a short one. A list or counter added to Timings needs its line
// here too, or it stays empty in the overall tables.
void appendTimings(Timings& all, const Timings& one)
{
    auto add = [](std::vector<double>& to, const std::vector<double>& from) {
        to.insert(to.end(), from.begin(), from.end());
    };
    add(all.continued, one.continued);
    add(all.unrefined, one.unrefined);
    add(all.confirming, one.confirming);
    add(all.detection, one.detection);
    add(all.cascadeDetection, one.cascadeDetection);
    add(all.dlibDetectPredict, one.dlibDetectPredict);
    add(all.dlibPredict, one.dlibPredict);
    add(all.dlibDetectOnly, one.dlibDetectOnly);
    all.frames += one.frames;
    all.tracked += one.tracked;
    all.detectionsFound += one.detectionsFound;
    all.dlibFound += one.dlibFound;
}

// A median of no samples is shown as a dash.
std::string fmtMedian(const std::vector<double>& v) { return v.empty() ? "–" : fmt(median(v)); }

// One table line: name, number of samples, median, 90th percentile. Both figures are samples that
// occurred, picked by nearest rank: of ten sorted values the median is the fifth and the 90th
// percentile the ninth, with no averaging between neighbours.
std::string row(const std::string& name, const std::vector<double>& v)
{
    return "| " + name + " | " + std::to_string(v.size()) + " | " + fmtMedian(v) + " | " +
           (v.empty() ? "–" : fmt(percentile(v, 0.9))) + " |\n";
}

} // namespace

// Loads everything, plays each video through our trackers and dlib, then measures the lost frames
// and the allocations, and builds the report last. Exit codes: 0 for success or help, 2 for bad
// arguments, 3 for a tracker model that does not load, 4 for a folder without videos, 5 for a
// report that cannot be written. Missing dlib or a missing face-free picture only shortens the
// report.
int main(int argc, char** argv)
{
    Arguments args;
    bool help = false;
    if (!parseArguments(argc, argv, args, help))
        return 2;
    if (help) {
        std::cout << kUsage;
        return 0;
    }
    if (args.videos.empty())
        args.videos = dataFolder() + "/video";
    // Keeps OpenCV's parallel loops on the calling thread, so that the timings compare the work
    // done and not the number of cores. It has to come before the first measurement.
    cv::setNumThreads(1);

    // dlib's HOG detector is read once per process, at the first scan;
    // timed here alone, before anything else runs, with a scan of a tiny
    // picture.
    double hogDecode = 0.0;
    {
        const Clock::time_point start = Clock::now();
        HogFaceDetector hog;
        hog.detect(cv::Mat(8, 8, CV_8U, cv::Scalar(0)), HogScan());
        hogDecode = millisecondsSince(start);
    }

    // Model load times (the median of three loads for ours).
    std::vector<double> loads;
    TrackingSettings settings;
    // Set before the two copies below are made, so that --check applies to all four trackers
    // alike.
    settings.checkFailure = args.check;
    // `loop` tracks the videos as the run loop does on a video file;
    // `detecting` starts every frame it is given afresh, for the cost of a
    // detection frame, and `cascade` the same with the cascade alone; where
    // the model refines, `fitOnly` tracks beside `loop` without refinement.
    TrackingSettings cascadeSettings = settings;
    cascadeSettings.detector = DetectorChoice::Cascade;
    TrackingSettings withoutRefinement = settings;
    withoutRefinement.refine = false;
    // Four separate trackers, because tracking carries state from frame to frame: restarting
    // `detecting` or `cascade` on a frame must not make `loop` or `fitOnly` lose the face they are
    // following.
    FrameTracker loop(settings), detecting(settings), cascade(cascadeSettings), fitOnly(withoutRefinement);
    try {
        for (int k = 0; k < 3; ++k) {
            const Clock::time_point start = Clock::now();
            // Built anew in each pass and used for nothing else. The time is read before the probe
            // is destroyed, so its clean-up is not counted, and the median of three keeps one slow
            // first read of the file from setting the figure.
            LandmarkTracker probe(args.model);
            loads.push_back(millisecondsSince(start));
        }
        loop.load(args.model);
        detecting.load(args.model);
        cascade.load(args.model);
        fitOnly.load(args.model);
    } catch (const ModelError&) {
        std::cerr << "lq-bench-compare: cannot load the tracker model " << args.model << "\n";
        return 3;
    }

    DlibPeer dlib;
    bool haveDlib = false;
    double dlibLoad = 0.0;
    if (DlibPeer::available()) {
        std::string error;
        const Clock::time_point start = Clock::now();
        // A failed load is not fatal: haveDlib stays false, and from there on the dlib
        // measurements, columns and rows are left out together.
        haveDlib = dlib.load(args.dlibModel, error);
        dlibLoad = millisecondsSince(start);
        if (!haveDlib)
            std::cerr << "lq-bench-compare: " << error << "; measuring ours only\n";
    } else {
        std::cerr << "lq-bench-compare: built without dlib; measuring ours only\n";
    }

    // Can be asked only after the model is loaded. Without a refiner, `fitOnly` would repeat the
    // work of `loop`, so it is neither run nor reported.
    const bool refines = !loop.tracker().refiner.empty();
    const std::vector<std::string> videos = listVideos(args.videos);
    if (videos.empty()) {
        std::cerr << "lq-bench-compare: no .mp4 videos in " << args.videos << "\n";
        return 4;
    }

    Timings all;
    std::vector<std::vector<cv::Mat>> videoStarts; // a second of each video from its first tracked frame, for faces coming into view
    std::ostringstream perVideo;
    // The columns have to match the row that each video appends at the end of its pass: five, and
    // two more with dlib.
    perVideo << "| video | frames | tracked | continued median ms | detection median ms |"
             << (haveDlib ? " dlib detect + predict median ms | dlib predict median ms |" : "")
             << "\n|---|---|---|---|---|" << (haveDlib ? "---|---|" : "") << "\n";
    cv::Mat dlibShape;
    std::vector<cv::Mat> allocationFrames; // frames of the longest video, for the allocation count
    for (const std::string& path : videos) {
        // The whole video is in memory before the first frame is timed, so reading and decoding
        // stay out of the figures.
        const std::vector<cv::Mat> frames = loadPaddedVideo(path, args.maxFrames);
        if (frames.empty()) {
            std::cerr << "lq-bench-compare: cannot read " << path << "; skipped\n";
            continue;
        }
        // Of equally long videos the first is kept. Copying the vector copies Mat headers, so both
        // lists share the pixels.
        if (frames.size() > allocationFrames.size())
            allocationFrames = frames;

        Timings t;
        loop.restart();
        fitOnly.restart();
        cv::Rect previousBox;
        int index = 0;
        bool entryKept = false;
        for (const cv::Mat& frame : frames) {
            ++t.frames;
            // With --detection-every 3 this holds for frames 0, 3 and 6 of each video. From here
            // on index is one ahead of the current frame's number.
            const bool measureDetection = index++ % args.detectionEvery == 0;
            Clock::time_point start = Clock::now();
            const FrameResult result = loop.track(frame);
            const double ours = millisecondsSince(start);
            t.tracked += result.tracked ? 1 : 0;
            if (result.tracked && !entryKept) {
                // Undoes the increment above. If frame 4 is the first one tracked, index is 5 by
                // now and the excerpt runs from frame 4 to frame 33, or to the end of a shorter
                // video. A video in which no frame is tracked adds no excerpt.
                const size_t first = static_cast<size_t>(index - 1);
                videoStarts.emplace_back(frames.begin() + first, frames.begin() + std::min(frames.size(), first + 30));
                entryKept = true;
            }
            // Frames started from a detection and frames without a tracked face go into neither
            // list, though they count in t.frames. Confirming frames are kept apart because their
            // extra scan would raise the figures of the plain continued ones.
            if (!result.startedFromDetection && result.tracked)
                (result.confirming ? t.confirming : t.continued).push_back(ours);
            if (refines) {
                start = Clock::now();
                const FrameResult fit = fitOnly.track(frame);
                const double unrefined = millisecondsSince(start);
                // Judged by the flags of `fit`, not of `result`: the two trackers may lose and
                // find the face at different frames, and only a plain continued frame of this
                // tracker is a sample for it.
                if (!fit.startedFromDetection && fit.tracked && !fit.confirming)
                    t.unrefined.push_back(unrefined);
            }

            // A detection frame, whatever the run-loop tracker did.
            if (measureDetection) {
                // Done before the clock starts, so that only the tracking call is timed. After it
                // the tracker has no face to continue from and must search.
                detecting.restart();
                start = Clock::now();
                const FrameResult detected = detecting.track(frame);
                const double detection = millisecondsSince(start);
                // Tests faceFound, not tracked: a search that found a face is a sample even if the
                // fit did not hold. A search that found nothing is left out, since it skipped the
                // steps that follow a find.
                if (detected.faceFound) {
                    t.detection.push_back(detection);
                    ++t.detectionsFound;
                }
                cascade.restart();
                start = Clock::now();
                const FrameResult fromCascade = cascade.track(frame);
                const double cascadeDetection = millisecondsSince(start);
                if (fromCascade.faceFound)
                    t.cascadeDetection.push_back(cascadeDetection);
            }

            if (!haveDlib)
                continue;
            start = Clock::now();
            const std::vector<cv::Rect> boxes = dlib.detect(frame, 0);
            // Read in the middle of one running measurement: the clock goes on, so the combined
            // figure further down covers detection, the choice of the largest box and prediction.
            // Without a box, that figure is the detection alone.
            const double detectOnly = millisecondsSince(start);
            const int best = largestRect(boxes);
            if (best >= 0)
                dlib.predict(frame, boxes[static_cast<size_t>(best)], dlibShape);
            t.dlibDetectPredict.push_back(millisecondsSince(start));
            t.dlibDetectOnly.push_back(detectOnly);
            if (best >= 0)
                ++t.dlibFound;

            // Prediction without detection, as a dlib loop would run it when it reuses the last
            // box. It is skipped on a video's first frame and after a frame in which dlib found
            // nothing, when the box is empty.
            if (previousBox.area() > 0) {
                start = Clock::now();
                dlib.predict(frame, previousBox, dlibShape);
                t.dlibPredict.push_back(millisecondsSince(start));
            }
            // Set only after the prediction above, which has to see the box of the frame before. A
            // miss resets it to an empty box, so an old position is not reused.
            previousBox = best >= 0 ? boxes[static_cast<size_t>(best)] : cv::Rect();
        }
        perVideo << "| " << baseName(path) << " | " << t.frames << " | "
                 << fmt(100.0 * t.tracked / std::max(1, t.frames), 1) << "% | "
                 << fmtMedian(t.continued) << " | " << fmtMedian(t.detection) << " |";
        if (haveDlib)
            perVideo << " " << fmtMedian(t.dlibDetectPredict) << " | " << fmtMedian(t.dlibPredict)
                     << " |";
        perVideo << "\n";
        // Progress for whoever is waiting; endl flushes it after each video. With no continued
        // frames this line shows 0.00, where the table has a dash.
        std::cout << baseName(path) << ": " << t.frames << " frames, continued median "
                  << fmt(median(t.continued)) << " ms" << std::endl;
        appendTimings(all, t);
    }

    // Frames without a face, and faces coming into view on a live camera.
    const std::vector<cv::Mat> faceFree = faceFreeFrames(args.faceFree, args.lostFrames);
    if (faceFree.empty())
        std::cerr << "lq-bench-compare: cannot read the face-free picture " << args.faceFree
                  << "; no lost-frame figures\n";
    // Called even without face-free frames: it then returns empty lists, and the report shows
    // dashes for its two rows and leaves out both lost-frame tables.
    const LostFrameTimings lost = measureLostFrames(args.model, settings, faceFree, videoStarts);

    // Allocations of continued frames in the steady state: the longest video
    // from its start, 30 frames to settle, then each continued frame traced.
    AllocationReport allocations;
    int tracedFrames = 0;
    int confirmationFrames = 0;
    long confirmationAllocations = 0;
    long worstFrame = 0;
    if (allocationTracingSupported() && !allocationFrames.empty()) {
        loop.restart();
        // The limit of 200 counts traced plain frames only. Detection, confirmation and untracked
        // frames do not use it up, so the loop may go much further into the video.
        for (size_t k = 0; k < allocationFrames.size() && tracedFrames < 200; ++k) {
            if (k < 30) {
                loop.track(allocationFrames[k]);
                continue;
            }
            startAllocationTrace();
            const FrameResult result = loop.track(allocationFrames[k]);
            // Only the tracking call stands between start and stop, as the trace counts everything
            // the program allocates. The bookkeeping below allocates too, in the site map, and has
            // to stay outside.
            const AllocationReport one = stopAllocationTrace();
            if (result.confirming && result.tracked) {
                ++confirmationFrames;
                confirmationAllocations += one.total;
            }
            // A confirmation frame is no plain continued frame (dlib's scan
            // allocates its pyramid): counted apart.
            if (result.startedFromDetection || !result.tracked || result.confirming)
                continue;
            ++tracedFrames;
            allocations.total += one.total;
            allocations.ours += one.ours;
            allocations.opencv += one.opencv;
            allocations.unrecorded += one.unrecorded;
            worstFrame = std::max(worstFrame, one.total);
            // Sums the counts of equal site names over the frames; the report later divides them
            // by tracedFrames. A site seen once in 200 frames therefore shows as 0.01 per frame.
            for (const auto& site : one.sites)
                allocations.sites[site.first] += site.second;
        }
    }
    // Negative means not measured. Zero has to stay free for a real result, so the report tests
    // for >= 0.
    double dlibAllocations = -1.0;
    if (haveDlib && allocationTracingSupported() && allocationFrames.size() > 1) {
        const std::vector<cv::Rect> boxes = dlib.detect(allocationFrames[0], 0);
        const int best = largestRect(boxes);
        if (best >= 0) {
            const cv::Rect box = boxes[static_cast<size_t>(best)];
            // The same prediction runs once untraced, so that whatever a first call sets up is not
            // counted in the second. The box comes from frame 0 and the prediction runs on frame
            // 1, like the timed prediction from a previous box.
            dlib.predict(allocationFrames[1], box, dlibShape);
            startAllocationTrace();
            dlib.predict(allocationFrames[1], box, dlibShape);
            dlibAllocations = static_cast<double>(stopAllocationTrace().total);
        }
    }

    // The divisor of the ratios below. It is 0 when no continued frame was measured, and the
    // tables that divide by it are then left out.
    const double ours = median(all.continued);
    std::ostringstream md;
    md << "| per frame, one thread, 640x480 | frames | median ms | 90th percentile ms |\n"
       << "|---|---|---|---|\n"
       << row("ours: continued frame (re-location + fit at 7" + std::string(args.check ? " + failure check" : "") +
                  (refines ? " + refinement" : "") + ")",
              all.continued);
    if (refines)
        md << row("ours: continued frame without refinement (a second tracker beside it)", all.unrefined);
    md << row("ours: confirmation frame (continued frame + the HOG detector's whole-frame scan, once a second of frames)", all.confirming)
       << row("ours: detection frame (HOG search + placement + estimation + fit at 11, 9, 7" + std::string(args.check ? " + check" : "") + ")", all.detection)
       << row("ours: detection frame with the cascade alone (--detector cascade)", all.cascadeDetection)
       << row("ours: frame without a face, video file (the search on the loop's thread, on its budget)", lost.synchronous)
       << row("ours: frame without a face, live camera at 30 frames/s (the loop's thread; the detection worker searches)", lost.asynchronous);
    if (haveDlib)
        md << row("dlib: HOG detection + prediction", all.dlibDetectPredict)
           << row("dlib: HOG detection alone", all.dlibDetectOnly)
           << row("dlib: prediction alone, from the previous frame's box", all.dlibPredict);
    md << "\n";
    if (!lost.synchronous.empty() && ours > 0) {
        // The mean is used beside the median because the search may load the frames unevenly: for
        // 1, 1 and 7 ms the median is 1 but the mean, which decides whether a video keeps pace, is
        // 3.
        const double mean = std::accumulate(lost.synchronous.begin(), lost.synchronous.end(), 0.0) /
                            static_cast<double>(lost.synchronous.size());
        // Entries count from 0, so k <= 2 means tracked in the first, second or third frame.
        const auto quick = std::count_if(lost.fileEntries.begin(), lost.fileEntries.end(), [](int k) { return k <= 2; });
        md << "| video file | value |\n|---|---|\n"
           << "| frame without a face: mean / median / 90th percentile / largest ms (" << lost.synchronous.size()
           << " frames from the start of a run) | " << fmt(mean) << " / " << fmtMedian(lost.synchronous) << " / "
           << fmt(percentile(lost.synchronous, 0.9)) << " / "
           << fmt(*std::max_element(lost.synchronous.begin(), lost.synchronous.end())) << " |\n"
           << "| frame without a face / continued frame: mean / median continued frame | " << fmt(mean / ours, 2)
           << " |\n"
           << "| face coming into view after " << lost.synchronous.size()
           << " frames without one: tracked within its first three frames / within a second of frames | " << quick
           << " / " << lost.fileEntries.size() << " of " << lost.fileEntriesTried << " (at most "
           << (lost.fileEntries.empty() ? std::string("–")
                                        : std::to_string(*std::max_element(lost.fileEntries.begin(), lost.fileEntries.end())))
           << " frames after its first) |\n\n";
    }
    if (!lost.asynchronous.empty() && ours > 0)
        md << "| live camera | value |\n|---|---|\n"
           << "| frame without a face / continued frame, medians (loop's thread) | "
           << fmt(median(lost.asynchronous) / ours, 2) << " |\n"
           << "| face coming into view: first tracked frame after its first frame, median / largest ms | "
           << fmtMedian(lost.entries) << " / "
           << (lost.entries.empty() ? std::string("–") : fmt(*std::max_element(lost.entries.begin(), lost.entries.end())))
           << " |\n| faces tracked within a second of coming into view | " << lost.entries.size() << " of "
           << lost.entriesTried << " |\n\n";
    // Each ratio has dlib on top, so a value above 1 means that dlib takes longer: 30 ms against 3
    // ms gives 10.0. The detection median can be 0 while `ours` is not, hence the small lower
    // bound on that divisor.
    if (haveDlib && ours > 0) {
        md << "| ratio of medians | value |\n|---|---|\n"
           << "| dlib detection + prediction / our continued frame | "
           << fmt(median(all.dlibDetectPredict) / ours, 1) << " |\n"
           << "| dlib prediction alone / our continued frame | " << fmt(median(all.dlibPredict) / ours, 1)
           << " |\n"
           << "| dlib detection + prediction / our detection frame | "
           << fmt(median(all.dlibDetectPredict) / std::max(1e-9, median(all.detection)), 1) << " |\n\n";
    }
    md << "| model load | ms |\n|---|---|\n| ours (" << baseName(args.model)
       << ", median of 3) | " << fmt(median(loads), 1) << " |\n"
       << "| dlib's HOG face detector, read once per process at the first scan (with that scan of an 8 x 8 picture) | " << fmt(hogDecode, 1)
       << " |\n";
    if (haveDlib)
        md << "| dlib (" << baseName(args.dlibModel) << ") | " << fmt(dlibLoad, 1) << " |\n";
    md << "\n| frames | count |\n|---|---|\n| all | " << all.frames << " |\n| tracked by ours (run-loop behaviour) | "
       << all.tracked << " (" << fmt(100.0 * all.tracked / std::max(1, all.frames), 1) << "%) |\n"
       << "| detection frames measured (every " << args.detectionEvery << ". frame), face found by our detector | "
       << all.detectionsFound << " |\n";
    if (haveDlib)
        md << "| face found by dlib's detector | " << all.dlibFound << " |\n";
    md << "\nPer video:\n\n" << perVideo.str() << "\n";

    // Guards the divisions by tracedFrames. The whole section is missing where tracing is not
    // supported or no plain continued frame came after the settling ones.
    if (tracedFrames > 0) {
        md << "Heap allocations per continued frame in the steady state (" << tracedFrames
           << " continued frames of the longest video after 30 frames to settle): "
           << fmt(static_cast<double>(allocations.total) / tracedFrames, 2) << " on average, at most "
           << worstFrame << " in one frame; ours "
           << fmt(static_cast<double>(allocations.ours) / tracedFrames, 2) << ", inside OpenCV "
           << fmt(static_cast<double>(allocations.opencv) / tracedFrames, 2) << " per frame.";
        if (confirmationFrames > 0)
            md << " A confirmation frame (once a second of frames) allocates "
               << fmt(static_cast<double>(confirmationAllocations) / confirmationFrames, 0)
               << " times, nearly all inside dlib's scan.";
        if (dlibAllocations >= 0)
            md << " For comparison, one dlib prediction allocates " << dlibAllocations << " times.";
        md << "\n\n";
        if (!allocations.sites.empty()) {
            md << "| allocation site | per frame |\n|---|---|\n";
            for (const auto& site : allocations.sites)
                md << "| " << site.first << " | " << fmt(static_cast<double>(site.second) / tracedFrames, 2)
                   << " |\n";
            md << "\n";
        }
    }

    // Printed before the file is written, so the results are not lost when --out cannot be
    // written.
    std::cout << md.str();
    if (!args.out.empty()) {
        std::ofstream file(args.out);
        file << md.str();
        // Catches a failed open as well, since writing to a stream that did not open leaves it in
        // a failed state.
        if (!file) {
            std::cerr << "lq-bench-compare: cannot write " << args.out << "\n";
            return 5;
        }
    }
    return 0;
}
