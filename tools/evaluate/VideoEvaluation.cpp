/*
 * Measures on each video how many frames are tracked and how much the landmarks move between
 * frames, and writes a Markdown table with a row per video and a closing row for all.
 * runVideoEvaluation parses the options, loads one tracker, then takes the videos in turn: it
 * collects the shapes of both trackers, turns them into motion with frameMotion and reduces that
 * with steadiness. The per-frame vectors of a video share the frame index, with an empty shape or
 * a negative motion marking a frame without a value. dlib is optional, and without it the same
 * path runs with empty shapes and shorter rows.
 */
#include "VideoEvaluation.h"

#include "DlibPeer.h"
#include "track/FrameTracker.h"
#include "ModeSupport.h"
#include "ModelError.h"
#include "VideoFrames.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numeric>
#include <sstream>

namespace {

const char* const kVideoUsage =
    "usage: lindquaver-evaluate --videos DIR | --video FILE [--video FILE ...]\n"
    "           [--model FILE] [--dlib-model FILE] [--no-dlib] [--dlib-upsample N]\n"
    "           [--max-frames N] [--check] [--out FILE.md]\n"
    "  Tracks every frame of each video (padded into 640x480) as the run loop does and\n"
    "  reports the share of frames tracked, the re-detections and the steadiness (mean\n"
    "  frame-to-frame landmark motion over the outer-eye-corner distance, over all frames\n"
    "  and over the calmest tenth), beside dlib's HOG detector and 68-point predictor run\n"
    "  on every frame, and the mean distance between the two trackers' landmarks.\n" LQ_REFINEMENT_USAGE;

// Point indices, so a shape needs at least 46 points before eyeDistance may read it.
const int kLeftEyeCorner = 36, kRightEyeCorner = 45;

struct VideoArguments {
    std::vector<std::string> videos;
    std::string model = "./lib/face2.tracker.data";
    std::string dlibModel = DlibPeer::defaultModelPath();
    std::string out;
    bool useDlib = true;
    bool check = false;
    int upsample = 0;
    int maxFrames = 0;
    TrackingSettings policy; // the refinement settings (the check is set apart)
};

// 0: parsed, 1: help shown, 2: bad arguments.
int parseVideoArguments(int argc, char** argv, VideoArguments& a)
{
    // Handled before the options are parsed, so a request for help is not refused because of some
    // other bad argument.
    if (asksForHelp(argc, argv)) {
        std::cout << kVideoUsage;
        return 1;
    }
    for (int k = 1; k < argc; ++k) {
        const std::string key = argv[k];
        if (key == "--no-dlib") {
            a.useDlib = false;
            continue;
        }
        if (key == "--check") {
            a.check = true;
            continue;
        }
        // The options without a value have been dealt with above, so the rest consume the next
        // argument. An unknown option in last place is therefore reported as lacking a value.
        if (k + 1 >= argc) {
            std::cerr << "lindquaver-evaluate: " << key << " needs a value\n";
            return 2;
        }
        const std::string value = argv[++k];
        if (key == "--video") {
            a.videos.push_back(value);
        } else if (key == "--videos") {
            const std::vector<std::string> found = listVideos(value);
            a.videos.insert(a.videos.end(), found.begin(), found.end());
            // A folder without videos ends the run here, even when other videos were named, so
            // that it cannot drop out of the report unnoticed.
            if (found.empty()) {
                std::cerr << "lindquaver-evaluate: no .mp4 videos in " << value << "\n";
                return 2;
            }
        } else if (key == "--model") {
            a.model = value;
        } else if (key == "--dlib-model") {
            a.dlibModel = value;
        } else if (key == "--out") {
            a.out = value;
        } else if (key == "--dlib-upsample" || key == "--max-frames") {
            // Both counts share one parser, and upsampling has the tighter limit: 4 passes the
            // range check but is refused for --dlib-upsample. The assignment at the end picks its
            // target field by the key.
            int n = 0;
            if (!parseCountInRange(value, 0, 1000000, n) || (key == "--dlib-upsample" && n > 3)) {
                std::cerr << "lindquaver-evaluate: " << key << " takes a small count, not " << value
                          << "\n";
                return 2;
            }
            (key == "--max-frames" ? a.maxFrames : a.upsample) = n;
        } else {
            // Set by readRefinementValue, and used to tell a recognised option with a bad value
            // from an option nobody knows.
            bool known = false;
            if (!readRefinementValue(key, value, a.policy, known)) {
                std::cerr << "lindquaver-evaluate: " << (known ? "bad value for " : "unknown option ") << key
                          << "\n" << kVideoUsage;
                return 2;
            }
        }
    }
    if (a.videos.empty()) {
        std::cerr << "lindquaver-evaluate: --video or --videos is required\n";
        return 2;
    }
    return 0;
}

double eyeDistance(const cv::Mat& shape)
{
    // A shape stores all x values first, then all y values. With 68 points (136 rows) the left
    // corner is at rows 36 and 104, the right one at 45 and 113. The row count is not checked
    // here, so callers must pass a large enough shape.
    const int n = shape.rows / 2;
    const double dx = shape.at<double>(kLeftEyeCorner) - shape.at<double>(kRightEyeCorner);
    const double dy = shape.at<double>(n + kLeftEyeCorner) - shape.at<double>(n + kRightEyeCorner);
    return std::sqrt(dx * dx + dy * dy);
}

double meanPointDistance(const cv::Mat& a, const cv::Mat& b)
{
    // Both shapes must have the same layout and point count, since n comes from a alone. The
    // divisor of at least 1 makes an empty a give 0 instead of a division by zero.
    const int n = a.rows / 2;
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += std::hypot(a.at<double>(i) - b.at<double>(i), a.at<double>(n + i) - b.at<double>(n + i));
    return sum / std::max(n, 1);
}

// Motion figures are small fractions of the eye distance: shown in percent.
std::string percent(double value, bool valid = true) { return valid ? fixedDecimals(100.0 * value, 2) + "%" : "–"; }

} // namespace

bool isVideoMode(int argc, char** argv)
{
    return hasArgument(argc, argv, "--video") || hasArgument(argc, argv, "--videos");
}

std::vector<double> frameMotion(const ShapeTrack& shapes)
{
    // -1 stands for no value, because 0 is a real result: a face that did not move. Frame 0 has no
    // predecessor and keeps the -1.
    std::vector<double> motion(shapes.size(), -1.0);
    for (size_t t = 1; t < shapes.size(); ++t) {
        if (shapes[t].empty() || shapes[t - 1].empty() || shapes[t].rows < 2 * (kRightEyeCorner + 1))
            continue;
        // Dividing by the eye distance makes faces of different sizes comparable: a mean move of 1
        // pixel with the corners 100 pixels apart gives 0.01, shown as 1.00%. If the corners
        // coincide the frame keeps its -1.
        const double eyes = eyeDistance(shapes[t]);
        if (eyes > 0.0)
            motion[t] = meanPointDistance(shapes[t], shapes[t - 1]) / eyes;
    }
    return motion;
}

std::vector<double> pictureChanges(const std::vector<cv::Mat>& frames)
{
    // Each value is the summed absolute difference over the pixel count: a 640x480 grey frame has
    // 307200 pixels, so a sum of 614400 gives 2 grey levels. Neighbouring frames must agree in
    // size and type, which cv::norm requires.
    std::vector<double> change(frames.size(), 0.0);
    for (size_t t = 1; t < frames.size(); ++t)
        change[t] = cv::norm(frames[t], frames[t - 1], cv::NORM_L1) /
                    std::max<double>(1.0, static_cast<double>(frames[t].total()));
    return change;
}

Steadiness steadiness(const std::vector<double>& motion, const std::vector<double>& pictureChange,
                      const std::vector<bool>& use)
{
    Steadiness s;
    std::vector<size_t> frames;
    // Stops at the shortest of the three inputs and drops negative motion even where use is set,
    // so the missing-value marker cannot enter a mean.
    for (size_t t = 0; t < motion.size() && t < use.size() && t < pictureChange.size(); ++t)
        if (use[t] && motion[t] >= 0.0)
            frames.push_back(t);
    if (frames.empty())
        return s;
    // Stays 0 on the early return above, and callers test it before they show whole or calm.
    s.frames = static_cast<int>(frames.size());
    for (const size_t t : frames)
        s.whole += motion[t] / s.frames;
    // Calmest tenth: fewest changed grey levels; the earlier frame first on ties.
    std::stable_sort(frames.begin(), frames.end(),
                     [&](size_t a, size_t b) { return pictureChange[a] < pictureChange[b]; });
    // Integer division rounds down: 57 frames give 5 calm ones, and 7 would give 0, which is
    // raised to 1 so that the mean below has something to average.
    s.calmFrames = std::max(1, static_cast<int>(frames.size()) / 10);
    for (int k = 0; k < s.calmFrames; ++k)
        s.calm += motion[frames[static_cast<size_t>(k)]] / s.calmFrames;
    return s;
}

bool insidePicture(const cv::Mat& shape, const cv::Size& picture)
{
    const int n = shape.rows / 2;
    if (n == 0)
        return false;
    for (int i = 0; i < n; ++i) {
        const double x = shape.at<double>(i), y = shape.at<double>(n + i);
        // Written as a negated "all inside" test so that a NaN coordinate, for which every
        // comparison is false, counts as outside. The far edges are excluded: in a picture 640
        // wide, 639.9 is inside and 640 is not.
        if (!(x >= 0.0 && y >= 0.0 && x < picture.width && y < picture.height))
            return false;
    }
    return true;
}

double shapeDistance(const cv::Mat& shape, const cv::Mat& reference)
{
    // The scale comes from reference alone, so swapping the arguments can change the result.
    const double eyes = eyeDistance(reference);
    return eyes > 0.0 ? meanPointDistance(shape, reference) / eyes : 0.0;
}

int runVideoEvaluation(int argc, char** argv)
{
    VideoArguments args;
    // A result of 1 means that help was printed and becomes exit code 0; bad arguments become 2.
    const int parsed = parseVideoArguments(argc, argv, args);
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;
    cv::setNumThreads(1);

    TrackingSettings settings = args.policy;
    // Set after the copy, so --check alone decides it, whatever the parsed policy holds.
    settings.checkFailure = args.check;
    FrameTracker tracker(settings);
    try {
        tracker.load(args.model);
    } catch (const ModelError&) {
        std::cerr << "lindquaver-evaluate: cannot load the tracker model " << args.model << "\n";
        return 3;
    }
    DlibPeer dlib;
    bool haveDlib = false;
    if (args.useDlib) {
        std::string error;
        // The model is loaded only if dlib is built in. A failure is reported but does not end the
        // run: haveDlib stays false and the dlib columns are left out.
        haveDlib = DlibPeer::available() && dlib.load(args.dlibModel, error);
        if (!haveDlib)
            std::cerr << "lindquaver-evaluate: "
                      << (DlibPeer::available() ? error : std::string("built without dlib"))
                      << "; our tracker only\n";
    }

    // The table is gathered in memory and written after the last video, so a run that stops at an
    // unreadable video writes no report.
    std::ostringstream table;
    table << "| video | frames | tracked | re-detections | motion, all frames | motion, calmest tenth |";
    if (haveDlib)
        table << " dlib: face found | dlib motion, all frames | dlib motion, calmest tenth | "
                 "ours vs dlib | whole face in view (dlib) | tracked of those |";
    // Six columns, or twelve with dlib; header, separator and both kinds of row must be changed
    // together.
    table << "\n|---|---|---|---|---|---|" << (haveDlib ? "---|---|---|---|---|---|" : "") << "\n";

    // These counts pool frames, while the sums below add one mean per video. Videos of 100 frames
    // with 100 tracked and 300 with 150 tracked give 250 / 400 = 62.5%, not the 75% mean of the
    // two shares.
    int allFrames = 0, allTracked = 0, allRedetections = 0, allDlibFound = 0, allInView = 0, allTrackedInView = 0;
    double sumWhole = 0, sumCalm = 0, sumDlibWhole = 0, sumDlibCalm = 0, sumDistance = 0;
    int steadyVideos = 0, distanceVideos = 0;
    for (const std::string& path : args.videos) {
        const std::vector<cv::Mat> frames = loadPaddedVideo(path, args.maxFrames);
        if (frames.empty()) {
            std::cerr << "lindquaver-evaluate: cannot read frames of " << path << "\n";
            return 4;
        }

        ShapeTrack ours(frames.size()), theirs(frames.size());
        // Frames where dlib's landmarks all lie inside the picture: the whole
        // face is in view. Our tracker ends a frame whose shape reaches the
        // border, so a face cut by the picture's edge cannot count as tracked.
        int tracked = 0, detections = 0, dlibFound = 0, inView = 0, trackedInView = 0;
        // One tracker serves all videos, so it is restarted before the first frame of each.
        tracker.restart();
        for (size_t t = 0; t < frames.size(); ++t) {
            const FrameResult outcome = tracker.track(frames[t]);
            detections += outcome.startedFromDetection ? 1 : 0;
            if (outcome.tracked) {
                ++tracked;
                // Cloned because copies of a cv::Mat share their data, and the entry has to
                // outlast the tracker's next frame.
                ours[t] = tracker.shape().clone();
            }
            if (haveDlib) {
                // Run whether or not our tracker followed the frame, so that the in-view count
                // does not depend on our result.
                theirs[t] = dlib.largestFaceShape(frames[t], args.upsample);
                if (!theirs[t].empty()) {
                    ++dlibFound;
                    if (insidePicture(theirs[t], frames[t].size())) {
                        ++inView;
                        trackedInView += outcome.tracked ? 1 : 0;
                    }
                }
            }
        }
        // Detections after the first, which every run makes.
        const int redetections = std::max(0, detections - 1);

        const std::vector<double> change = pictureChanges(frames);
        const std::vector<double> ourMotion = frameMotion(ours);
        const std::vector<double> dlibMotion = frameMotion(theirs);
        // Both trackers are judged on the same frames: those where each has
        // this frame and the previous one.
        std::vector<bool> use(frames.size(), false);
        // Without dlib our own motion decides alone; otherwise its column of -1 values would rule
        // out every frame.
        for (size_t t = 0; t < frames.size(); ++t)
            use[t] = ourMotion[t] >= 0.0 && (!haveDlib || dlibMotion[t] >= 0.0);
        const Steadiness mine = steadiness(ourMotion, change, use);
        // With dlib both summaries cover the same frames and the same calmest tenth. Without it
        // dlibMotion is all negative, so peer.frames is 0.
        const Steadiness peer = steadiness(dlibMotion, change, use);
        double distance = 0.0;
        int compared = 0;
        // This comparison needs no previous frame, so it covers more frames than the steadiness
        // can, including the first one.
        for (size_t t = 0; t < frames.size(); ++t)
            if (!ours[t].empty() && !theirs[t].empty() && ours[t].rows == theirs[t].rows) {
                distance += shapeDistance(ours[t], theirs[t]);
                ++compared;
            }
        if (compared > 0)
            distance /= compared;

        const std::string name = baseName(path);
        table << "| " << name << " | " << frames.size() << " | "
              << fixedDecimals(100.0 * tracked / frames.size(), 1) << "% | " << redetections << " | "
              << percent(mine.whole, mine.frames > 0) << " | " << percent(mine.calm, mine.frames > 0)
              << " |";
        if (haveDlib)
            table << " " << fixedDecimals(100.0 * dlibFound / frames.size(), 1) << "% | "
                  << percent(peer.whole, peer.frames > 0) << " | " << percent(peer.calm, peer.frames > 0)
                  << " | " << percent(distance, compared > 0) << " | " << inView << " | "
                  << (inView > 0 ? fixedDecimals(100.0 * trackedInView / inView, 1) + "%" : "–") << " |";
        table << "\n";
        std::cerr << name << ": " << tracked << " of " << frames.size() << " frames tracked\n";

        allFrames += static_cast<int>(frames.size());
        allTracked += tracked;
        allRedetections += redetections;
        allDlibFound += dlibFound;
        allInView += inView;
        allTrackedInView += trackedInView;
        // A video without a usable motion value is left out of the mean instead of counting as
        // perfectly steady. With dlib, mine.frames equals peer.frames, so one test covers all four
        // sums.
        if (mine.frames > 0) {
            ++steadyVideos;
            sumWhole += mine.whole;
            sumCalm += mine.calm;
            sumDlibWhole += peer.whole;
            sumDlibCalm += peer.calm;
        }
        if (compared > 0) {
            ++distanceVideos;
            sumDistance += distance;
        }
    }
    // Keeps the divisions below defined when no video had a motion value; percent then shows a
    // dash.
    const int v = std::max(steadyVideos, 1);
    table << "| **all (steadiness: mean over videos)** | " << allFrames << " | "
          << fixedDecimals(100.0 * allTracked / std::max(allFrames, 1), 1) << "% | " << allRedetections
          << " | " << percent(sumWhole / v, steadyVideos > 0) << " | " << percent(sumCalm / v, steadyVideos > 0) << " |";
    if (haveDlib)
        table << " " << fixedDecimals(100.0 * allDlibFound / std::max(allFrames, 1), 1) << "% | "
              << percent(sumDlibWhole / v, steadyVideos > 0) << " | " << percent(sumDlibCalm / v, steadyVideos > 0)
              << " | " << percent(sumDistance / std::max(distanceVideos, 1), distanceVideos > 0) << " | "
              << allInView << " | "
              << (allInView > 0 ? fixedDecimals(100.0 * allTrackedInView / allInView, 1) + "%" : "–") << " |";
    table << "\n";

    return writeReport(table.str(), args.out) ? 0 : 5;
}
