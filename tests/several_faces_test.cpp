// Several faces at once with the shipped model, on pictures of validation
// faces pasted side by side: two moving faces keep their ids; a face that
// leaves the picture and comes back gets a new id while the other keeps its
// own; a detection on a tracked face never starts a second one; two tracked
// shapes that come onto one face are one; with one face the id stays over a
// detection of the same face and a lost face gets a new one; the detection
// worker's path finds and keeps the faces as the caller's thread does.

#include "FaceData.h"
#include "FaceScenes.h"
#include "track/FrameTracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

const char* const kModel = LQ_SOURCE_DIR "/lib/face2.tracker.data";
const cv::Size kPicture(640, 360);
// Validation faces of helen-train that the whole-frame scan finds at this size.
const std::vector<size_t> kFaces = {0, 2};
const double kSide = 140.0;

// The id of the tracked face on each annotated face (-1: none), and the
// count of tracked faces on no face.
struct Coverage {
    std::vector<int> ids;
    int strays = 0;
};

Coverage coverage(const FrameTracker& tracker, const std::vector<cv::Mat>& truth)
{
    Coverage c;
    c.ids.assign(truth.size(), -1);
    for (const FaceInFrame& face : tracker.trackedFaces()) {
        bool onFace = false;
        for (size_t k = 0; k < truth.size(); ++k) {
            if (normalisedMeanError(face.shape, truth[k]) < 0.15) {
                EXPECT_EQ(-1, c.ids[k]) << "two tracked faces on face " << k;
                c.ids[k] = face.id;
                onFace = true;
            }
        }
        c.strays += onFace ? 0 : 1;
    }
    return c;
}

class SeveralFaces : public testing::Test {
protected:
    void SetUp() override
    {
        if (!loadFaceCuts(kFaces, kSide, cuts))
            GTEST_SKIP() << "no annotated photos in " << LQ_DATA_DIR;
    }

    FrameTracker tracker(int faces, bool asynchronous = false)
    {
        TrackingSettings settings;
        settings.maxFaces = faces;
        settings.asynchronousDetection = asynchronous;
        return FrameTracker(kModel, settings);
    }

    std::vector<FaceCut> cuts;
};

// Face 0 drifts right and down, face 1 left and down, by a pixel or two a frame.
std::vector<cv::Point> bothMoving(int t)
{
    return {cv::Point(20 + t, 40 + t / 2), cv::Point(420 - t, 20 + t)};
}

} // namespace

TEST_F(SeveralFaces, TwoMovingFacesKeepTheirIds)
{
    for (const bool asynchronous : {false, true}) {
        SCOPED_TRACE(asynchronous ? "detection worker" : "caller's thread");
        TrackingSettings settings;
        settings.maxFaces = 2;
        settings.asynchronousDetection = asynchronous;
        FrameTracker frames(kModel, settings);
        std::vector<int> first;
        for (int t = 0; t < 60; ++t) {
            std::vector<cv::Mat> truth;
            const cv::Mat picture = sceneOf(kPicture, cuts, bothMoving(t), &truth);
            frames.track(picture);
            if (asynchronous)
                frames.waitForDetection(); // its answer is in for the next frame
            const Coverage c = coverage(frames, truth);
            EXPECT_EQ(0, c.strays) << "frame " << t;
            if (t < 3)
                continue; // the faces are found within the first frames
            ASSERT_NE(-1, c.ids[0]) << "frame " << t;
            ASSERT_NE(-1, c.ids[1]) << "frame " << t;
            if (first.empty())
                first = c.ids;
            EXPECT_EQ(first, c.ids) << "frame " << t << ": the ids stay with their faces";
        }
        EXPECT_NE(first[0], first[1]);
        EXPECT_LE(std::max(first[0], first[1]), 1) << "ids count from 0";
    }
}

TEST_F(SeveralFaces, PeriodicDetectionsKeepTheIdsOfTheFacesTheyFindAgain)
{
    TrackingSettings settings;
    settings.maxFaces = 2;
    settings.framesPerDetection = 5;
    FrameTracker frames(kModel, settings);
    std::vector<int> first;
    for (int t = 0; t < 40; ++t) {
        std::vector<cv::Mat> truth;
        const FrameResult result = frames.track(sceneOf(kPicture, cuts, bothMoving(t), &truth));
        const Coverage c = coverage(frames, truth);
        EXPECT_EQ(0, c.strays) << "frame " << t;
        if (first.empty())
            first = c.ids;
        EXPECT_EQ(first, c.ids) << "frame " << t << ": every sixth frame detects, the ids stay";
        if (t == 20) {
            EXPECT_TRUE(result.tracked);
            frames.requestDetection(); // a request, too, finds the same two faces
        }
    }
    std::sort(first.begin(), first.end());
    EXPECT_EQ((std::vector<int>{0, 1}), first);
}

TEST_F(SeveralFaces, AFaceThatLeavesAndComesBackGetsANewId)
{
    FrameTracker frames = tracker(2);
    // Face 1 moves out through the right edge (frames 10-40), stays out
    // until frame 60 and comes back the same way.
    const auto at = [](int t) {
        const int out = t < 10 ? 0 : t < 40 ? 10 * (t - 10) : t < 60 ? 300 : std::max(0, 300 - 10 * (t - 60));
        return std::vector<cv::Point>{cv::Point(20 + t / 3, 80), cv::Point(400 + out, 100)};
    };
    int before = -1, after = -1, kept = -1;
    for (int t = 0; t < 150; ++t) {
        std::vector<cv::Mat> truth;
        frames.track(sceneOf(kPicture, cuts, at(t), &truth));
        const Coverage c = coverage(frames, truth);
        EXPECT_EQ(0, c.strays) << "frame " << t;
        if (t >= 3) {
            ASSERT_NE(-1, c.ids[0]) << "frame " << t << ": face 0 goes on untouched";
            if (kept < 0)
                kept = c.ids[0];
            EXPECT_EQ(kept, c.ids[0]) << "frame " << t;
        }
        if (t == 9)
            before = c.ids[1];
        if (t >= 50 && t < 60) {
            EXPECT_EQ(1u, frames.trackedFaces().size()) << "frame " << t << ": the face out of view has ended";
        }
        if (t > 60 && c.ids[1] >= 0 && after < 0)
            after = c.ids[1];
    }
    ASSERT_GE(before, 0);
    ASSERT_GE(after, 0) << "the face that came back is tracked again";
    EXPECT_NE(before, after);
    EXPECT_GT(after, std::max(before, kept)) << "ids are never reused";
}

TEST_F(SeveralFaces, ADetectionOnATrackedFaceStartsNoSecondFace)
{
    FrameTracker frames = tracker(3);
    const std::vector<FaceCut> one(cuts.begin(), cuts.begin() + 1);
    for (int t = 0; t < 120; ++t) {
        std::vector<cv::Mat> truth;
        // The search for more faces and the confirmations find this face again and again.
        frames.track(sceneOf(kPicture, one, {cv::Point(200 + t / 2, 90)}, &truth));
        if (t == 60)
            frames.requestDetection();
        ASSERT_EQ(1u, frames.trackedFaces().size()) << "frame " << t;
        EXPECT_EQ(0, frames.trackedFaces().front().id) << "frame " << t;
        EXPECT_LT(normalisedMeanError(frames.trackedFaces().front().shape, truth[0]), 0.15);
    }
}

TEST_F(SeveralFaces, TwoShapesThatComeOntoOneFaceAreOne)
{
    FrameTracker frames = tracker(2);
    // From frame 10 on face 1 lies over face 0 and hides it: both tracks
    // find face 1 (each re-location searches the whole frame).
    const auto at = [](int t) {
        return std::vector<cv::Point>{cv::Point(60, 80), cv::Point(t < 10 ? 400 : 64, 80)};
    };
    for (int t = 0; t < 10; ++t)
        frames.track(sceneOf(kPicture, cuts, at(t)));
    ASSERT_EQ(2u, frames.trackedFaces().size());
    // Both shapes follow face 1 at once, long before a confirmation would
    // find one of them out.
    for (int t = 10; t < 25; ++t) {
        std::vector<cv::Mat> truth;
        frames.track(sceneOf(kPicture, cuts, at(t), &truth));
        ASSERT_EQ(1u, frames.trackedFaces().size()) << "frame " << t;
        EXPECT_LT(normalisedMeanError(frames.trackedFaces().front().shape, truth[1]), 0.15) << "frame " << t;
    }
}

TEST_F(SeveralFaces, OneFaceKeepsItsIdOverADetectionAndALostFaceGetsANewOne)
{
    TrackingSettings settings;
    settings.checkFailure = true; // the picture without the face is not tracked
    FrameTracker frames(kModel, settings);
    const std::vector<FaceCut> one(cuts.begin(), cuts.begin() + 1);
    const cv::Mat picture = sceneOf(kPicture, one, {cv::Point(200, 90)});
    const cv::Mat empty = sceneOf(kPicture, {}, {});
    const struct {
        const cv::Mat* frame;
        int id; // -1: not tracked
        bool request;
    } steps[] = {{&picture, 0, false}, {&picture, 0, true}, {&picture, 0, false}, {&empty, -1, false},
                 {&picture, 1, false}, {&picture, 1, false}};
    int step = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE("step " + std::to_string(step++));
        if (s.request)
            frames.requestDetection();
        const FrameResult result = frames.track(*s.frame);
        ASSERT_EQ(s.id >= 0, result.tracked);
        ASSERT_EQ(s.id >= 0 ? 1u : 0u, frames.trackedFaces().size());
        if (s.id >= 0) {
            EXPECT_EQ(s.id, frames.trackedFaces().front().id);
        }
    }
    frames.restart();
    frames.track(picture);
    ASSERT_EQ(1u, frames.trackedFaces().size());
    EXPECT_EQ(0, frames.trackedFaces().front().id) << "a new sequence counts from 0";
}
