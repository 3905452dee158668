// FrameTracker: the frame policy over sequences of frames (window lists,
// detection schedule, reaction to failed frames and to requests), the
// per-frame result, trackFrom and the visibility of the fitted view. The
// expected windows and detections are written out in the tables and played
// on a LandmarkTracker driven by hand: equal shapes show the policy took the
// same path.

#include "track/FrameTracker.h"
#include "LoopFakes.h"
#include "SyntheticTracker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The last entry of this list is the whole of the narrow one, so a wide frame ends at window size
// 7, where a narrow frame begins. The step tables point at these two lists instead of copying
// them.
const std::vector<int> kWide = {11, 9, 7};
const std::vector<int> kNarrow = {7};
const cv::Size kFrameSize(320, 240);
const cv::Rect kFace(110, 70, 100, 100);

// Exact comparison, bit for bit: two trackers that took the same path did the same arithmetic, so
// no tolerance is needed. Size and type are compared first, which keeps memcmp within both
// buffers. The elements are read as one block, so both matrices must be continuous.
bool sameValues(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

cv::Mat faceFrame() { return syntheticFaceFrame(kFrameSize, kFace); }
// An even grey gives the detector nothing to find; the tests use it for a lost or absent face.
cv::Mat blankFrame() { return cv::Mat(kFrameSize, CV_8U, cv::Scalar(40)); }

// A model file of the test's own: ctest runs tests in parallel processes.
std::string writeModel(const std::string& name, const SyntheticTrackerOptions& options = {})
{
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The name keeps two models of one test apart, as with "model" and "source" below.
    const std::string path = scratchDirectory("frame-tracker-" + test + "-" + name) + "/model";
    writeSyntheticTrackerModel(path, options);
    return path;
}

// One frame of the hand-driven reference: the run's fixed fitter settings.
int referenceFrame(LandmarkTracker& reference, const cv::Mat& frame,
                   const std::vector<int>& windows, int framesPerDetection = -1,
                   bool checkFailure = false)
{
    // Returns 0 for an accepted frame and something else for a failed one. The literals 5, 3.0 and
    // 0.01 must stay equal to the default iterations, clamp and tolerance of TrackingSettings, or
    // the shapes compared below would differ for a reason other than the policy.
    return reference.track(frame, windows, framesPerDetection, 5, 3.0, 0.01, checkFailure);
}

} // namespace

TEST(FrameTracker, FixtureTellsTheWindowListsApart)
{
    // Without this, equal shapes in the tests below would not show which
    // list a frame used.
    const std::string model = writeModel("model");
    // Two fresh trackers on the same model and the same picture: both start from a detection, so
    // the window list is the only difference between them.
    LandmarkTracker wide(model), narrow(model);
    ASSERT_EQ(referenceFrame(wide, faceFrame(), kWide), 0);
    ASSERT_EQ(referenceFrame(narrow, faceFrame(), kNarrow), 0);
    EXPECT_FALSE(sameValues(wide.shape, narrow.shape));
}

// The reference trackers in this file are driven with these values written out by hand, so a
// changed default shows here by name before it shows as unequal shapes elsewhere.
TEST(FrameTracker, DefaultSettingsAreTheRunLoops)
{
    const TrackingSettings s;
    EXPECT_EQ(s.wideWindows, kWide);
    EXPECT_EQ(s.narrowWindows, kNarrow);
    EXPECT_EQ(s.iterations, 5);
    EXPECT_EQ(s.clamp, 3.0);
    EXPECT_EQ(s.tolerance, 0.01);
    EXPECT_EQ(s.framesPerDetection, -1);
    EXPECT_FALSE(s.checkFailure);
    EXPECT_TRUE(s.refine);
    EXPECT_EQ(s.refinementBlend, 0.5);
    EXPECT_TRUE(s.continueFromRefined);
    EXPECT_EQ(s.steadiness, 0.05);
    EXPECT_TRUE(s.ensemble.mirrored);
    EXPECT_EQ(s.ensemble.perturbed, 0);
    EXPECT_FALSE(s.ensemble.median);
    EXPECT_EQ(s.rolledStarts, (std::vector<double>{15.0, -15.0}));
    EXPECT_EQ(s.scaledStarts, (std::vector<double>{0.85, 1.15}));
}

// A failed frame brings back the wide windows and a detection; a request brings a detection alone.
// The request after a tracked frame therefore detects with window 7 only, while the frame after
// the face is lost detects with 11, 9, 7.
TEST(FrameTracker, WindowsFollowTheLastFrameAndRequestsOnlyDetect)
{
    const std::string model = writeModel("model");
    FrameTracker frames(model);
    LandmarkTracker reference(model);

    struct Step {
        const char* name;
        bool face;
        bool requestBefore;
        const std::vector<int>* windows; // the frame's windows
        bool detects;
        bool tracked;
    };
    const Step steps[] = {
        {"no face at the start", false, false, &kWide, true, false},
        {"face after a failed frame", true, false, &kWide, true, true},
        {"face continued", true, false, &kNarrow, false, true},
        {"request after a tracked frame", true, true, &kNarrow, true, true},
        {"continued after the request", true, false, &kNarrow, false, true},
        {"face lost at a request", false, true, &kNarrow, true, false},
        {"face back", true, false, &kWide, true, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const cv::Mat frame = s.face ? faceFrame() : blankFrame();
        if (s.requestBefore) {
            frames.requestDetection();
            reference.requestDetection();
        }
        // Asked after the request and before the frame is tracked, which shows that the request
        // itself leaves the window choice alone.
        EXPECT_EQ(frames.nextWindows(), *s.windows);
        const int expected = referenceFrame(reference, frame, *s.windows);
        // The reference has no policy of its own here, so the test makes it detect after a
        // failure. FrameTracker has to do the same without being told.
        if (expected != 0)
            reference.requestDetection();
        // Checks the table against the reference first: if a row does not describe what the fitter
        // does, the comparison with FrameTracker would mean nothing.
        ASSERT_EQ(expected == 0, s.tracked);

        const FrameResult r = frames.track(frame);
        EXPECT_EQ(r.tracked, s.tracked);
        EXPECT_EQ(r.startedFromDetection, s.detects);
        EXPECT_EQ(r.faceFound, s.face);
        // Holds for continued frames too: they report a rectangle although no detection started
        // them.
        EXPECT_EQ(r.face.area() > 0, s.face);
        // The view is -1 when nothing was fitted.
        EXPECT_EQ(r.view, s.face ? 0 : -1);
        // Compared on blank frames as well, where both trackers must be left with the same shape.
        EXPECT_TRUE(sameValues(frames.shape(), reference.shape));
        // The template rectangle and the counter carry over into later frames, so a difference in
        // them is caught here even while the shapes still agree.
        EXPECT_EQ(frames.tracker().templateRect, reference.templateRect);
        EXPECT_EQ(frames.tracker().frameCounter, reference.frameCounter);
    }
}

TEST(FrameTracker, DetectionSchedule)
{
    // A positive number counts the continued frames between two detections: with 2, frames 0, 3
    // and 6 detect. Zero detects on each frame, and -1 on the first one only, as long as tracking
    // holds.
    struct Case {
        int framesPerDetection;
        const char* detections; // D: the frame detects, C: it continues
    };
    const Case cases[] = {
        {-1, "DCCCCCC"},
        {0, "DDDDDDD"},
        {2, "DCCDCCD"},
    };
    const std::string model = writeModel("model");
    const cv::Mat frame = faceFrame();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.framesPerDetection);
        TrackingSettings settings;
        settings.framesPerDetection = c.framesPerDetection;
        FrameTracker frames(model, settings);
        LandmarkTracker reference(model);
        // The string also sets the length of the run, one frame per letter.
        for (size_t f = 0; c.detections[f] != '\0'; ++f) {
            SCOPED_TRACE(f);
            // Only the first frame fits coarse to fine: a scheduled detection
            // after a tracked frame keeps the narrow windows.
            const std::vector<int>& windows = f == 0 ? kWide : kNarrow;
            EXPECT_EQ(frames.nextWindows(), windows);
            // The reference gets the schedule as an argument and counts for itself, so both
            // trackers must reach each detection on the same frame.
            ASSERT_EQ(referenceFrame(reference, frame, windows, c.framesPerDetection), 0);
            const FrameResult r = frames.track(frame);
            ASSERT_TRUE(r.tracked);
            EXPECT_EQ(r.startedFromDetection, c.detections[f] == 'D');
            EXPECT_TRUE(sameValues(frames.shape(), reference.shape));
        }
    }
}

TEST(FrameTracker, FramesThatAreNotAcceptedDetectAgainWithTheWideWindows)
{
    // The second and third rows share a rejecting checker and differ only in checkFailure: its
    // verdict counts only when asked for. In the last row the shape is placed three face widths to
    // the right, about 300 pixels for this face, which is beyond the 320-pixel frame.
    struct Case {
        const char* name;
        double checkerBias;  // <= 0: the checker rejects every shape
        bool checkFailure;
        double placementX;   // horizontal offset of the placed shape, in face widths
        bool tracked;
    };
    const Case cases[] = {
        {"accepted", 1.0, true, 0.0, true},
        {"rejected by the checker", -1.0, true, 0.0, false},
        {"rejecting checker not asked", -1.0, false, 0.0, true},
        {"fit outside the frame, no template", 1.0, false, 3.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticTrackerOptions options;
        options.checkerBias = c.checkerBias;
        options.placement[2] = c.placementX;
        TrackingSettings settings;
        settings.checkFailure = c.checkFailure;
        const std::string model = writeModel("model", options);
        FrameTracker frames(model, settings);
        LandmarkTracker reference(model);
        // Two frames are enough: the first gives the outcome, and the second shows the reaction to
        // it.
        for (int f = 0; f < 2; ++f) {
            SCOPED_TRACE(f);
            const bool detects = f == 0 || !c.tracked;
            const std::vector<int>& windows = detects ? kWide : kNarrow;
            EXPECT_EQ(frames.nextWindows(), windows);
            const int expected = referenceFrame(reference, faceFrame(), windows, -1, c.checkFailure);
            if (expected != 0)
                reference.requestDetection();
            ASSERT_EQ(expected == 0, c.tracked);
            const FrameResult r = frames.track(faceFrame());
            EXPECT_EQ(r.tracked, c.tracked);
            EXPECT_TRUE(r.faceFound) << "the shape was fitted, accepted or not";
            // A rejected fit keeps its view, unlike a frame without a face, which reports -1.
            EXPECT_EQ(r.view, 0);
            EXPECT_EQ(r.startedFromDetection, detects);
            EXPECT_TRUE(sameValues(frames.shape(), reference.shape)) << "the fit stays as it is";
        }
    }
}

TEST(FrameTracker, RestartStartsOverWithTheWideWindows)
{
    const std::string model = writeModel("model");
    FrameTracker frames(model);
    ASSERT_TRUE(frames.track(faceFrame()).tracked);
    // Cloned, because the frames that follow change the tracker's own shape.
    const cv::Mat first = frames.shape().clone();
    ASSERT_TRUE(frames.track(faceFrame()).tracked);
    EXPECT_EQ(frames.nextWindows(), kNarrow);
    frames.restart();
    EXPECT_EQ(frames.nextWindows(), kWide);
    const FrameResult r = frames.track(faceFrame());
    EXPECT_TRUE(r.startedFromDetection);
    EXPECT_TRUE(sameValues(frames.shape(), first)) << "the first frame of a run again";
}

TEST(FrameTracker, TrackFromThePlacedShapeIsTheDetectionFrame)
{
    // A detection frame is the placement of the detected rectangle and then
    // the same steps as a frame from that shape.
    const std::string model = writeModel("model");
    const cv::Mat frame = faceFrame();
    FrameTracker detected(model), given(model);
    const FrameResult d = detected.track(frame);
    ASSERT_TRUE(d.tracked);

    LandmarkTracker placing(model);
    // A third tracker turns the rectangle into a start shape, so neither of the two compared
    // trackers is touched by the placement.
    placing.placeInitialShape(d.face);
    const cv::Mat start = placing.shape.clone();
    EXPECT_EQ(given.nextWindows(), kWide);
    const FrameResult g = given.trackFrom(frame, start);
    EXPECT_TRUE(g.tracked);
    // No detector ran, so the result reports no detection and an empty rectangle, yet the face
    // counts as found because a shape was fitted.
    EXPECT_FALSE(g.startedFromDetection);
    EXPECT_TRUE(g.faceFound);
    EXPECT_EQ(g.face, cv::Rect());
    EXPECT_EQ(g.view, d.view);
    EXPECT_TRUE(sameValues(given.shape(), detected.shape()));
    EXPECT_EQ(given.tracker().templateRect, detected.tracker().templateRect);
    // A frame from a given shape counts as a frame of the sequence.
    EXPECT_EQ(given.tracker().frameCounter, 1);

    // Both go on alike: re-located, narrow windows.
    for (int f = 0; f < 2; ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(given.nextWindows(), kNarrow);
        const FrameResult gn = given.track(frame);
        const FrameResult dn = detected.track(frame);
        EXPECT_TRUE(gn.tracked);
        EXPECT_FALSE(gn.startedFromDetection);
        EXPECT_EQ(gn.face, dn.face);
        EXPECT_TRUE(sameValues(given.shape(), detected.shape()));
    }
}

TEST(FrameTracker, TrackFromUsesTheWindowsAndChecksOfTheFrameItReplaces)
{
    struct Case {
        const char* name;
        bool trackedBefore;   // a tracked frame comes first
        double shift;         // pixels the start shape is moved right
        double checkerBias;
        bool tracked;
    };
    const Case cases[] = {
        {"first frame of a run", false, 0.0, 1.0, true},
        {"after a tracked frame", true, 0.0, 1.0, true},
        {"start shape outside the frame", false, 400.0, 1.0, false},
        {"rejected by the checker", true, 0.0, -1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticTrackerOptions options;
        options.checkerBias = c.checkerBias;
        TrackingSettings settings;
        settings.checkFailure = true;
        const std::string model = writeModel("model", options);
        FrameTracker frames(model, settings);
        LandmarkTracker reference(model);
        // The first fitted shape, moved: a start near the face.
        LandmarkTracker source(writeModel("source"));
        ASSERT_EQ(referenceFrame(source, faceFrame(), kWide), 0);
        cv::Mat start = source.shape.clone();
        // The first half of the rows holds the x coordinates and the second half the y
        // coordinates, so only x moves. Even a row with shift 0 starts 3 pixels off the fit. With
        // shift 400, a landmark at x = 110 starts at 513, outside the 320-pixel frame.
        start.rowRange(0, start.rows / 2) += c.shift + 3.0;

        if (c.trackedBefore) {
            // With an accepting checker for the frame before.
            frames.setSettings(TrackingSettings());
            // The default settings do not ask the checker, so this frame is tracked even in the
            // row whose checker rejects every shape.
            ASSERT_TRUE(frames.track(faceFrame()).tracked);
            ASSERT_EQ(referenceFrame(reference, faceFrame(), kWide), 0);
            // Changing the settings in mid-sequence must keep the tracking state: the next windows
            // are still expected to be narrow.
            frames.setSettings(settings);
        }
        const std::vector<int>& windows = c.trackedBefore ? kNarrow : kWide;
        EXPECT_EQ(frames.nextWindows(), windows);
        const int expected = reference.trackFrom(faceFrame(), start, windows, 5, 3.0, 0.01, true);
        ASSERT_EQ(expected == 0, c.tracked);
        const FrameResult r = frames.trackFrom(faceFrame(), start);
        EXPECT_EQ(r.tracked, c.tracked);
        EXPECT_TRUE(r.faceFound);
        EXPECT_TRUE(sameValues(frames.shape(), reference.shape));
        // A frame from a given shape that fails is a failed frame like any other.
        EXPECT_EQ(frames.nextWindows(), c.tracked ? kNarrow : kWide);
        // With -1 there is no schedule, so a detection next can come only from the failure of this
        // frame.
        EXPECT_EQ(frames.tracker().detectsNext(-1), !c.tracked);
    }
}

TEST(FrameTracker, VisibilityOfTheFittedView)
{
    SyntheticTrackerOptions options;
    // With two views, the reported index has to be a real choice and not the only possible value.
    options.fitter.views = 2;
    FrameTracker frames(writeModel("model", options));
    const FrameResult r = frames.track(faceFrame());
    ASSERT_TRUE(r.faceFound);
    ASSERT_GE(r.view, 0);
    ASSERT_LT(r.view, 2);
    EXPECT_EQ(r.view, frames.tracker().fitter.selectView());
    const cv::Mat& visible = frames.visibility(r.view);
    // Equal data pointers show that the fitter's own matrix is handed out and not a copy.
    EXPECT_EQ(visible.data, frames.tracker().fitter.visibility[static_cast<size_t>(r.view)].data);
    EXPECT_EQ(visible.rows, frames.landmarkCount());
    // An index outside the views gives an empty matrix. This includes -1, the view of a frame
    // without a face, so a result's view can be passed on as it is.
    EXPECT_TRUE(frames.visibility(-1).empty());
    EXPECT_TRUE(frames.visibility(2).empty());

    // A tracker without a model answers these queries with zero and an empty matrix.
    const FrameTracker unloaded;
    EXPECT_EQ(unloaded.landmarkCount(), 0);
    EXPECT_TRUE(unloaded.visibility(0).empty());
}
