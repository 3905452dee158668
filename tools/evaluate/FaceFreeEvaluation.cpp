/*
 * Turns folders of pictures into sets of stills and clips, counts for each how often our tracker
 * reports a face without and with the failure check, and prints one table row per set plus a
 * total. runFaceFreeEvaluation parses the options, lists the sets and splits them into tasks that
 * run in parallel. Each task fills its own FaceFreeCount, using the worker's loaded tracker for a
 * still and trackSequence with the model path for a clip. The counts are summed by set once the
 * tasks have ended, and countRow formats them.
 */
#include "FaceFreeEvaluation.h"

#include "DlibPeer.h"
#include "FaceData.h"
#include "track/FrameTracker.h"
#include "ModeSupport.h"
#include "ModelError.h"
#include "Parallel.h"
#include "SequenceTracking.h"
#include "StillTracking.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace {

const char* const kFaceFreeUsage =
    "usage: lindquaver-evaluate --face-free DIR [--face-free DIR ...] [--model FILE]\n"
    "           [--no-dlib] [--dlib-upsample N] [--still-frames N] [--threads N] [--out FILE.md]\n"
    "           [--cascade-fallback] [--split all|validation]\n"
    "  Pictures directly in DIR are stills, each shown for --still-frames frames (default 3,\n"
    "  the first from a detection, as the stills evaluation does); each folder in DIR that\n"
    "  holds pictures is a clip, tracked from first to last frame as brovik --video does.\n"
    "  Reports the frames our tracker reports tracked without and with the failure check,\n"
    "  and the frames in which dlib's HOG detector finds a face (upsampling 1 by default:\n"
    "  faces from about 40 pixels on). --cascade-fallback: the stills' searches end with the\n"
    "  model's cascade where the HOG stages find nothing (a setting of FaceSearch, off in the\n"
    "  run loop).\n"
    "  --split validation: of the stills, every fifth picture in name order (index % 5 == 4),\n"
    "  those lindquaver-train --negatives holds out (default all).\n"
    LQ_REFINEMENT_USAGE;

// The initial values stand for options that are not given, so a default named in the usage text
// has to be changed here as well.
struct FaceFreeArguments {
    std::vector<std::string> folders;
    std::string model = "./lib/face2.tracker.data";
    std::string out;
    bool useDlib = true;
    bool cascadeFallback = false;
    int upsample = 1;
    int stillFrames = 3;
    int threads = 4;
    bool heldOutOnly = false; // --split validation
    TrackingSettings policy; // the run loop's, or the settings' options (the check is set apart)
};

// 0: parsed, 1: help shown, 2: bad arguments.
int parseFaceFreeArguments(int argc, char** argv, FaceFreeArguments& a)
{
    // The listed flags take no value. Their callback picks the field by name and assigns flag !=
    // "--no-dlib", so --no-dlib sets useDlib to false and --cascade-fallback sets cascadeFallback
    // to true. A third flag would need its own case, or it would be taken for --cascade-fallback.
    return readOptions(
        argc, argv, kFaceFreeUsage, {"--no-dlib", "--cascade-fallback"},
        [&](const std::string& flag) { (flag == "--no-dlib" ? a.useDlib : a.cascadeFallback) = flag != "--no-dlib"; },
        [&](const std::string& key, const std::string& value) {
            // Each --face-free adds a folder; the other options in this chain keep the last value
            // given.
            if (key == "--face-free")
                a.folders.push_back(value);
            else if (key == "--model")
                a.model = value;
            else if (key == "--out")
                a.out = value;
            else if (key == "--dlib-upsample")
                return parseCountInRange(value, 0, 3, a.upsample);
            else if (key == "--still-frames")
                return parseCountInRange(value, 1, 1000, a.stillFrames);
            else if (key == "--threads")
                return parseCountInRange(value, 1, 64, a.threads);
            else if (key == "--split") {
                if (value != "all" && value != "validation") {
                    std::cerr << "lindquaver-evaluate: --split takes all or validation\n";
                    return false;
                }
                a.heldOutOnly = value == "validation";
            }
            else {
                // An unknown key and a bad value for a known key both come back as false, and
                // readOptions reports either as a bad option, so known is not looked at here.
                bool known = false;
                return readRefinementValue(key, value, a.policy, known);
            }
            return true;
        });
}

// A whole of 0 counts as 1, so an empty count prints 0.0% instead of dividing by zero. share(1, 3)
// gives 33.3%.
std::string share(int part, int whole) { return fixedDecimals(100.0 * part / std::max(whole, 1), 1) + "%"; }

// A set to measure: stills (several pictures) or one clip.
struct FaceFreeSet {
    // Path of the folder, which labels the table row and, for a clip, goes to sequencePattern.
    // runFaceFreeEvaluation fills the fields by position, so their order matters.
    std::string name;
    bool clip = false;
    std::vector<std::string> pictures;
    FaceFreeCount count;
    std::string unreadable;
};

// Frames of a still shown to the run loop that the tracker reports tracked.
int trackedStillFrames(FrameTracker& tracker, const cv::Mat& grey, int frames, const TrackingSettings& policy,
                       bool check)
{
    // Works on a copy and overwrites checkFailure both ways, so the two runs on one still differ
    // in nothing but the check, whatever the policy holds for it.
    TrackingSettings settings = policy;
    settings.checkFailure = check;
    tracker.setSettings(settings);
    const std::vector<StillFrame> still = trackStill(tracker, grey, frames);
    return static_cast<int>(std::count_if(still.begin(), still.end(), [](const StillFrame& f) { return f.result.tracked; }));
}

void countDlib(DlibPeer* dlib, const cv::Mat& grey, int upsample, FaceFreeCount& c)
{
    // A null peer means dlib is switched off or did not start; its counts then stay 0 and the
    // table leaves its columns out.
    if (!dlib)
        return;
    const size_t boxes = dlib->detect(grey, upsample).size();
    // Counts one per picture looked at, not per frame shown: 10 stills at 3 frames each give 30
    // tracker frames but 10 dlib frames.
    ++c.dlibFrames;
    c.dlibWithFace += boxes > 0 ? 1 : 0;
    c.dlibBoxes += static_cast<int>(boxes);
}

std::string countRow(const std::string& name, const std::string& kind, const FaceFreeCount& c, bool haveDlib)
{
    std::ostringstream row;
    // The cells must keep the order of the header written in runFaceFreeEvaluation, and the two
    // dlib cells must depend on the same haveDlib as there.
    row << "| " << name << " | " << kind << " | " << c.pictures << " | " << c.frames << " | " << c.tracked << " ("
        << share(c.tracked, c.frames) << ") | " << c.trackedChecked << " (" << share(c.trackedChecked, c.frames)
        << ") | " << c.picturesTracked << " | " << c.picturesTrackedChecked << " |";
    if (haveDlib)
        row << " " << c.dlibWithFace << " of " << c.dlibFrames << " | " << c.dlibBoxes << " |";
    return row.str() + "\n";
}

} // namespace

// Adds plain counts and leaves percentages to countRow, so a total weighs sets by their frames: 1
// of 10 and 45 of 90 make 46 of 100, or 46.0%, not the 30% mean of the two shares.
void FaceFreeCount::add(const FaceFreeCount& o)
{
    pictures += o.pictures;
    frames += o.frames;
    tracked += o.tracked;
    trackedChecked += o.trackedChecked;
    picturesTracked += o.picturesTracked;
    picturesTrackedChecked += o.picturesTrackedChecked;
    dlibFrames += o.dlibFrames;
    dlibWithFace += o.dlibWithFace;
    dlibBoxes += o.dlibBoxes;
}

bool isFaceFreeMode(int argc, char** argv) { return hasArgument(argc, argv, "--face-free"); }

// Exit codes: 0 for success or help, 2 for bad arguments or a folder with nothing to measure, 3
// when the model does not load, 4 for an unreadable picture or clip, 5 when the report cannot be
// written.
int runFaceFreeEvaluation(int argc, char** argv)
{
    FaceFreeArguments args;
    const int parsed = parseFaceFreeArguments(argc, argv, args);
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;
    if (args.folders.empty()) {
        std::cerr << "lindquaver-evaluate: --face-free DIR is required\n" << kFaceFreeUsage;
        return 2;
    }
    // The tasks already run in parallel, so OpenCV's own threading is turned off to keep the two
    // from competing for the cores.
    cv::setNumThreads(1);

    // Stills are measured one picture per task, clips one clip per task.
    std::vector<FaceFreeSet> sets;
    for (const std::string& folder : args.folders) {
        // Remembered to see below whether this folder added any set; one that adds none ends the
        // run, even when other folders have pictures.
        const size_t before = sets.size();
        std::vector<std::string> stills = listImages(folder);
        if (args.heldOutOnly) {
            std::vector<std::string> heldOut;
            // The index is the place in this folder's own list, so the split starts afresh for
            // each --face-free folder and does not touch its clips.
            for (size_t k = 0; k < stills.size(); ++k)
                if (isValidationIndex(k))
                    heldOut.push_back(stills[k]);
            stills = heldOut;
        }
        if (!stills.empty())
            sets.push_back({folder, false, stills, {}, {}});
        for (const std::string& sub : listFolders(folder)) {
            const std::vector<std::string> frames = listImages(sub);
            if (!frames.empty())
                sets.push_back({sub, true, frames, {}, {}});
        }
        if (sets.size() == before) {
            std::cerr << "lindquaver-evaluate: no pictures (.jpg, .png) in " << folder << " or its folders\n";
            return 2;
        }
    }

    int tasks = 0;
    // A stills set with 3 pictures followed by a clip of 200 frames gives (0,0), (0,1), (0,2),
    // (1,0): four tasks, the clip being one because its frames have to be tracked in order.
    std::vector<std::pair<size_t, size_t>> work; // (set, picture; clips: 0)
    for (size_t s = 0; s < sets.size(); ++s)
        for (size_t p = 0; p < (sets[s].clip ? 1 : sets[s].pictures.size()); ++p)
            work.emplace_back(s, p);
    tasks = static_cast<int>(work.size());
    // No more workers than tasks, so no tracker is loaded that would have nothing to do.
    const int workers = std::min(workerCount(args.threads), tasks);

    // One tracker per worker, as tracking changes its state. They serve the stills; clips get the
    // model path instead, which is why --cascade-fallback, set on these objects, does not reach
    // them.
    std::vector<std::unique_ptr<FrameTracker>> trackers;
    try {
        for (int k = 0; k < workers; ++k) {
            trackers.emplace_back(new FrameTracker);
            trackers.back()->load(args.model);
            if (args.cascadeFallback)
                useCascadeFallback(trackers.back()->tracker());
        }
    } catch (const ModelError&) {
        std::cerr << "lindquaver-evaluate: cannot load the tracker model " << args.model << "\n";
        return 3;
    }
    // dlib is an optional comparison: if the pool does not start, the reason is printed and the
    // run goes on without it. It is started with the same number of workers so that dlib[worker]
    // has a peer for each.
    DlibPeerPool dlib;
    bool haveDlib = false;
    if (args.useDlib) {
        std::string error;
        haveDlib = dlib.start(workers, false, "", error);
        if (!haveDlib)
            std::cerr << "lindquaver-evaluate: " << error << "; our tracker only\n";
    }

    // Sized before the tasks start, and each task writes to its own index alone, so the workers
    // need no lock.
    std::vector<FaceFreeCount> counts(work.size());
    std::vector<std::string> unreadable(work.size());
    parallelFor(tasks, workers, [&](int index, int worker) {
        const FaceFreeSet& set = sets[work[static_cast<size_t>(index)].first];
        FaceFreeCount& c = counts[static_cast<size_t>(index)];
        DlibPeer* peer = haveDlib ? &dlib[worker] : nullptr;
        if (!set.clip) {
            const std::string& path = set.pictures[work[static_cast<size_t>(index)].second];
            const cv::Mat grey = readGreyFrame(path);
            if (grey.empty()) {
                // A task cannot end the program itself; it leaves the path here, and the loop
                // after parallelFor turns it into the exit code.
                unreadable[static_cast<size_t>(index)] = path;
                return;
            }
            FrameTracker& tracker = *trackers[static_cast<size_t>(worker)];
            c.pictures = 1;
            c.frames = args.stillFrames;
            c.tracked = trackedStillFrames(tracker, grey, args.stillFrames, args.policy, false);
            c.trackedChecked = trackedStillFrames(tracker, grey, args.stillFrames, args.policy, true);
            c.picturesTracked = c.tracked > 0 ? 1 : 0;
            c.picturesTrackedChecked = c.trackedChecked > 0 ? 1 : 0;
            countDlib(peer, grey, args.upsample, c);
            return;
        }
        std::vector<cv::Mat> grey;
        const std::string pattern = sequencePattern(set.name, set.pictures);
        // The number of frames read must equal the number of pictures listed, so a picture outside
        // the numbering fails the clip instead of silently dropping out of the figures.
        if (pattern.empty() || !readSequence(pattern, grey) || grey.size() != set.pictures.size()) {
            unreadable[static_cast<size_t>(index)] = set.name;
            return;
        }
        for (const cv::Mat& frame : grey)
            countDlib(peer, frame, args.upsample, c);
        c.pictures = 1;
        c.frames = static_cast<int>(grey.size());
        // The same frames are tracked twice from the start, and nothing but checkFailure changes
        // between the runs, so the two counts can be compared directly.
        TrackingSettings settings = args.policy;
        settings.checkFailure = false;
        c.tracked = shapeCount(trackSequence(args.model, grey, settings));
        settings.checkFailure = true;
        c.trackedChecked = shapeCount(trackSequence(args.model, grey, settings));
        c.picturesTracked = c.tracked > 0 ? 1 : 0;
        c.picturesTrackedChecked = c.trackedChecked > 0 ? 1 : 0;
    });
    // Names the first failure in task order and stops before the table, so no report is printed
    // with pictures left out.
    for (const std::string& path : unreadable)
        if (!path.empty()) {
            std::cerr << "lindquaver-evaluate: cannot read " << path
                      << " (a clip's frames must be named 0000.png, 0001.png, ... or .jpg)\n";
            return 4;
        }
    // Back on one thread, where the pictures of a stills set can be added into the same count.
    for (size_t k = 0; k < work.size(); ++k)
        sets[work[k].first].count.add(counts[k]);

    std::ostringstream report;
    report << "Face-free frames, model " << args.model << ": stills shown for " << args.stillFrames
           << " frames each (the first from a detection), clips tracked from first to last frame, as the run loop "
              "does, without and with --check";
    if (haveDlib)
        report << "; dlib's HOG detector (upsampling " << args.upsample << ") on every picture";
    report << ".\n\n| set | kind | pictures / clips | frames | tracked | tracked with --check | stills / clips with a "
              "tracked frame | same with --check |"
           << (haveDlib ? " dlib: pictures with a face | dlib: faces found |" : "") << "\n|---|---|---|---|---|---|---|---|"
           << (haveDlib ? "---|---|" : "") << "\n";
    FaceFreeCount total;
    for (const FaceFreeSet& set : sets) {
        report << countRow(set.name, set.clip ? "clip" : "stills", set.count, haveDlib);
        total.add(set.count);
    }
    report << countRow("**all**", "", total, haveDlib);
    return writeReport(report.str(), args.out) ? 0 : 5;
}
