/*
 * Compares trackers over whole clips with known landmarks and writes the outcome as Markdown
 * tables. runClipEvaluation loads and checks every clip first, then settles the list of trackers,
 * then measures the clips in parallel, and builds the report only once all workers are done. The
 * order of that tracker list is shared state: the figures of each clip are stored by position in
 * it, and the report reads them back by the same position. parseGroundTruth and loadMotionClip
 * guard the input, while judgeClip and ClipFigures::add turn tracked shapes into sums that can be
 * pooled over clips.
 */
#include "ClipEvaluation.h"

#include "DlibPeer.h"
#include "track/FrameTracker.h"
#include "ModeSupport.h"
#include "ModelError.h"
#include "Parallel.h"
#include "SequenceTracking.h"

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>

namespace {

const char* const kClipUsage =
    "usage: lindquaver-evaluate --clips DIR [--clips DIR ...] [--model FILE]\n"
    "           [--check off|on|both] [--dlib-model FILE] [--no-dlib] [--dlib-upsample N]\n"
    "           [--threads N] [--scale F] [--out FILE.md] [--face-size eyes|box]\n"
    "  DIR holds one folder per clip (NAME/%04d.jpg and NAME/gt.txt, as make_motion_clips.py\n"
    "  writes them). Tracks every clip as the run loop does (brovik --video NAME/%04d.jpg):\n"
    "  without the failure check, with it, or both (default both); dlib's HOG detector and\n"
    "  68-point predictor run on every frame beside it (no upsampling by default).\n"
    "  --threads N   clips measured at once (default 4; every clip is measured alone)\n"
    "  --scale F     our tracker on every frame resampled by F (1 to 8, linearly, as brovik -s\n"
    "                resamples), its landmarks mapped back to the clip's pixels; dlib on the clip's\n"
    "                own frames\n"
    "  --face-size box  errors and jitter over 0.61 sqrt(area) of the truth's box instead of the\n"
    "                outer-eye-corner distance (for heads that turn so far that it vanishes, as the\n"
    "                clips of lindquaver-evaldata turn-clip)\n" LQ_REFINEMENT_USAGE;

// An error relative to the face size, so 0.08 is 8%. It is applied twice: to single frames, for
// the wrong count, and to the mean of a clip, for the clips above the limit.
const double kThreshold = 0.08;

struct ClipArguments {
    std::vector<std::string> folders;
    std::string model = "./lib/face2.tracker.data";
    std::string dlibModel = DlibPeer::defaultModelPath();
    std::string out;
    std::string check = "both";
    bool useDlib = true;
    int upsample = 0;
    int threads = 4;
    double scale = 1.0;
    FaceSize size = FaceSize::EyeCorners;
    TrackingSettings policy; // the refinement settings; the check is set per tracker
};

// 0: parsed, 1: help shown, 2: bad arguments.
int parseClipArguments(int argc, char** argv, ClipArguments& a)
{
    // The first callback serves the option without a value, the second the ones with a value;
    // returning false from the second marks the value as unacceptable.
    return readOptions(
        argc, argv, kClipUsage, {"--no-dlib"}, [&](const std::string&) { a.useDlib = false; },
        [&](const std::string& key, const std::string& value) {
            if (key == "--clips")
                a.folders.push_back(value);
            else if (key == "--model")
                a.model = value;
            else if (key == "--dlib-model")
                a.dlibModel = value;
            else if (key == "--out")
                a.out = value;
            else if (key == "--check")
                return (a.check = value) == "off" || value == "on" || value == "both";
            else if (key == "--dlib-upsample")
                return parseCountInRange(value, 0, 3, a.upsample);
            else if (key == "--threads")
                return parseCountInRange(value, 1, 64, a.threads);
            else if (key == "--scale")
                return parseNumberInRange(value, 1.0, 8.0, a.scale);
            else if (key == "--face-size") {
                // Any word but box sets the eye corners here, and the return value below then
                // turns down everything except the two valid words.
                a.size = value == "box" ? FaceSize::Box : FaceSize::EyeCorners;
                return value == "box" || value == "eyes";
            }
            else {
                bool known = false;
                return readRefinementValue(key, value, a.policy, known);
            }
            return true;
        });
}

std::string percent(double value) { return fixedDecimals(100.0 * value, 2) + "%"; }

// A whole of 0 is divided as 1, so an empty group shows 0.0% instead of a division by zero. 45 of
// 60 gives 75.0%.
std::string share(int part, int whole) { return fixedDecimals(100.0 * part / std::max(whole, 1), 1) + "%"; }

// One way of tracking the clips: ours without or with the check, or dlib.
struct Tracker {
    std::string label;
    // OursFits is our tracker with its landmarks taken before refinement; it is listed only when
    // the model has a refiner.
    enum Kind { Ours, OursChecked, OursFits, Dlib } kind;
};

// The frame policy of one of our trackers: the fits row runs as the first row of ours.
TrackingSettings policyOf(const ClipArguments& args, const Tracker& t)
{
    TrackingSettings settings = args.policy;
    // The first row of ours is checked only under --check on, since both and off put the unchecked
    // tracker first. Giving the fits row the same setting makes the two rows differ by the
    // refinement alone.
    settings.checkFailure = t.kind == Tracker::OursChecked || (t.kind == Tracker::OursFits && args.check == "on");
    return settings;
}

// Sequences with a frame emptied wherever any of them has none there, so that
// jitter is taken over the frame pairs that every tracker tracks.
std::vector<ShapeSequence> commonFrames(const std::vector<ShapeSequence>& sequences)
{
    // The frames are emptied in a copy while the tests read the originals, because the full
    // sequences are still needed for each tracker's own figures.
    std::vector<ShapeSequence> common = sequences;
    if (sequences.empty())
        return common;
    for (size_t t = 0; t < sequences.front().size(); ++t) {
        const bool all = std::all_of(sequences.begin(), sequences.end(),
                                     [&](const ShapeSequence& s) { return t < s.size() && !s[t].empty(); });
        // If one tracker misses frame 2 of frames 0 to 3, that frame is emptied for all of them.
        // Of the pairs 0-1, 1-2 and 2-3 only the first is left, so no tracker gains a lower jitter
        // by dropping the hard frames.
        if (!all)
            for (ShapeSequence& s : common)
                s[t] = cv::Mat();
    }
    return common;
}

// Filled in two stages: set and clip while loading, the two vectors by the one worker that
// measures the clip. Both vectors follow the order of the tracker list.
struct ClipResult {
    std::string set;
    MotionClip clip;
    std::vector<ClipFigures> figures; // per tracker
    std::vector<Jitter> commonJitter;  // per tracker, on the pairs all track
};

} // namespace

bool isClipMode(int argc, char** argv) { return hasArgument(argc, argv, "--clips"); }

// Reads one frame per line as x y pairs. On failure it returns false with the line number in
// error, and shapes may already hold the frames before that line.
bool parseGroundTruth(std::istream& in, std::vector<cv::Mat>& shapes, std::string& error)
{
    shapes.clear();
    in.imbue(std::locale::classic());
    std::string line;
    // The number of values on the first line, which every later line has to match; 0 until that
    // line is read.
    size_t values = 0;
    for (int lineNumber = 1; std::getline(in, line); ++lineNumber) {
        std::istringstream fields(line);
        fields.imbue(std::locale::classic());
        std::vector<double> v;
        // Reading word by word tells a bad word from the end of the line. Extracting doubles
        // straight from the line would stop at the bad word and make the line look merely short.
        std::string word;
        while (fields >> word) {
            // Each word whole, as a finite number in the C locale.
            std::istringstream parse(word);
            parse.imbue(std::locale::classic());
            double x = 0.0;
            // "1.5px" yields 1.5 but leaves the p unread, which the peek notices; the last test
            // turns down infinities and NaN.
            if (!(parse >> x) || parse.peek() != std::char_traits<char>::eof() || !std::isfinite(x)) {
                error = "line " + std::to_string(lineNumber) + " holds something that is not a number: " + word;
                return false;
            }
            v.push_back(x);
        }
        if (v.empty() && in.peek() == std::char_traits<char>::eof())
            break; // a last empty line
        // An empty line before the end is an error too. Skipping it would shift every later frame
        // against its image.
        if (v.empty() || v.size() % 2 != 0 || (values != 0 && v.size() != values)) {
            error = "line " + std::to_string(lineNumber) + " has " + std::to_string(v.size()) + " values" +
                    (values != 0 ? ", the lines before " + std::to_string(values) : ", not x y pairs");
            return false;
        }
        values = v.size();
        const int n = static_cast<int>(v.size() / 2);
        // The file alternates x and y, whereas the shape holds all x first and then all y: the
        // line "10 20 30 40" becomes 10, 30, 20, 40 with n = 2.
        cv::Mat shape(2 * n, 1, CV_64F);
        for (int i = 0; i < n; ++i) {
            shape.at<double>(i) = v[static_cast<size_t>(2 * i)];
            shape.at<double>(n + i) = v[static_cast<size_t>(2 * i + 1)];
        }
        shapes.push_back(shape);
    }
    if (shapes.empty()) {
        error = "no frames";
        return false;
    }
    return true;
}

bool loadMotionClip(const std::string& folder, MotionClip& clip, std::string& error)
{
    // Starts from an empty clip, so nothing of an earlier load survives. After a failure the clip
    // may be partly filled and only error is meaningful.
    clip = MotionClip();
    const size_t slash = folder.find_last_of('/');
    clip.name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    std::ifstream gt(folder + "/gt.txt");
    if (!gt) {
        error = folder + "/gt.txt cannot be read";
        return false;
    }
    std::string why;
    if (!parseGroundTruth(gt, clip.truth, why)) {
        error = folder + "/gt.txt: " + why;
        return false;
    }
    clip.frames = listImages(folder);
    // An empty pattern means that the images do not form a numbered sequence. The pattern is kept
    // because the frames are later read through it and not from the list.
    clip.pattern = sequencePattern(folder, clip.frames);
    if (clip.pattern.empty()) {
        error = folder + ": the frames are not named 0000.jpg, 0001.jpg, ... (or .png)";
        return false;
    }
    // Truth and frames are matched by position alone, so unequal counts would leave frames without
    // a partner.
    if (clip.frames.size() != clip.truth.size()) {
        error = folder + " has " + std::to_string(clip.frames.size()) + " frames but " +
                std::to_string(clip.truth.size()) + " lines of ground truth";
        return false;
    }
    return true;
}

// Pools sums and counts instead of averaging means, so a long clip weighs more than a short one.
// Error sums of 0.5 over 10 frames and 9.0 over 90 give 9.5 / 100 = 0.095, where the average of
// the two means would be 0.075.
void ClipFigures::add(const ClipFigures& other)
{
    frames += other.frames;
    tracked += other.tracked;
    wrong += other.wrong;
    errorSum += other.errorSum;
    jitter.pairs += other.jitter.pairs;
    jitter.sum += other.jitter.sum;
    pointErrors.insert(pointErrors.end(), other.pointErrors.begin(), other.pointErrors.end());
}

ClipFigures judgeClip(const std::vector<cv::Mat>& shapes, const std::vector<cv::Mat>& truth, double threshold,
                      FaceSize size)
{
    ClipFigures f;
    // Counted from the truth, so frames that the tracker returned nothing for still lower the
    // tracked share.
    f.frames = static_cast<int>(truth.size());
    for (size_t t = 0; t < shapes.size() && t < truth.size(); ++t) {
        // An untracked frame adds no error. A tracker can thus lower its mean error by giving up,
        // which is why the tracked share is reported beside it.
        if (shapes[t].empty())
            continue;
        const FaceOutcome outcome = judgeFace(true, shapes[t], truth[t], size);
        ++f.tracked;
        f.errorSum += outcome.error;
        f.wrong += outcome.error > threshold ? 1 : 0;
        f.pointErrors.push_back(outcome.pointErrors);
    }
    // Gets the full sequence with its empty frames in place; leaving them out would make frames on
    // either side of a gap look consecutive.
    f.jitter = errorJitter(shapes, truth, size);
    return f;
}

int runClipEvaluation(int argc, char** argv)
{
    ClipArguments args;
    const int parsed = parseClipArguments(argc, argv, args);
    // Showing the help counts as success; bad arguments end with code 2.
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;
    // The clips are already spread over several workers, so OpenCV's own threads are turned off
    // and do not compete with them.
    cv::setNumThreads(1);

    std::vector<ClipResult> results;
    for (const std::string& folder : args.folders) {
        // The set is named by the folder's last part.
        std::string set = folder;
        // Trailing slashes go first, or the part after the last slash would be empty: "data/turn/"
        // gives "turn". Folders with the same last part end up in one set.
        while (set.size() > 1 && set.back() == '/')
            set.pop_back();
        set = set.substr(set.find_last_of('/') + 1);
        int clips = 0;
        for (const std::string& sub : listFolders(folder)) {
            // A subfolder without ground truth is passed over as not being a clip, whereas one
            // that has it but fails to load ends the run.
            if (!std::ifstream(sub + "/gt.txt"))
                continue;
            ClipResult r;
            r.set = set;
            std::string error;
            if (!loadMotionClip(sub, r.clip, error)) {
                std::cerr << "lindquaver-evaluate: " << error << "\n";
                return 4;
            }
            results.push_back(std::move(r));
            ++clips;
        }
        if (clips == 0) {
            std::cerr << "lindquaver-evaluate: no clips (NAME/gt.txt with NAME/%04d.jpg) in " << folder << "\n";
            return 2;
        }
    }
    if (results.empty()) {
        std::cerr << "lindquaver-evaluate: --clips DIR is required\n" << kClipUsage;
        return 2;
    }

    std::vector<Tracker> trackers;
    if (args.check != "on")
        trackers.push_back({"ours", Tracker::Ours});
    if (args.check != "off")
        trackers.push_back({"ours --check", Tracker::OursChecked});
    // No more workers than clips. The same number starts the dlib peers and bounds the parallel
    // loop, so each worker index has a peer of its own.
    const int workers = std::min(workerCount(args.threads), static_cast<int>(results.size()));
    DlibPeerPool dlib;
    if (args.useDlib) {
        std::string error;
        // A dlib that does not start costs only its own rows; the run goes on with our trackers.
        if (dlib.start(workers, true, args.dlibModel, error))
            trackers.push_back({"dlib", Tracker::Dlib});
        else
            std::cerr << "lindquaver-evaluate: " << error << "; our tracker only\n";
    }
    try {
        // Loads the model once before the parallel part, so a bad file is reported here with code
        // 3. The fits row is inserted at the second place, which exists because every --check
        // value adds at least one row of ours; dlib therefore stays last, where the report looks
        // for it.
        FrameTracker probe(args.model);
        // Where the model refines, its fits before refinement beside the published landmarks.
        if (!probe.tracker().refiner.empty())
            trackers.insert(trackers.begin() + 1, {"ours before refinement", Tracker::OursFits});
    } catch (const ModelError&) {
        std::cerr << "lindquaver-evaluate: cannot load the tracker model " << args.model << "\n";
        return 3;
    }

    // One slot per clip, sized in advance, so workers can note a failure without a lock because no
    // two write to the same string.
    std::vector<std::string> unreadable(results.size());
    parallelFor(static_cast<int>(results.size()), workers, [&](int index, int worker) {
        ClipResult& r = results[static_cast<size_t>(index)];
        std::vector<cv::Mat> grey;
        // Finding the files earlier did not prove that they decode, so the number of images read
        // is compared with the truth again.
        if (!readSequence(r.clip.pattern, grey) || grey.size() != r.clip.truth.size()) {
            unreadable[static_cast<size_t>(index)] = r.clip.pattern;
            return;
        }
        std::vector<ShapeSequence> sequences;
        // One sequence per tracker in list order, which is what ties index k below to its label.
        // dlib gets the frames at their own size; the scale goes to our tracker only.
        for (const Tracker& t : trackers)
            sequences.push_back(t.kind == Tracker::Dlib ? dlibSequence(dlib[worker], grey, args.upsample)
                                                        : trackSequence(args.model, grey, policyOf(args, t),
                                                                        t.kind == Tracker::OursFits, args.scale));
        const std::vector<ShapeSequence> common = commonFrames(sequences);
        for (size_t k = 0; k < trackers.size(); ++k) {
            r.figures.push_back(judgeClip(sequences[k], r.clip.truth, kThreshold, args.size));
            r.commonJitter.push_back(errorJitter(common[k], r.clip.truth, args.size));
        }
        std::cerr << r.set << "/" << r.clip.name << ": " << r.figures.front().tracked << " of "
                  << r.clip.frames.size() << " frames tracked (" << trackers.front().label << ")\n";
    });
    // Checked before anything reads the figures: a clip that failed has none, and the tables below
    // index them without a test.
    for (const std::string& path : unreadable)
        if (!path.empty()) {
            std::cerr << "lindquaver-evaluate: cannot read every frame of " << path << "\n";
            return 4;
        }

    std::ostringstream report;
    report << "Clips: " << results.size() << " (";
    // The set names without repeats, in the order of first appearance, which also fixes the order
    // of the summary rows.
    std::vector<std::string> sets;
    for (const ClipResult& r : results)
        if (std::find(sets.begin(), sets.end(), r.set) == sets.end())
            sets.push_back(r.set);
    for (size_t s = 0; s < sets.size(); ++s)
        report << (s ? ", " : "") << sets[s] << " "
               << std::count_if(results.begin(), results.end(), [&](const ClipResult& r) { return r.set == sets[s]; });
    report << "), model " << args.model << ". Ours: tracked as the run loop does (brovik --video NAME/%04d.jpg"
           << (args.check == "off" ? "" : args.check == "on" ? " --check" : ", and with --check") << ")"
           << (args.scale != 1.0 ? " on every frame resampled by " + fixedDecimals(args.scale, 2) +
                                       ", the landmarks mapped back to the clip's pixels"
                                 : "")
           << (trackers.back().kind == Tracker::Dlib
                   ? "; dlib: its HOG detector (upsampling " + std::to_string(args.upsample) +
                         ") and 68-point predictor from the largest box, on every frame"
                   : "")
           << ".\n\n"
           << "- *tracked*: frames the tracker reported tracked (dlib: found a face); *NME*: mean point error over "
           << (args.size == FaceSize::Box ? "0.61 times the square root of the area of the box of the frame's ground truth"
                                          : "the outer-eye-corner distance (points 36, 45) of the frame's ground truth")
           << ", over the tracked frames.\n"
           << "- *wrong*: frames reported tracked with an NME above " << fixedDecimals(kThreshold, 2) << ".\n"
           << "- *jitter*: the frame-to-frame change of the error, the mean over landmarks of "
              "|(p_t - g_t) - (p_t-1 - g_t-1)| over the same size of g_t, averaged over consecutive frame "
              "pairs where both frames are tracked.\n\n";

    report << "| set | clip | frames |";
    for (const Tracker& t : trackers)
        report << " " << t.label << ": tracked | NME | jitter | wrong |";
    report << "\n|---|---|---|";
    for (size_t k = 0; k < trackers.size(); ++k)
        report << "---|---|---|---|";
    report << "\n";
    for (const ClipResult& r : results) {
        report << "| " << r.set << " | " << r.clip.name << " | " << r.clip.frames.size() << " |";
        // A clip without a tracked frame, or without a pair of consecutive ones, gets a dash,
        // since 0% would read as a perfect result.
        for (const ClipFigures& f : r.figures)
            report << " " << share(f.tracked, f.frames) << " | " << (f.tracked ? percent(f.meanError()) : "–") << " | "
                   << (f.jitter.pairs ? percent(f.jitter.mean()) : "–") << " | " << f.wrong << " |";
        report << "\n";
    }

    report << "\n| set | tracker | clips | frames | tracked | mean NME (tracked frames) | worst clip (its NME) | "
              "clips above " << fixedDecimals(100.0 * kThreshold, 0) << "% | wrong frames | jitter | jitter, pairs all track |\n"
           << "|---|---|---|---|---|---|---|---|---|---|---|\n";
    // The row over all clips is added only when there are several sets; with one set it would
    // repeat that set's row.
    std::vector<std::string> groups = sets;
    if (sets.size() > 1)
        groups.push_back("**all**");
    // The totals over all clips per tracker, kept from the summary loop for the table by region at
    // the end.
    std::vector<ClipFigures> everything(trackers.size());
    for (const std::string& group : groups)
        for (size_t k = 0; k < trackers.size(); ++k) {
            ClipFigures total;
            Jitter common;
            int clips = 0, above = 0;
            const ClipResult* worst = nullptr;
            for (const ClipResult& r : results) {
                if (group != "**all**" && r.set != group)
                    continue;
                const ClipFigures& f = r.figures[k];
                total.add(f);
                common.pairs += r.commonJitter[k].pairs;
                common.sum += r.commonJitter[k].sum;
                ++clips;
                // A clip without a tracked frame has no error; it shows in the tracked share.
                above += f.tracked > 0 && f.meanError() > kThreshold ? 1 : 0;
                // Stays null when no clip of the group has a tracked frame, and the table then
                // shows a dash. The strict comparison keeps the first of equally bad clips.
                if (f.tracked > 0 && (!worst || f.meanError() > worst->figures[k].meanError()))
                    worst = &r;
            }
            // With several sets the totals come from the last group, with a single set from that
            // set itself, so they are filled in both cases.
            if (group == "**all**" || sets.size() == 1)
                everything[k] = total;
            report << "| " << group << " | " << trackers[k].label << " | " << clips << " | " << total.frames << " | "
                   << share(total.tracked, total.frames) << " | " << percent(total.meanError()) << " | "
                   << (worst ? worst->clip.name + " (" + percent(worst->figures[k].meanError()) + ")" : "–") << " | "
                   << above << " | " << total.wrong << " | " << percent(total.jitter.mean()) << " | "
                   << percent(common.mean()) << " (" << common.pairs << " pairs) |\n";
        }

    report << "\nError by region over the tracked frames of all clips (mean point error over the eye-corner "
              "distance):\n\n"
           << regionTableHeader();
    for (size_t k = 0; k < trackers.size(); ++k)
        report << regionTableRow(trackers[k].label, regionErrors(everything[k].pointErrors));

    // The report is assembled completely before it goes out, so a run that stops earlier writes no
    // partial report. A failed write ends with code 5.
    return writeReport(report.str(), args.out) ? 0 : 5;
}
