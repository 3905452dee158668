// The detector's part in the frame policy with the shipped model: a wrong
// lock (a mesh that slid onto the nose and mouth, or onto the background)
// is ended by a confirmation and the track starts again from the detector's
// face within a second of frames, on the calling thread and with the
// detection worker, its refinement started afresh (the frame publishes what
// a fresh start from that face publishes); a right track is confirmed and
// left alone; a face that comes into view while the worker searches is
// tracked from its answer; on the caller's thread, the first search after a
// loss, a request or a start runs every stage, a face that comes into view
// after a face-free stretch is tracked within three frames, and the same
// frames give the same results; and
// brovik reports no tracked frame on a face-free clip with --check.

#include "FaceData.h"
#include "track/FrameTracker.h"
#include "LoopFakes.h"
#include "refine/RefinementEnsemble.h"
#include "refine/ShapeRefiner.h"
#include "VideoFrames.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char* const kModel = LQ_SOURCE_DIR "/lib/face2.tracker.data";
// A second of a 30 frames/s camera: the longest a wrong lock may last.
const int kSecondOfFrames = 30;

struct WebcamFace {
    cv::Mat frame; // a validation photo padded into 640 x 480
    cv::Mat shape; // its annotation, moved along
};

bool loadWebcamFace(WebcamFace& face, size_t index = 4)
{
    const std::vector<AnnotatedFace> faces =
        loadFaceFolder(std::string(LQ_DATA_DIR) + "/faces/helen-train", false);
    if (faces.size() <= index)
        return false;
    const cv::Mat photo = cv::imread(faces[index].name, cv::IMREAD_GRAYSCALE);
    if (photo.empty())
        return false;
    face.frame = padInto(photo);
    face.shape = faces[index].shape.clone();
    const int n = face.shape.rows / 2;
    face.shape.rowRange(0, n) += (face.frame.cols - photo.cols) / 2;
    face.shape.rowRange(n, 2 * n) += (face.frame.rows - photo.rows) / 2;
    return true;
}

// Width of an annotated face (its landmarks' extent in x).
double faceWidth(const cv::Mat& shape)
{
    double minX, maxX;
    cv::minMaxLoc(shape.rowRange(0, shape.rows / 2), &minX, &maxX);
    return maxX - minX;
}

bool sameValues(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// The model's initial shape laid on the annotation, scaled about its centre and moved.
cv::Mat movedStart(const FrameTracker& tracker, const cv::Mat& annotated, double scale, double dx, double dy)
{
    cv::Mat start = tracker.tracker().starts.initialShape.clone();
    transformShape(start, estimateSimilarity(start, annotated));
    const int n = start.rows / 2;
    const double cx = cv::mean(start.rowRange(0, n))[0], cy = cv::mean(start.rowRange(n, 2 * n))[0];
    start.rowRange(0, n) = (start.rowRange(0, n) - cx) * scale + cx + dx;
    start.rowRange(n, 2 * n) = (start.rowRange(n, 2 * n) - cy) * scale + cy + dy;
    return start;
}

struct WrongLockCase {
    const char* name;
    double scale, dx, dy; // of the start, in face sizes for the shift
};

// Frames of the same picture after a wrong start: the frame that starts
// again (-1 when none does within `limit` frames) and the error after it.
int framesToRestart(FrameTracker& tracker, const WebcamFace& face, int limit, double& errorAfter, bool wait)
{
    errorAfter = 1.0;
    for (int frame = 1; frame <= limit; ++frame) {
        const FrameResult result = tracker.track(face.frame);
        if (wait)
            tracker.waitForDetection(); // the worker's answer is in for the next frame
        if (result.restarted) {
            errorAfter = normalisedMeanError(tracker.shape(), face.shape);
            return frame;
        }
        EXPECT_TRUE(result.tracked) << "frame " << frame << ": the wrong lock goes on until it is found out";
    }
    return -1;
}

void expectWrongLocksEnd(bool asynchronous)
{
    WebcamFace face;
    if (!loadWebcamFace(face))
        GTEST_SKIP() << "no annotated photos in " << LQ_DATA_DIR;
    const double faceSize = faceWidth(face.shape);
    const WrongLockCase cases[] = {
        {"half size on the nose and mouth", 0.5, 0.0, 0.15},
        {"on the background beside the face", 0.7, -0.9, 0.0},
    };
    for (const WrongLockCase& c : cases) {
        SCOPED_TRACE(c.name);
        TrackingSettings settings;
        settings.asynchronousDetection = asynchronous;
        FrameTracker tracker(kModel, settings);
        ASSERT_TRUE(tracker.tracker().usesHogDetector());
        const cv::Mat start = movedStart(tracker, face.shape, c.scale, c.dx * faceSize, c.dy * faceSize);
        const FrameResult first = tracker.trackFrom(face.frame, start);
        ASSERT_TRUE(first.tracked) << "a wrong lock that says tracked";
        EXPECT_GT(normalisedMeanError(tracker.shape(), face.shape), 0.15) << "the fit stays on the wrong place";
        double errorAfter = 1.0;
        // The worker answers a frame after it was asked.
        const int limit = kSecondOfFrames + (asynchronous ? 1 : 0);
        const int restart = framesToRestart(tracker, face, limit, errorAfter, asynchronous);
        ASSERT_GT(restart, 0) << "the wrong lock lasts beyond " << limit << " frames";
        EXPECT_LT(errorAfter, 0.10) << "started again from the detector's face";
        // And it stays there.
        for (int frame = 0; frame < 5; ++frame)
            EXPECT_TRUE(tracker.track(face.frame).tracked);
        EXPECT_LT(normalisedMeanError(tracker.shape(), face.shape), 0.10);
    }
}

} // namespace

TEST(DetectionPolicy, WrongLockEndsWithinASecondOnTheCallersThread) { expectWrongLocksEnd(false); }

TEST(DetectionPolicy, WrongLockEndsWithinASecondWithTheDetectionWorker) { expectWrongLocksEnd(true); }

TEST(DetectionPolicy, RestartAfterAConfirmationRefinesAfresh)
{
    // The frame that starts again publishes the refinement of its own fit,
    // neither blended with the ended track's refinement nor held towards its
    // landmarks: what a fresh start from the detector's face publishes.
    WebcamFace face;
    if (!loadWebcamFace(face))
        GTEST_SKIP() << "no annotated photos in " << LQ_DATA_DIR;
    for (const bool asynchronous : {false, true}) {
        SCOPED_TRACE(asynchronous ? "with the detection worker" : "on the caller's thread");
        TrackingSettings settings;
        settings.asynchronousDetection = asynchronous;
        ASSERT_LT(settings.refinementBlend, 1.0) << "the blend and the steadiness are on by default";
        ASSERT_GT(settings.steadiness, 0.0);
        FrameTracker tracker(kModel, settings);
        if (tracker.tracker().refiner.empty())
            GTEST_SKIP() << "the shipped model has no refiner";
        // A wrong lock on the nose and mouth: its points near the face's
        // nose move little when the track starts again, which the steadiness
        // would hold back.
        const cv::Mat start = movedStart(tracker, face.shape, 0.5, 0.0, 0.15 * faceWidth(face.shape));
        ASSERT_TRUE(tracker.trackFrom(face.frame, start).tracked);
        FrameResult result;
        for (int frame = 1; frame <= kSecondOfFrames + 1 && !result.restarted; ++frame) {
            result = tracker.track(face.frame);
            if (asynchronous)
                tracker.waitForDetection();
        }
        ASSERT_TRUE(result.restarted && result.tracked) << "the wrong lock is found out and ended";
        cv::Mat afresh = tracker.fittedShape().clone();
        ShapeRefiner refiner = tracker.tracker().refiner;
        RefinementEnsemble ensemble;
        ensemble.refine(refiner, tracker.tracker().greyFrame, afresh, settings.ensemble,
                        mirrorPermutation(tracker.tracker().fitter.shapeModel.mean));
        EXPECT_LT(cv::norm(tracker.shape(), afresh, cv::NORM_INF), 1e-9);

        // A tracker that has followed nothing, started from the same face.
        FrameTracker fresh(kModel, settings);
        FrameResult first = fresh.track(face.frame);
        if (asynchronous) {
            fresh.waitForDetection();
            first = fresh.track(face.frame);
        }
        ASSERT_TRUE(first.tracked && first.startedFromDetection);
        ASSERT_EQ(first.face, result.face) << "the detector's face of the restart";
        EXPECT_TRUE(sameValues(fresh.fittedShape(), tracker.fittedShape()));
        EXPECT_TRUE(sameValues(fresh.shape(), tracker.shape()));
    }
}

TEST(DetectionPolicy, RightTrackIsConfirmedAndLeftAlone)
{
    WebcamFace face;
    if (!loadWebcamFace(face))
        GTEST_SKIP() << "no annotated photos in " << LQ_DATA_DIR;
    FrameTracker tracker(kModel);
    const FrameResult first = tracker.track(face.frame);
    ASSERT_TRUE(first.tracked && first.startedFromDetection);
    int confirmations = 0;
    for (int frame = 1; frame <= 3 * kSecondOfFrames; ++frame) {
        const FrameResult result = tracker.track(face.frame);
        ASSERT_TRUE(result.tracked);
        EXPECT_FALSE(result.restarted) << "frame " << frame;
        EXPECT_FALSE(result.startedFromDetection) << "frame " << frame;
        EXPECT_EQ(result.confirmed, frame % kSecondOfFrames == 0) << "frame " << frame;
        confirmations += result.confirmed ? 1 : 0;
    }
    EXPECT_EQ(confirmations, 3);
    EXPECT_LT(normalisedMeanError(tracker.shape(), face.shape), 0.10);

    // The cascade's path knows no confirmation.
    TrackingSettings cascade;
    cascade.detector = DetectorChoice::Cascade;
    FrameTracker old(kModel, cascade);
    for (int frame = 0; frame <= kSecondOfFrames; ++frame)
        EXPECT_FALSE(old.track(face.frame).confirmed);
}

TEST(DetectionPolicy, FaceComingIntoViewIsTrackedFromTheWorkersAnswer)
{
    WebcamFace face;
    if (!loadWebcamFace(face))
        GTEST_SKIP() << "no annotated photos in " << LQ_DATA_DIR;
    TrackingSettings settings;
    settings.asynchronousDetection = true;
    FrameTracker tracker(kModel, settings);
    const cv::Mat empty(face.frame.size(), CV_8U, cv::Scalar(60));
    for (int frame = 0; frame < 4; ++frame) {
        const FrameResult result = tracker.track(empty);
        EXPECT_FALSE(result.tracked);
        EXPECT_FALSE(result.startedFromDetection) << "no detection on the caller's thread";
        tracker.waitForDetection();
    }
    // The face's first frame goes to the worker; the frame after its answer
    // starts from the face.
    EXPECT_FALSE(tracker.track(face.frame).tracked);
    tracker.waitForDetection();
    const FrameResult found = tracker.track(face.frame);
    EXPECT_TRUE(found.tracked);
    EXPECT_TRUE(found.startedFromDetection);
    EXPECT_LT(normalisedMeanError(tracker.shape(), face.shape), 0.10);
}

namespace {

// What a sequence of frames gave, frame by frame.
struct Played {
    std::vector<bool> tracked;
    std::vector<cv::Mat> shapes;
};

// `before` face-free frames, then the face for `after` frames, on the
// caller's thread with the failure check (without it, the fit holds on to
// an empty frame after a face); the face first for `seenFirst` frames where
// it is positive (so that the search knows where it was last).
Played playEntry(const WebcamFace& face, int seenFirst, int before, int after)
{
    TrackingSettings settings;
    settings.checkFailure = true;
    FrameTracker tracker(kModel, settings);
    const cv::Mat empty(face.frame.size(), CV_8U, cv::Scalar(60));
    Played played;
    const auto play = [&](const cv::Mat& frame) {
        played.tracked.push_back(tracker.track(frame).tracked);
        played.shapes.push_back(tracker.shape().clone());
    };
    for (int k = 0; k < seenFirst; ++k)
        play(face.frame);
    for (int k = 0; k < before; ++k)
        play(empty);
    for (int k = 0; k < after; ++k)
        play(face.frame);
    return played;
}

} // namespace

TEST(DetectionPolicy, FaceComingIntoViewAfterAFaceFreeStretchIsTrackedWithinThreeFrames)
{
    WebcamFace face;
    if (!loadWebcamFace(face))
        GTEST_SKIP() << "no annotated photos in " << LQ_DATA_DIR;
    // Stretches of every phase of the search's schedule (the whole scan
    // every third frame, the other stages in turn), short and long ones,
    // from the start of a run and after the face had left.
    for (const int seenFirst : {0, 3}) {
        for (const int before : {10, 11, 12, 40, 41, 42}) {
            SCOPED_TRACE(testing::Message() << seenFirst << " frames with the face, then " << before << " without");
            const Played played = playEntry(face, seenFirst, before, 3);
            for (int k = 0; k < seenFirst; ++k)
                EXPECT_TRUE(played.tracked[static_cast<size_t>(k)]);
            for (int k = seenFirst; k < seenFirst + before; ++k)
                EXPECT_FALSE(played.tracked[static_cast<size_t>(k)]);
            EXPECT_TRUE(played.tracked.back()) << "tracked by the face's third frame in view";
        }
    }
}

TEST(DetectionPolicy, SameFramesGiveTheSameResultsOnTheCallersThread)
{
    WebcamFace face;
    if (!loadWebcamFace(face))
        GTEST_SKIP() << "no annotated photos in " << LQ_DATA_DIR;
    const Played once = playEntry(face, 3, 25, 3), again = playEntry(face, 3, 25, 3);
    ASSERT_EQ(once.tracked, again.tracked);
    for (size_t k = 0; k < once.shapes.size(); ++k)
        EXPECT_EQ(cv::norm(once.shapes[k], again.shapes[k], cv::NORM_INF), 0.0) << "frame " << k;
}

TEST(DetectionPolicy, FirstSearchAfterALossARequestOrAStartRunsEveryStage)
{
    WebcamFace face;
    if (!loadWebcamFace(face))
        GTEST_SKIP() << "no annotated photos in " << LQ_DATA_DIR;
    TrackingSettings settings;
    settings.checkFailure = true; // the face's loss is seen in the first frame without it
    FrameTracker tracker(kModel, settings);
    const FaceSearch& search = tracker.tracker().faceSearch;
    const cv::Mat empty(face.frame.size(), CV_8U, cv::Scalar(60));
    // Every stage of a frame-by-frame search for each frame of a face-free stretch.
    const auto searchesOfStretch = [&](int frames) {
        std::vector<bool> everyStage;
        for (int k = 0; k < frames; ++k) {
            const FrameResult result = tracker.track(empty);
            EXPECT_FALSE(result.tracked);
            EXPECT_TRUE(result.startedFromDetection);
            everyStage.push_back(search.lastStages() == search.stages());
        }
        return everyStage;
    };
    const std::vector<bool> firstOnly{true, false, false, false};

    EXPECT_EQ(searchesOfStretch(4), firstOnly) << "the first frame of a run";
    tracker.requestDetection();
    EXPECT_EQ(searchesOfStretch(4), firstOnly) << "a request while lost";
    int untilTracked = 1;
    while (!tracker.track(face.frame).tracked)
        ASSERT_LE(++untilTracked, 3) << "the whole scan comes within three frames";
    ASSERT_TRUE(tracker.track(face.frame).tracked);
    const FrameResult loss = tracker.track(empty);
    EXPECT_FALSE(loss.tracked || loss.startedFromDetection) << "the face is lost in a continued frame";
    EXPECT_EQ(searchesOfStretch(4), firstOnly) << "the face was lost";
    EXPECT_EQ(search.stages().front(), FaceSearch::Stage::NearLastFace) << "where it was last seen first";
    tracker.restart();
    EXPECT_EQ(searchesOfStretch(4), firstOnly) << "a restart";
}

TEST(DetectionPolicy, BrovikTracksNothingOnAFaceFreeClipWithCheck)
{
    // Parked cars in a street, from dlib's examples (a dependency of
    // libdlib-dev), panned and zoomed over into a 640 x 480 clip.
    const std::string source = "/usr/share/doc/libdlib19.1/examples/mmod_cars_test_image2.jpg";
    const cv::Mat street = cv::imread(source, cv::IMREAD_COLOR);
    if (street.empty())
        GTEST_SKIP() << "no " << source;
    const std::string folder = scratchDirectory("face-free-clip");
    const cv::Rect area = cv::Rect(0, 0, 690, 614) & cv::Rect(0, 0, street.cols, street.rows);
    const int frames = 40;
    for (int k = 0; k < frames; ++k) {
        const double zoom = 1.0 - 0.3 * k / frames;
        const cv::Size size(static_cast<int>(area.width * zoom), static_cast<int>(area.height * zoom));
        const cv::Rect view(area.x + (area.width - size.width) * k / frames, area.y + (area.height - size.height) / 2,
                            size.width, size.height);
        cv::Mat frame;
        cv::resize(street(view), frame, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
        char name[32];
        std::snprintf(name, sizeof name, "/%04d.png", k);
        ASSERT_TRUE(cv::imwrite(folder + name, frame));
    }
    const std::string csv = folder + "/landmarks.csv";
    const std::string command = std::string("'") + LQ_BROVIK + "' --video '" + folder + "/%04d.png' --nodisplay --check " +
                                "--landmarks '" + csv + "' -m '" + kModel + "' -c '" LQ_SOURCE_DIR "/lib/face.con.data' " +
                                "-t '" LQ_SOURCE_DIR "/lib/face.tri.data' > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(csv);
    std::string line;
    ASSERT_TRUE(static_cast<bool>(std::getline(in, line))) << "header";
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        EXPECT_NE(line.find(",lost"), std::string::npos) << line.substr(0, 40);
    }
    EXPECT_EQ(lines, frames);
}
