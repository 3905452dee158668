/*
 * Loads clips of numbered pictures with their true shapes and compares several ways of publishing
 * the same fits. Loading keeps a clip only when pictures and shapes are equal in number, so
 * scoring can index both by frame. One session tracks each frame once and every variant receives
 * that fit, so differences between scores come from the variants alone. The first variant also
 * decides which clips count, so the list must not be empty and its order matters.
 */
#include "ClipRefinement.h"

#include "FaceData.h"
#include "LandmarkTracker.h"
#include "Metrics.h"
#include "TrackingSession.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <sstream>

namespace {

// Plain files are listed too; they drop out later, because no gt.txt can be read below them.
std::vector<std::string> subfolders(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each line holds one frame as x y pairs, regrouped into all x and then all y: "1 2 3 4" becomes
// the column 1, 3, 2, 4. A file that cannot be opened gives an empty list.
std::vector<cv::Mat> readTruth(const std::string& path)
{
    std::vector<cv::Mat> shapes;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream values(line);
        std::vector<double> v;
        double x = 0;
        while (values >> x)
            v.push_back(x);
        // Reading stops here instead of skipping the line, since a skipped line would shift all
        // later shapes against their pictures.
        if (v.empty() || v.size() % 2 != 0)
            break;
        const int n = static_cast<int>(v.size() / 2);
        cv::Mat shape(2 * n, 1, CV_64F);
        for (int i = 0; i < n; ++i) {
            shape.at<double>(i) = v[2 * i];
            shape.at<double>(n + i) = v[2 * i + 1];
        }
        shapes.push_back(shape);
    }
    return shapes;
}

double eyeDistance(const cv::Mat& shape)
{
    const int n = shape.rows / 2;
    return std::hypot(shape.at<double>(36) - shape.at<double>(45), shape.at<double>(n + 36) - shape.at<double>(n + 45));
}

} // namespace

std::vector<MotionClipFrames> loadMotionClips(const std::string& folder)
{
    std::vector<MotionClipFrames> clips;
    for (const std::string& name : subfolders(folder)) {
        MotionClipFrames clip;
        clip.name = name;
        clip.truth = readTruth(folder + "/" + name + "/gt.txt");
        for (size_t t = 0; t < clip.truth.size(); ++t) {
            char file[32];
            // Numbering starts at 0 with at least four digits, so frame 7 is /0007.jpg.
            std::snprintf(file, sizeof file, "/%04zu.jpg", t);
            cv::Mat grey = cv::imread(folder + "/" + name + file, cv::IMREAD_GRAYSCALE);
            // Stopping early leaves fewer pictures than shapes, which makes the test below drop
            // the whole clip.
            if (grey.empty())
                break;
            clip.frames.push_back(grey);
        }
        if (!clip.frames.empty() && clip.frames.size() == clip.truth.size())
            clips.push_back(clip);
    }
    return clips;
}

std::vector<ClipScores> scoreClipVariants(LandmarkTracker& tracker, const std::vector<MotionClipFrames>& clips,
                                          const std::vector<ClipVariant>& variants, double followedBelow)
{
    std::vector<ClipScores> scores(variants.size());
    for (ClipScores& s : scores)
        s.regionSums.assign(faceParts68().size(), 0.0);
    TrackingSession session(tracker);
    for (const MotionClipFrames& clip : clips) {
        // Scores of this clip alone, added to the totals only when the fit
        // (the first variant) follows the face on it.
        std::vector<ClipScores> totals = scores;
        // The sums so far now sit in totals, and scores starts from zero for this clip.
        for (ClipScores& s : scores) {
            s = ClipScores();
            s.regionSums.assign(faceParts68().size(), 0.0);
        }
        session.restart();
        std::vector<cv::Mat> previous(variants.size());
        cv::Mat previousTruth;
        for (size_t t = 0; t < clip.frames.size(); ++t) {
            const FrameOutcome outcome = session.step(clip.frames[t]);
            // The copy stays unchanged when the session moves on to the next frame.
            const cv::Mat fitted = outcome.faceFound ? session.shape().clone() : cv::Mat();
            const cv::Mat& truth = clip.truth[t];
            for (size_t v = 0; v < variants.size(); ++v) {
                // A new matrix for each call keeps the one stored in previous from being
                // overwritten, and stays empty if the variant publishes nothing.
                cv::Mat published;
                // Called before the test for a tracked frame, so a variant that keeps state also
                // learns of lost frames.
                variants[v].step(clip.frames[t], fitted, t == 0, published);
                ClipScores& s = scores[v];
                ++s.frames;
                if (!outcome.tracked || published.empty()) {
                    // A lost frame breaks the chain, so no jitter is measured across the gap.
                    previous[v].release();
                    continue;
                }
                ++s.tracked;
                s.errorSum += normalisedMeanError(published, truth);
                const std::vector<double> points = normalisedPointErrors(published, truth);
                for (size_t p = 0; p < faceParts68().size(); ++p) {
                    const FacePart& part = faceParts68()[p];
                    double sum = 0.0;
                    for (int i = part.first; i < part.last; ++i)
                        sum += points[static_cast<size_t>(i)];
                    s.regionSums[p] += sum / (part.last - part.first);
                }
                if (!previous[v].empty()) {
                    const int n = truth.rows / 2;
                    double sum = 0.0;
                    for (int i = 0; i < n; ++i) {
                        // Change of the landmark's error since the last frame. An x error of 2
                        // pixels in both frames adds nothing, while going from 2 to -1 adds 3, so
                        // a constant offset is not jitter.
                        const double ex = (published.at<double>(i) - truth.at<double>(i)) -
                                          (previous[v].at<double>(i) - previousTruth.at<double>(i));
                        const double ey = (published.at<double>(n + i) - truth.at<double>(n + i)) -
                                          (previous[v].at<double>(n + i) - previousTruth.at<double>(n + i));
                        sum += std::hypot(ex, ey);
                    }
                    s.jitterSum += sum / n / eyeDistance(truth);
                    ++s.jitterPairs;
                }
                previous[v] = published;
            }
            // Updated after all variants, since each still needs the truth of the frame before.
            previousTruth = truth;
        }
        // A clip without a tracked frame gets 1.0, which also avoids dividing by zero.
        const double fitError = scores[0].tracked ? scores[0].errorSum / scores[0].tracked : 1.0;
        std::fprintf(stderr, "clip %s: fit %.2f%%, tracked %d of %d\n", clip.name.c_str(), 100 * fitError,
                     scores[0].tracked, scores[0].frames);
        // One decision for all variants keeps their totals on the same clips, even where another
        // variant does better than the first.
        const bool counts = fitError < followedBelow;
        for (size_t v = 0; v < scores.size(); ++v) {
            ClipScores& t = totals[v];
            const ClipScores& s = scores[v];
            if (counts) {
                t.frames += s.frames;
                t.tracked += s.tracked;
                t.errorSum += s.errorSum;
                t.jitterSum += s.jitterSum;
                t.jitterPairs += s.jitterPairs;
                for (size_t p = 0; p < t.regionSums.size(); ++p)
                    t.regionSums[p] += s.regionSums[p];
            }
        }
        scores = totals;
    }
    return scores;
}
