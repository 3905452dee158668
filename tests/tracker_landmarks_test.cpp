// The shipped model's landmarks on the first frames of a shared video,
// recorded with code known to be right: work on the per-frame code (for
// speed, or its structure) must leave them bit for bit as they are.
// tests/data/tracker_landmarks_face-d3.txt holds the recording of the model
// without its refiner, and a checksum of that model (the test skips when the
// shipped model differs); with the refiner, a run that goes on from its fits
// fits as recorded. When the model changes, record
// again with code known to be right, before the next speed change, from its
// source directory:
//
//     LQ_RECORD_LANDMARKS=1 build/tests/tracker_landmarks_test
//
// LQ_VIDEO (a file name in LQ_DATA_DIR/video), LQ_FRAMES and LQ_RECORDING
// (a file) record or compare other stretches the same way.
//
// The tracker reacts to the last bits of its patch scores (a template cut
// on the reduced grid, a relocation or a view chosen one way or the other),
// so results stay equal only as long as every score is bit for bit the same;
// the faster correlation gives OpenCV's scores but for about one in 40000
// binary-pattern scores off by one unit in the last place, after which a
// long run can take a different, equally valid path.

#include "track/FrameTracker.h"
#include "IO.h"
#include "VideoFrames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string setting(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

const std::string kRecording =
    setting("LQ_RECORDING", LQ_SOURCE_DIR "/tests/data/tracker_landmarks_face-d3.txt");
const char* const kModel = LQ_SOURCE_DIR "/lib/face2.tracker.data";
const std::string kVideo = LQ_DATA_DIR "/video/" + setting("LQ_VIDEO", "face-d3.mp4");
const int kFrames = std::atoi(setting("LQ_FRAMES", "40").c_str());
// Pixels. The faster paths compute the same quantities with another rounding.
const double kTolerance = 1e-3;

std::string textChecksum(const std::string& text)
{
    std::uint64_t hash = 1469598103934665603ull; // FNV-1a
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char digits[32];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return digits;
}

// The shipped model's text, and the same without its refiner section.
std::string modelText(bool withRefiner)
{
    LandmarkTracker model(kModel);
    if (!withRefiner)
        model.setRefiner(ShapeRefiner());
    std::ostringstream out;
    IO::prepareOutput(out);
    model.writeSection(out);
    return out.str();
}

void loadText(FrameTracker& tracker, const std::string& text)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    tracker.tracker().readSection(in);
    tracker.restart();
}

struct RecordedFrame {
    int status = -1;
    std::vector<double> shape;  // published
    std::vector<double> fitted; // before refinement
};

std::vector<double> values(const cv::Mat& shape)
{
    return std::vector<double>(shape.ptr<double>(), shape.ptr<double>() + shape.rows);
}

// The run loop's frame policy with its default settings (no check).
std::vector<RecordedFrame> trackVideo(FrameTracker& tracker, const std::vector<cv::Mat>& frames)
{
    std::vector<RecordedFrame> results;
    for (const cv::Mat& frame : frames) {
        RecordedFrame r;
        r.status = tracker.track(frame).tracked ? 0 : -1;
        r.shape = values(tracker.shape());
        r.fitted = values(tracker.fittedShape());
        results.push_back(r);
    }
    return results;
}

double worstDifference(const std::vector<double>& a, const std::vector<double>& b)
{
    double worst = a.size() == b.size() ? 0.0 : HUGE_VAL;
    for (size_t k = 0; k < a.size() && k < b.size(); ++k)
        worst = std::max(worst, std::abs(a[k] - b[k]));
    return worst;
}

bool readRecording(std::string& checksum, std::vector<RecordedFrame>& results)
{
    std::ifstream file(kRecording);
    std::string line;
    if (!std::getline(file, line))
        return false;
    std::istringstream header(line);
    std::string word;
    int frames = 0, values = 0;
    header >> word >> checksum >> frames >> values;
    if (word != "model" || frames <= 0 || values <= 0)
        return false;
    for (int f = 0; f < frames; ++f) {
        RecordedFrame r;
        r.shape.resize(static_cast<size_t>(values));
        file >> r.status;
        for (double& v : r.shape)
            file >> v;
        results.push_back(r);
    }
    return static_cast<bool>(file);
}

} // namespace

TEST(TrackerLandmarks, FirstFramesOfAVideoMatchTheRecording)
{
    std::ifstream probe(kVideo);
    if (!probe)
        GTEST_SKIP() << "shared video " << kVideo << " not found (LQ_DATA_DIR)";
    if (!std::ifstream(kModel))
        GTEST_SKIP() << "no shipped model at " << kModel;
    const std::vector<cv::Mat> frames = loadPaddedVideo(kVideo, kFrames);
    ASSERT_EQ(static_cast<int>(frames.size()), kFrames);
    cv::setNumThreads(1);
    // The model without its refiner must track exactly as recorded. Recorded
    // from the cascade's detections, which the HOG detector's optional
    // section does not change; the HOG search has tests of its own.
    TrackingSettings settings;
    settings.detector = DetectorChoice::Cascade;
    const std::string core = modelText(false);
    FrameTracker tracker(settings);
    loadText(tracker, core);
    const std::vector<RecordedFrame> results = trackVideo(tracker, frames);
    const std::string checksum = textChecksum(core);

    if (std::getenv("LQ_RECORD_LANDMARKS")) {
        std::ofstream file(kRecording);
        file << "model " << checksum << ' ' << results.size() << ' ' << results[0].shape.size() << '\n';
        char text[40];
        for (const RecordedFrame& r : results) {
            file << r.status;
            for (const double v : r.shape) {
                std::snprintf(text, sizeof text, " %.9g", v);
                file << text;
            }
            file << '\n';
        }
        ASSERT_TRUE(static_cast<bool>(file)) << "cannot write " << kRecording;
        GTEST_SKIP() << "recorded " << kRecording;
    }

    std::string recordedChecksum;
    std::vector<RecordedFrame> expected;
    ASSERT_TRUE(readRecording(recordedChecksum, expected)) << "cannot read " << kRecording;
    if (recordedChecksum != checksum)
        GTEST_SKIP() << "the shipped model changed since " << kRecording
                     << " was recorded; record again with LQ_RECORD_LANDMARKS=1";
    ASSERT_EQ(results.size(), expected.size());
    int tracked = 0;
    for (size_t f = 0; f < results.size(); ++f) {
        ASSERT_EQ(results[f].status, expected[f].status) << "frame " << f;
        EXPECT_LE(worstDifference(results[f].shape, expected[f].shape), kTolerance) << "frame " << f;
        EXPECT_EQ(results[f].fitted, results[f].shape) << "nothing refines: the fit is published";
        tracked += results[f].status == 0 ? 1 : 0;
    }
    // A recording of a lost face would prove little.
    EXPECT_GT(tracked, kFrames / 2);

    // With the refiner, going on from the fit: the fits stay the recording and
    // the published shape is the refined one, near the fit.
    const std::string whole = modelText(true);
    if (whole == core)
        return;
    TrackingSettings fromFit = settings;
    fromFit.continueFromRefined = false;
    FrameTracker refining(fromFit);
    loadText(refining, whole);
    const std::vector<RecordedFrame> refined = trackVideo(refining, frames);
    ASSERT_EQ(refined.size(), expected.size());
    int moved = 0;
    for (size_t f = 0; f < refined.size(); ++f) {
        ASSERT_EQ(refined[f].status, expected[f].status) << "frame " << f;
        EXPECT_LE(worstDifference(refined[f].fitted, expected[f].shape), kTolerance) << "frame " << f;
        const int n = static_cast<int>(refined[f].shape.size() / 2);
        const double eyes = std::hypot(expected[f].shape[36] - expected[f].shape[45],
                                       expected[f].shape[n + 36] - expected[f].shape[n + 45]);
        double distance = 0.0;
        for (int i = 0; i < n; ++i)
            distance += std::hypot(refined[f].shape[i] - refined[f].fitted[i],
                                   refined[f].shape[n + i] - refined[f].fitted[n + i]) / n;
        EXPECT_LT(distance, 0.1 * eyes) << "frame " << f;
        moved += distance > 0.0 ? 1 : 0;
    }
    EXPECT_GT(moved, kFrames / 2) << "the refiner moves the published landmarks";
}
