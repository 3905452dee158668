/*
 * Measures how well the tracker follows several faces at once in clips whose true face positions
 * are known, and writes the result as a Markdown report. The run first loads each clip's ground
 * truth and checks it against the frame files, then tries the model once, so that bad input ends
 * it before any tracking. Workers then track whole clips in parallel, once per failure-check
 * setting, and judge each tracked sequence against its truth. Each worker writes only to the slot
 * of its own clip. The report is built afterwards on one thread, which reads those slots in clip
 * order and, on request, compares with one-face clips of the same faces.
 */
#include "MultiFaceEvaluation.h"

#include "ClipEvaluation.h"
#include "track/FrameTracker.h"
#include "Metrics.h"
#include "ModeSupport.h"
#include "ModelError.h"
#include "Parallel.h"
#include "SequenceTracking.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <locale>
#include <map>
#include <set>
#include <sstream>

namespace {

// Printed for help, for a bad option and when no clip folder was given. The defaults named in the
// text are written by hand, so a changed default in MultiFaceArguments needs a change here too.
const char* const kMultiFaceUsage =
    "usage: lindquaver-evaluate --multi-clips DIR [--multi-clips DIR ...] [--model FILE]\n"
    "           [--max-faces N] [--check off|on|both] [--one-face-clips DIR] [--threads N] [--out FILE.md]\n"
    "           [--human-faces-only 0|1] [--keypoint-starts 0|1]\n"
    "  DIR holds one folder per clip (NAME/%04d.jpg and NAME/gt-faces.txt, as\n"
    "  tools/clips/make_multiface_clips.py writes them). Tracks every clip as the run loop does\n"
    "  (brovik --video NAME/%04d.jpg --faces N; --max-faces N, default 4): without the failure check, with it,\n"
    "  or both (default both).\n"
    "  --one-face-clips DIR  the one-face clips of the same faces (DIR/SET/NAME/gt.txt, as in\n"
    "                        motion-clips-all) tracked alone beside them, for the error's comparison\n"
    "  --threads N           clips measured at once (default 4; every clip is measured alone)\n"
    "  --human-faces-only 0|1  whether the human-face gate dismisses found faces (default 1, as the run loop)\n"
    "  --keypoint-starts 0|1   whether a HOG face whose first fit is not beyond doubt is also fitted from\n"
    "                        the CNN detector's keypoints on its box (default 1, as the run loop)\n";

// The initial values are the defaults of options that are not given. An empty oneFaceClips leaves
// the comparison out of the report, and an empty out means standard output only.
struct MultiFaceArguments {
    std::vector<std::string> folders;
    std::string model = "./lib/face2.tracker.data";
    std::string oneFaceClips;
    std::string out;
    // One of off, on or both once parsing has succeeded; the choice of trackers later relies on no
    // other text getting this far.
    std::string check = "both";
    int faces = 4;
    int threads = 4;
    bool humanFacesOnly = true;
    bool keypointStarts = true;
};

// Fills the arguments in place and passes on the result of readOptions. A repeated --multi-clips
// adds a folder, while any other repeated option replaces the earlier value. Some values are
// stored before they are tested, so the arguments must not be used unless the result is 0.
int parseArguments(int argc, char** argv, MultiFaceArguments& a)
{
    // The list of flags is empty, so every option other than help takes a value and the flag
    // handler has nothing to do.
    return readOptions(argc, argv, kMultiFaceUsage, {}, [](const std::string&) {},
                       [&](const std::string& key, const std::string& value) {
                           if (key == "--multi-clips")
                               a.folders.push_back(value);
                           else if (key == "--model")
                               a.model = value;
                           else if (key == "--one-face-clips")
                               a.oneFaceClips = value;
                           else if (key == "--out")
                               a.out = value;
                           else if (key == "--check")
                               return (a.check = value) == "off" || value == "on" || value == "both";
                           else if (key == "--max-faces")
                               return parseCountInRange(value, 1, 8, a.faces);
                           else if (key == "--threads")
                               return parseCountInRange(value, 1, 64, a.threads);
                           else if (key == "--human-faces-only")
                               return (a.humanFacesOnly = value == "1") || value == "0";
                           else if (key == "--keypoint-starts")
                               return (a.keypointStarts = value == "1") || value == "0";
                           else
                               return false;
                           // Reached by the options that take free text; a path is not tested here
                           // but when it is opened.
                           return true;
                       });
}

// A whole word of the ground truth as a number in the C locale.
bool numberOf(const std::string& word, double& value)
{
    std::istringstream parse(word);
    // A new stream takes the global locale, which may use a decimal comma; the classic one keeps
    // the point as the decimal mark.
    parse.imbue(std::locale::classic());
    // The end must follow the number directly: "12.5" passes, while "12.5px" stops at the p and is
    // refused.
    return (parse >> value) && parse.peek() == std::char_traits<char>::eof() && std::isfinite(value);
}

bool wholeOf(const std::string& word, int low, int high, int& value)
{
    return parseCountInRange(word, low, high, value);
}

// Splits at any run of white space, so repeated blanks and a carriage return at the line's end do
// no harm. A blank line gives an empty list, which the truth parser uses to skip it.
std::vector<std::string> wordsOf(const std::string& line)
{
    std::istringstream fields(line);
    std::vector<std::string> words;
    std::string word;
    while (fields >> word)
        words.push_back(word);
    return words;
}

// Takes a fraction, not a percentage: 0.0512 becomes "5.12%".
std::string percent(double value) { return fixedDecimals(100.0 * value, 2) + "%"; }

// 3 of 4 gives "75.00%". A whole of 0 is raised to 1 to avoid dividing by zero, so 0 of 0 gives
// "0.00%".
std::string share(int part, int whole) { return fixedDecimals(100.0 * part / std::max(whole, 1), 2) + "%"; }

// Holds the ground truth but not the pictures: those are read from the pattern by the worker that
// tracks the clip, so that not all clips' frames have to be in memory together.
struct MultiClip {
    std::string name;
    std::string pattern;
    MultiFaceTruth truth;
};

// Fills the clip from one folder, or returns false with a message that names the folder or file.
// The clip may be partly filled after a failure.
bool loadMultiClip(const std::string& folder, MultiClip& clip, std::string& error)
{
    clip = MultiClip();
    // The name is the last part of the path: "data/set/walk" gives "walk", and a path without a
    // slash is taken whole.
    const size_t slash = folder.find_last_of('/');
    clip.name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    std::ifstream gt(folder + "/gt-faces.txt");
    std::string why;
    if (!gt) {
        error = folder + "/gt-faces.txt cannot be read";
        return false;
    }
    if (!parseMultiFaceTruth(gt, clip.truth, why)) {
        error = folder + "/gt-faces.txt: " + why;
        return false;
    }
    const std::vector<std::string> frames = listImages(folder);
    clip.pattern = sequencePattern(folder, frames);
    // Frame t of the pictures is later judged against entry t of the truth, so both must have the
    // same length. An empty pattern means the file names do not form the expected sequence.
    if (clip.pattern.empty() || frames.size() != clip.truth.frames.size()) {
        error = folder + " has " + std::to_string(frames.size()) + " frames named 0000.jpg, ... but " +
                std::to_string(clip.truth.frames.size()) + " in its ground truth";
        return false;
    }
    return true;
}

// The faces of a tracker on every frame.
FaceSequence facesOf(const std::string& model, const std::vector<cv::Mat>& grey, int faces, bool check,
                     bool humanFacesOnly, bool keypointStarts)
{
    // Settings not assigned here keep the defaults of TrackingSettings.
    TrackingSettings settings;
    settings.checkFailure = check;
    settings.humanFacesOnly = humanFacesOnly;
    settings.keypointStartsOnHogFaces = keypointStarts;
    settings.maxFaces = faces;
    return trackFaceSequence(model, grey, settings);
}

// The one-face clip figures of the faces named in the clips.
struct OneFaceFigures {
    // Clips whose truth could be loaded; names that failed to load go to missing instead.
    int clips = 0;
    ClipFigures figures;
    std::vector<std::string> missing;
};

// Loads the one-face clip of each name, tracks these clips in parallel with the given check
// setting and adds up their figures. A name without a loadable clip is listed and does not stop
// the run.
OneFaceFigures oneFaceFigures(const MultiFaceArguments& args, const std::vector<std::string>& names, bool check,
                              int workers)
{
    OneFaceFigures result;
    std::vector<MotionClip> clips;
    for (const std::string& name : names) {
        MotionClip clip;
        std::string error;
        if (loadMotionClip(args.oneFaceClips + "/" + name, clip, error))
            clips.push_back(std::move(clip));
        else
            result.missing.push_back(name);
    }
    // Sized before the workers start, so each can write its own element without a lock and no
    // element moves. The sum is taken afterwards in clip order, whichever worker finishes first.
    std::vector<ClipFigures> figures(clips.size());
    parallelFor(static_cast<int>(clips.size()), workers, [&](int index, int) {
        const MotionClip& clip = clips[static_cast<size_t>(index)];
        std::vector<cv::Mat> grey;
        if (!readSequence(clip.pattern, grey) || grey.size() != clip.truth.size())
            return;
        figures[static_cast<size_t>(index)] = judgeClip(trackSequence(args.model, grey, check), clip.truth, 0.08);
    });
    for (const ClipFigures& f : figures)
        result.figures.add(f);
    result.clips = static_cast<int>(clips.size());
    return result;
}

} // namespace

bool isMultiFaceMode(int argc, char** argv) { return hasArgument(argc, argv, "--multi-clips"); }

// Reads the header, then exactly one line per face and frame, with all faces of frame 0 before
// those of frame 1. Everything is checked against the header's counts. On failure the truth may be
// partly filled and must not be used.
bool parseMultiFaceTruth(std::istream& in, MultiFaceTruth& truth, std::string& error)
{
    truth = MultiFaceTruth();
    std::string line;
    int lineNumber = 0;
    // Always returns false, so a caller can record the message and leave in one statement. The
    // number is that of the last line read.
    const auto fail = [&](const std::string& what) {
        error = "line " + std::to_string(lineNumber) + ": " + what;
        return false;
    };
    // Moves to the next line that has words. Blank lines are skipped but still counted, so
    // messages give the line number seen in an editor. False means the end of the text, and the
    // callers then look at no words.
    const auto next = [&](std::vector<std::string>& words) {
        while (std::getline(in, line)) {
            ++lineNumber;
            words = wordsOf(line);
            if (!words.empty())
                return true;
        }
        return false;
    };
    std::vector<std::string> w;
    int frames = 0, faces = 0;
    // The order of the tests matters here and below: a line must have been read, and its word
    // count checked, before any word is indexed.
    if (!next(w) || w.size() != 2 || w[0] != "lindquaver-multiface-gt" || w[1] != "1")
        return fail("not a \"lindquaver-multiface-gt 1\" file");
    if (!next(w) || w.size() != 3 || w[0] != "size" || !wholeOf(w[1], 1, 1 << 16, truth.size.width) ||
        !wholeOf(w[2], 1, 1 << 16, truth.size.height))
        return fail("expected \"size WIDTH HEIGHT\"");
    if (!next(w) || w.size() != 2 || w[0] != "frames" || !wholeOf(w[1], 1, 1 << 24, frames))
        return fail("expected \"frames COUNT\"");
    // The upper limits also keep later sums small: with at most 1000 landmarks, a face line has at
    // most 2003 words.
    if (!next(w) || w.size() != 3 || w[0] != "faces" || !wholeOf(w[1], 1, 64, faces) ||
        !wholeOf(w[2], 1, 1000, truth.landmarks))
        return fail("expected \"faces COUNT LANDMARKS\"");
    for (int f = 0; f < faces; ++f) {
        int id = -1;
        // A range from f to f accepts only the number f itself, so the faces must be listed as 0,
        // 1, 2 and so on without gaps or repeats. The same trick checks frame and face on each
        // later line.
        if (!next(w) || w.size() != 3 || w[0] != "face" || !wholeOf(w[1], f, f, id))
            return fail("expected \"face " + std::to_string(f) + " SET/NAME\"");
        truth.faceNames.push_back(w[2]);
    }
    const int n = truth.landmarks;
    // Every entry starts as out of view with an empty shape; the lines below fill in the faces
    // that are visible.
    truth.frames.assign(static_cast<size_t>(frames), std::vector<FaceTruth>(static_cast<size_t>(faces)));
    for (int t = 0; t < frames; ++t)
        for (int f = 0; f < faces; ++f) {
            int frame = -1, id = -1;
            if (!next(w) || w.size() < 3 || !wholeOf(w[0], t, t, frame) || !wholeOf(w[1], f, f, id))
                return fail("expected the line of frame " + std::to_string(t) + ", face " + std::to_string(f));
            FaceTruth& face = truth.frames[static_cast<size_t>(t)][static_cast<size_t>(f)];
            if (w[2] == "out") {
                if (w.size() != 3)
                    return fail("a face out of view has no points");
                // The shape stays empty, which is why the judging must skip such faces before it
                // compares points.
                face.status = FaceTruth::Status::Out;
                continue;
            }
            if (w[2] != "in" && w[2] != "partial")
                return fail("the status is in, partial or out, not " + w[2]);
            face.status = w[2] == "in" ? FaceTruth::Status::In : FaceTruth::Status::Partial;
            // Frame, face and status come first, then two numbers per point: 68 landmarks need 3 +
            // 136 = 139 words.
            if (w.size() != static_cast<size_t>(3 + 2 * n))
                return fail(std::to_string(w.size() - 3) + " coordinates, not " + std::to_string(2 * n));
            face.shape.create(2 * n, 1, CV_64F);
            // The file gives x and y in turn, while the shape holds all x and then all y. With 68
            // landmarks, words 3 and 4 are the first point and go to rows 0 and 68.
            for (int i = 0; i < n; ++i)
                if (!numberOf(w[static_cast<size_t>(3 + 2 * i)], face.shape.at<double>(i)) ||
                    !numberOf(w[static_cast<size_t>(4 + 2 * i)], face.shape.at<double>(n + i)))
                    return fail("a coordinate that is not a finite number");
        }
    // Left-over text means that the header's counts do not describe the file, so it is refused
    // rather than ignored.
    if (next(w))
        return fail("more lines than the header's frames and faces");
    return true;
}

// Adds sums and counts, not averages, so each tracked face-frame weighs the same in the total. 100
// face-frames at 5% and 300 at 3% give 3.5%, not 4%.
void MultiFaceFigures::add(const MultiFaceFigures& other)
{
    inView += other.inView;
    inViewTracked += other.inViewTracked;
    errorSum += other.errorSum;
    partial += other.partial;
    partialTracked += other.partialTracked;
    lines += other.lines;
    linesOnNoFace += other.linesOnNoFace;
    duplicateLines += other.duplicateLines;
    idChanges += other.idChanges;
    idChangesInPicture += other.idChangesInPicture;
    // Each clip is tracked on its own, so the same id in two clips stands for two tracks and is
    // counted twice.
    ids += other.ids;
}

// Works frame by frame: pairs tracked faces with true faces, sorts the tracked faces into
// covering, duplicate and on no face, then updates the figures of each true face. Only the last
// covering ids and the set of ids seen carry over between frames. Ids must not be negative, as -1
// stands for none.
MultiFaceFigures judgeMultiFaceClip(const FaceSequence& tracked, const MultiFaceTruth& truth)
{
    MultiFaceFigures f;
    const size_t faces = truth.faceNames.size();
    // Per face, the id that covered it last in the present stretch wholly
    // in view, and in the picture; -1: none yet.
    std::vector<int> lastInView(faces, -1), lastInPicture(faces, -1);
    std::set<int> ids;
    for (size_t t = 0; t < truth.frames.size(); ++t) {
        const std::vector<FaceTruth>& frame = truth.frames[t];
        static const std::vector<TrackedShape> none;
        // Frames past the end of the tracked sequence count as frames with no tracked face, so
        // their visible faces are missed. Both choices are existing vectors, which lets the
        // reference bind without a copy.
        const std::vector<TrackedShape>& reported = t < tracked.size() ? tracked[t] : none;
        // Every pair of a tracked face and a face in the picture, nearest first.
        struct Pair {
            double error;
            size_t track, face;
        };
        std::vector<Pair> pairs;
        for (size_t k = 0; k < reported.size(); ++k)
            for (size_t g = 0; g < faces; ++g)
                if (frame[g].status != FaceTruth::Status::Out) {
                    const FaceOutcome o = judgeFace(true, reported[k].shape, frame[g].shape);
                    if (o.error < kCoveringError)
                        pairs.push_back({o.error, k, g});
                }
        // Taking the pairs from the smallest error up gives each face its nearest free track. Say
        // track 0 is 0.10 from face A and 0.30 from B, and track 1 is 0.05 from A: track 1 takes
        // A, then track 0 takes B. The stable sort keeps equal errors in a fixed order, so results
        // repeat.
        std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.error < b.error; });
        // Holds positions in this frame's reported list, not track ids; -1 means the face is not
        // covered.
        std::vector<int> coveredBy(faces, -1); // track index
        std::vector<double> coverError(faces, 0.0);
        std::vector<bool> used(reported.size(), false), nearFace(reported.size(), false);
        for (const Pair& p : pairs) {
            // Must be set before the pair can be skipped: a track that never gets a face of its
            // own is a duplicate if it was near one, and on no face otherwise.
            nearFace[p.track] = true;
            if (used[p.track] || coveredBy[p.face] >= 0)
                continue;
            used[p.track] = true;
            coveredBy[p.face] = static_cast<int>(p.track);
            coverError[p.face] = p.error;
        }
        // Each tracked face is counted in lines and is either covering, a duplicate or on no face.
        // So lines minus the other two counts equals inViewTracked plus partialTracked.
        for (size_t k = 0; k < reported.size(); ++k) {
            ++f.lines;
            ids.insert(reported[k].id);
            if (!used[k])
                ++(nearFace[k] ? f.duplicateLines : f.linesOnNoFace);
        }
        for (size_t g = 0; g < faces; ++g) {
            const FaceTruth::Status status = frame[g].status;
            const int track = coveredBy[g];
            const int id = track >= 0 ? reported[static_cast<size_t>(track)].id : -1;
            if (status == FaceTruth::Status::In) {
                ++f.inView;
                if (track >= 0) {
                    ++f.inViewTracked;
                    // Only faces wholly in view add to the error; partly visible ones count as
                    // tracked or not, without an error.
                    f.errorSum += coverError[g];
                }
            } else if (status == FaceTruth::Status::Partial) {
                ++f.partial;
                f.partialTracked += track >= 0 ? 1 : 0;
            }
            // A stretch ends where the face leaves the view (or the picture).
            if (status != FaceTruth::Status::In)
                lastInView[g] = -1;
            // A face that leaves and comes back may get a new id without this counting as a
            // change.
            if (status == FaceTruth::Status::Out)
                lastInPicture[g] = -1;
            // A frame without a covering track keeps the remembered ids. Ids 3, none, 5 on a face
            // that stays in view therefore count as one change.
            if (id < 0)
                continue;
            if (status == FaceTruth::Status::In) {
                // The first id of a stretch is no change. If a face has id 3 in view, is then
                // partly out, and returns with id 5, this count stays the same, but the one for
                // the picture below goes up by one.
                f.idChanges += lastInView[g] >= 0 && lastInView[g] != id ? 1 : 0;
                lastInView[g] = id;
            }
            f.idChangesInPicture += lastInPicture[g] >= 0 && lastInPicture[g] != id ? 1 : 0;
            lastInPicture[g] = id;
        }
    }
    f.ids = static_cast<int>(ids.size());
    return f;
}

// Exit codes: 0 for success or help, 2 for bad arguments or a folder without clips, 3 for a model
// that does not load, 4 for a clip that cannot be read, 5 for a report that cannot be written.
int runMultiFaceEvaluation(int argc, char** argv)
{
    MultiFaceArguments args;
    const int parsed = parseArguments(argc, argv, args);
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;
    // Keeps OpenCV from starting threads of its own inside each worker, so --threads governs how
    // much runs at once.
    cv::setNumThreads(1);

    std::vector<MultiClip> clips;
    for (const std::string& folder : args.folders) {
        int found = 0;
        for (const std::string& sub : listFolders(folder)) {
            // Subfolders without a ground truth file are passed over, but one with a faulty file
            // ends the run.
            if (!std::ifstream(sub + "/gt-faces.txt"))
                continue;
            MultiClip clip;
            std::string error;
            if (!loadMultiClip(sub, clip, error)) {
                std::cerr << "lindquaver-evaluate: " << error << "\n";
                return 4;
            }
            clips.push_back(std::move(clip));
            ++found;
        }
        // Tested per folder, so a mistyped path is reported even when another folder has clips.
        if (found == 0) {
            std::cerr << "lindquaver-evaluate: no clips (NAME/gt-faces.txt with NAME/%04d.jpg) in " << folder << "\n";
            return 2;
        }
    }
    if (clips.empty()) {
        std::cerr << "lindquaver-evaluate: --multi-clips DIR is required\n" << kMultiFaceUsage;
        return 2;
    }
    try {
        // Built only to find out whether the model loads, and dropped at once.
        FrameTracker probe(args.model);
    } catch (const ModelError&) {
        std::cerr << "lindquaver-evaluate: cannot load the tracker model " << args.model << "\n";
        return 3;
    }

    // At least one entry, without the check first. The position in this list is also the index
    // into each clip's figures and into the totals, so the order must stay the same throughout.
    std::vector<bool> checks;
    if (args.check != "on")
        checks.push_back(false);
    if (args.check != "off")
        checks.push_back(true);
    const int workers = std::min(workerCount(args.threads), static_cast<int>(clips.size()));
    // [clip][tracker]
    std::vector<std::vector<MultiFaceFigures>> figures(clips.size());
    // One string per clip, empty when all went well. Workers may write to different strings at the
    // same time, which would not hold for the packed bits of a vector<bool>.
    std::vector<std::string> unreadable(clips.size());
    parallelFor(static_cast<int>(clips.size()), workers, [&](int index, int) {
        const MultiClip& clip = clips[static_cast<size_t>(index)];
        std::vector<cv::Mat> grey;
        if (!readSequence(clip.pattern, grey) || grey.size() != clip.truth.frames.size()) {
            unreadable[static_cast<size_t>(index)] = clip.pattern;
            return;
        }
        for (const bool check : checks)
            figures[static_cast<size_t>(index)].push_back(
                judgeMultiFaceClip(
                    facesOf(args.model, grey, args.faces, check, args.humanFacesOnly, args.keypointStarts), clip.truth));
        // There is always a first entry, as the list of checks is never empty. With both settings,
        // the progress line shows the one without the check.
        const MultiFaceFigures& first = figures[static_cast<size_t>(index)].front();
        std::cerr << clip.name << ": " << first.inViewTracked << " of " << first.inView
                  << " face-frames in view tracked\n";
    });
    // Looked at only after all workers have finished. One unreadable clip ends the run without a
    // report, so totals never cover just some of the clips.
    for (const std::string& path : unreadable)
        if (!path.empty()) {
            std::cerr << "lindquaver-evaluate: cannot read every frame of " << path << "\n";
            return 4;
        }

    const auto label = [&](bool check) {
        return std::string("ours --faces ") + std::to_string(args.faces) + (check ? " --check" : "");
    };
    std::ostringstream report;
    report << "Multi-face clips: " << clips.size() << ", model " << args.model
           << ". Tracked as the run loop does (brovik --video NAME/%04d.jpg --faces " << args.faces << ").\n\n"
           << "- *in view*: face-frames with all points inside the picture; *tracked*: those a tracked face "
              "covers (its NME against the face below " << fixedDecimals(kCoveringError, 2)
           << ", each face covered by at most one tracked face, the nearest first); *NME*: mean point error over "
              "the outer-eye-corner distance (points 36, 45) of the face's ground truth, over the tracked face-frames "
              "in view.\n"
           << "- *partial*: face-frames with some points inside the picture, and the share of them tracked.\n"
           << "- *lines*: tracked faces reported over all frames (the landmarks file's tracked lines); *on no face*: "
              "those near no face of their frame; *duplicates*: those on a face another tracked face covers.\n"
           << "- *id changes*: frames in which the tracked face covering a face has another id than the one that "
              "covered it before while the face stayed wholly in view (in parentheses: while it stayed at least "
              "partly in the picture); *ids*: tracks reported.\n\n";
    report << "| clip | faces | frames |";
    // Eight columns per tracker; the separator row and the cells of each clip must keep the same
    // number, or the table breaks.
    for (const bool check : checks)
        report << " " << label(check) << ": tracked | NME | partial | lines | on no face | duplicates | id changes | ids |";
    report << "\n|---|---|---|";
    for (size_t k = 0; k < checks.size(); ++k)
        report << "---|---|---|---|---|---|---|---|";
    report << "\n";
    std::vector<MultiFaceFigures> total(checks.size());
    std::vector<std::string> names;
    for (size_t c = 0; c < clips.size(); ++c) {
        const MultiClip& clip = clips[c];
        // Names are not made unique: a face that appears in two clips is tracked twice in the
        // one-face comparison and weighs twice there as well.
        for (const std::string& name : clip.truth.faceNames)
            names.push_back(name);
        report << "| " << clip.name << " | " << clip.truth.faceNames.size() << " | " << clip.truth.frames.size() << " |";
        for (size_t k = 0; k < checks.size(); ++k) {
            const MultiFaceFigures& f = figures[c][k];
            total[k].add(f);
            // With nothing tracked the mean error is 0, which would read as a perfect fit, so a
            // dash is shown instead.
            report << " " << share(f.inViewTracked, f.inView) << " | "
                   << (f.inViewTracked ? percent(f.meanError()) : "–") << " | "
                   << share(f.partialTracked, f.partial) << " | " << f.lines << " | " << f.linesOnNoFace << " | "
                   << f.duplicateLines << " | " << f.idChanges << " (" << f.idChangesInPicture << ") | " << f.ids
                   << " |";
        }
        report << "\n";
    }
    report << "\n| tracker | face-frames in view | tracked | NME | partial tracked | lines | on no face | duplicates | "
              "id changes | ids |\n|---|---|---|---|---|---|---|---|---|---|\n";
    for (size_t k = 0; k < checks.size(); ++k) {
        const MultiFaceFigures& f = total[k];
        report << "| " << label(checks[k]) << " | " << f.inView << " | " << share(f.inViewTracked, f.inView) << " | "
               << percent(f.meanError()) << " | " << share(f.partialTracked, f.partial) << " | " << f.lines << " | "
               << f.linesOnNoFace << " (" << share(f.linesOnNoFace, f.lines) << ") | " << f.duplicateLines << " ("
               << share(f.duplicateLines, f.lines) << ") | " << f.idChanges << " (" << f.idChangesInPicture << ") | "
               << f.ids << " |\n";
    }

    if (!args.oneFaceClips.empty()) {
        report << "\nThe same faces' one-face clips (" << args.oneFaceClips
               << "), each tracked alone as brovik --video does:\n\n"
               << "| tracker | clips | frames | tracked | NME (tracked frames) | multi-face NME minus it |\n"
               << "|---|---|---|---|---|---|\n";
        std::vector<std::string> missing;
        for (size_t k = 0; k < checks.size(); ++k) {
            // The one-face clips are tracked again for each check setting, so each row compares
            // trackers with the same setting.
            const OneFaceFigures one = oneFaceFigures(args, names, checks[k], workers);
            report << "| ours" << (checks[k] ? " --check" : "") << " | " << one.clips << " | " << one.figures.frames
                   << " | " << share(one.figures.tracked, one.figures.frames) << " | "
                   << percent(one.figures.meanError()) << " | "
                   << fixedDecimals(100.0 * (total[k].meanError() - one.figures.meanError()), 2) << " points |\n";
            // Whether a clip loads does not depend on the check setting, so keeping the last list
            // is enough.
            missing = one.missing;
        }
        if (!missing.empty()) {
            report << "\nWithout a one-face clip:";
            for (const std::string& name : missing)
                report << " " << name;
            report << "\n";
        }
    }
    return writeReport(report.str(), args.out) ? 0 : 5;
}
