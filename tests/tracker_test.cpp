// LandmarkTracker loaded from complete synthetic model files: loading and
// its errors, the detection schedule, placement, re-location, the failure
// paths of track and frames from a given shape.

#include "ErrorLines.h"
#include "IO.h"
#include "track/LandmarkTracker.h"
#include "LoopFakes.h"
#include "SyntheticTracker.h"
#include "WarpSupport.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

// A shape is one column of 2 * kPoints doubles: the x values of the landmarks in rows 0 to 5, then
// their y values in rows 6 to 11. The hand-written matrix texts further down carry 12 values for
// this reason and must change together with this constant.
const int kPoints = 6; // landmarks of the default synthetic model
// kWide is the default of trackFrame. kNarrow is its last entry alone and serves most frames that
// continue from an earlier one.
const std::vector<int> kWide = {11, 9, 7};
const std::vector<int> kNarrow = {7};

// The block the tiny cascade fires on, in a 320 x 240 frame.
const cv::Size kFrameSize(320, 240);
// It covers x 110 to 209 and y 70 to 169, so the largest shift used below, 40 to the right and 20
// down, still leaves the whole block inside the frame.
const cv::Rect kFace(110, 70, 100, 100);

// The path depends on the name alone, so tests that may run at the same time need different names.
std::string writeModel(const std::string& name, const SyntheticTrackerOptions& options = {})
{
    const std::string path = scratchDirectory("tracker-" + name) + "/model.tracker";
    writeSyntheticTrackerModel(path, options);
    return path;
}

std::string writeText(const std::string& name, const std::string& text)
{
    const std::string path = scratchDirectory("tracker-" + name) + "/model.tracker";
    // Binary mode keeps line ends as given on every platform. The stream is a temporary, closed at
    // the end of this statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string readText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Compares bit for bit, without a tolerance. Size and type are checked first, so memcmp reads
// equally many bytes from both sides: 96 for a shape of 12 doubles. The bytes are read as one run,
// which presumes rows that lie back to back.
bool sameValues(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// Fixes the fitting arguments, so tests differ only in what they pass here. The result is that of
// track: 0 after a usable frame, -1 after a failed one. The trackFrom calls in the last test
// repeat 5, 3.0 and 0.01 and should stay equal to these.
int trackFrame(LandmarkTracker& tracker, const cv::Mat& frame, int framesPerDetection = -1,
               bool checkFailure = false, const std::vector<int>& windows = kWide)
{
    return tracker.track(frame, windows, framesPerDetection, 5, 3.0, 0.01, checkFailure);
}

cv::Mat faceFrame(const cv::Rect& face = kFace) { return syntheticFaceFrame(kFrameSize, face); }

// Each test writes its own copy: ctest runs the tests of one suite in
// parallel processes, and a shared directory would be rewritten under them.
class TrackerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The name of the running test makes the directory unique within the suite, for example
        // "tracker-default-DetectionSchedule".
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        model = writeModel("default-" + name);
        modelPath = &model;
    }
    std::string model;
    // Points at model in the same fixture object, so it is valid for the whole test body but null
    // until SetUp has run.
    const std::string* modelPath = nullptr;
};

} // namespace

// ---------------------------------------------------------------------------
// Loading

TEST_F(TrackerTest, LoadedModelIsReadyForItsFirstDetection)
{
    // Both rounds write to the same path. That works because each tracker has read its file before
    // the next round replaces it.
    for (int views : {1, 2}) {
        SCOPED_TRACE(views);
        SyntheticTrackerOptions options;
        options.fitter.views = views;
        LandmarkTracker tracker(writeModel("views", options));
        const int n = tracker.fitter.shapeModel.pointCount();
        ASSERT_EQ(n, kPoints);
        EXPECT_EQ(tracker.shape.size(), cv::Size(1, 2 * n));
        EXPECT_EQ(tracker.shape.type(), CV_64F);
        EXPECT_EQ(cv::countNonZero(tracker.shape), 0) << "no values before the first face";
        // -1 means that the next frame has to detect. requestDetection returns the counter to this
        // same value.
        EXPECT_EQ(tracker.frameCounter, -1);
        EXPECT_EQ(tracker.templateRect, cv::Rect(0, 0, 0, 0));
        const cv::Mat identity = (cv::Mat_<double>(6, 1) << 1, 0, 0, 0, 0, 0);
        EXPECT_EQ(cv::norm(tracker.fitter.globalParams, identity, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::countNonZero(tracker.fitter.localParams), 0);
        // A maximum norm of 0.0 demands equality in each element, so saving and loading must not
        // round the values.
        EXPECT_EQ(cv::norm(tracker.starts.initialShape, tracker.fitter.referenceShape * 0.01,
                           cv::NORM_INF),
                  0.0);
        EXPECT_EQ(tracker.starts.placement[0], 1.0);
        EXPECT_EQ(tracker.checker.checkers.size(), static_cast<size_t>(views));
        EXPECT_FALSE(tracker.detector.cascade.stages.empty());
    }
}

TEST_F(TrackerTest, WrittenModelReadsBackToTheSameText)
{
    // The file itself is the expected text, so a field read in the wrong order, left out on
    // writing or shortened by some digits shows up as a difference.
    const LandmarkTracker tracker(*modelPath);
    std::ostringstream out;
    IO::prepareOutput(out);
    tracker.writeSection(out);
    EXPECT_EQ(out.str(), readText(*modelPath));
}

TEST_F(TrackerTest, AnySectionTagLoads)
{
    std::string text = readText(*modelPath);
    // Only the first line is exchanged. find returns the index of the first line end, which equals
    // the length of the tag, and the line end itself stays in place.
    text.replace(0, text.find('\n'), "-31");
    LandmarkTracker tracker(writeText("tag", text));
    EXPECT_EQ(tracker.shape.rows, 2 * kPoints);
}

TEST_F(TrackerTest, TwoLoadsOfOneFileAreIndependent)
{
    LandmarkTracker first(*modelPath);
    LandmarkTracker second(*modelPath);
    // Copying a cv::Mat header shares its pixels. If two loads shared a buffer, fitting one
    // tracker would change the other, so the addresses are compared and not the values.
    EXPECT_NE(first.shape.data, second.shape.data);
    EXPECT_NE(first.starts.initialShape.data, second.starts.initialShape.data);
    EXPECT_NE(first.fitter.shapeModel.mean.data, second.fitter.shapeModel.mean.data);
    EXPECT_NE(first.fitter.globalParams.data, second.fitter.globalParams.data);

    // After the addresses, the behaviour: a full frame in the first tracker must leave the second
    // in its freshly loaded state.
    ASSERT_EQ(trackFrame(first, faceFrame()), 0);
    EXPECT_EQ(first.frameCounter, 1);
    EXPECT_EQ(second.frameCounter, -1);
    EXPECT_EQ(cv::countNonZero(second.shape), 0);
    EXPECT_EQ(second.templateRect, cv::Rect(0, 0, 0, 0));
    EXPECT_TRUE(second.faceTemplate.pixels().empty());
    // Element 4 is 0 in the identity pose, so this is still the value from loading.
    EXPECT_EQ(second.fitter.globalParams.at<double>(4), 0.0);
}

TEST_F(TrackerTest, VisibilityOfAnotherLengthIsTolerated)
{
    LandmarkTracker built;
    buildSyntheticTracker(built);
    // Eight entries for six landmarks. The loader has to keep the odd length as it is, and a frame
    // must still track with it.
    built.fitter.visibility[0] = cv::Mat::ones(kPoints + 2, 1, CV_32S);
    std::ostringstream out;
    IO::prepareOutput(out);
    built.writeSection(out);
    LandmarkTracker tracker(writeText("visibility", out.str()));
    EXPECT_EQ(tracker.fitter.visibility[0].rows, kPoints + 2);
    EXPECT_EQ(trackFrame(tracker, faceFrame()), 0);
}

TEST(TrackerLoading, MissingFileIsReported)
{
    const std::string path = scratchDirectory("tracker-missing") + "/no such.tracker";
    // The constructor does the loading, so creating the object inside the lambda is enough to
    // raise the error.
    const std::string message = modelErrorOf([&] { LandmarkTracker tracker(path); });
    EXPECT_TRUE(isErrorLine(message, "src/lib/IO.cpp",
                            "Failed opening file " + path + " for reading"))
        << message;
}

TEST(TrackerLoading, DamagedFilesAreReportedWithTheirErrorLine)
{
    // Text of a tracker section from built parts, with initialShape's
    // encoding and the placement line given as text.
    const auto sectionText = [](const std::function<void(LandmarkTracker&)>& damage,
                                const std::string& initialShape, const std::string& placement) {
        LandmarkTracker tracker;
        buildSyntheticTracker(tracker);
        // The damage goes in before anything is written, so the text stays well formed and the
        // fault lies in the values.
        damage(tracker);
        std::ostringstream out;
        IO::prepareOutput(out);
        // The parts are written one by one, in the order the loader reads them: tag, fitter,
        // detector, checker, initial shape, placement. This allows the last two to be replaced by
        // text that the normal writer would not produce.
        out << "12\n";
        tracker.fitter.writeSection(out);
        tracker.detector.writeSection(out);
        tracker.checker.writeSection(out);
        if (initialShape.empty())
            IO::writeMatrix(out, tracker.starts.initialShape);
        else
            out << initialShape;
        out << placement;
        return out.str();
    };
    // For the cases where only the text differs and the built tracker stays whole.
    const auto keep = [](LandmarkTracker&) {};
    const std::string placement = "1 0 0 0\n";
    // Follows a header of rows, columns and OpenCV type code. Type 6 is CV_64F, so "12 1 6" would
    // be the valid header for these twelve values.
    const std::string values = " 1 2 3 4 5 6 7 8 9 10 11 12\n";

    struct Case {
        const char* name;
        std::string text;
        // Tells the two stages apart: IO.cpp reports text it cannot read, TrackerSection.cpp
        // reports values that were read but do not fit together.
        std::string unit;     // reporting unit
        std::string message;  // error text after the prefix
    };
    const std::string malformed = "Malformed or truncated model file";
    const std::string good = sectionText(keep, "", placement);
    // Each case breaks one thing. Type 3 is refused by the matrix reader itself, while type 5 can
    // be read and fails only the later check for doubles. "6 2 6" holds the right twelve values in
    // the wrong layout, and the ten-row matrix brings exactly ten values, so its header and data
    // agree.
    const Case cases[] = {
        {"truncated in the middle", good.substr(0, good.size() / 2), "src/lib/IO.cpp", malformed},
        {"placement missing", sectionText(keep, "", "1 0\n"), "src/lib/IO.cpp", malformed},
        {"unsupported type code of initialShape", sectionText(keep, "12 1 3" + values, placement),
         "src/lib/IO.cpp", "Unsupported Matrix type 3!"},
        {"initialShape of 32-bit floats", sectionText(keep, "12 1 5" + values, placement),
         "src/lib/track/TrackerSection.cpp", malformed},
        {"initialShape with too few rows", sectionText(keep, "10 1 6 1 2 3 4 5 6 7 8 9 10\n",
                                                       placement),
         "src/lib/track/TrackerSection.cpp", malformed},
        {"initialShape of two columns", sectionText(keep, "6 2 6" + values, placement),
         "src/lib/track/TrackerSection.cpp", malformed},
        {"checker count other than the view count",
         sectionText([](LandmarkTracker& t) { t.checker.checkers.push_back(t.checker.checkers[0]); },
                     "", placement),
         "src/lib/track/TrackerSection.cpp", malformed},
        {"checker warp of another landmark count",
         sectionText([](LandmarkTracker& t) { t.checker.checkers[0] = makeSquareChecker(1.0); }, "",
                     placement),
         "src/lib/track/TrackerSection.cpp", malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeText("damaged", c.text);
        const std::string message = modelErrorOf([&] { LandmarkTracker tracker(path); });
        EXPECT_TRUE(isErrorLine(message, c.unit, c.message)) << message;
    }
    // The undamaged text loads.
    const std::string path = writeText("undamaged", good);
    // Shows that sectionText builds a loadable model. Without it, a mistake in the helper could
    // make the damaged cases fail to load for the wrong reason.
    EXPECT_NO_THROW(LandmarkTracker tracker(path));
}

// ---------------------------------------------------------------------------
// Tracking

TEST_F(TrackerTest, DetectionSchedule)
{
    struct Case {
        int framesPerDetection;
        std::vector<std::int64_t> counters; // frameCounter after each frame; 1 follows a detection
    };
    // With -1 only the first frame detects, with 0 every frame does. With 2, a detection is
    // followed by two continued frames: the counter goes 1, 2, 3, and the fourth frame detects and
    // sets it to 1 again.
    const Case cases[] = {
        {-1, {1, 2, 3, 4, 5, 6, 7}},
        {0, {1, 1, 1, 1, 1, 1, 1}},
        {2, {1, 2, 3, 1, 2, 3, 1}},
    };
    // The same picture is used throughout, so each detection finds the same rectangle and its
    // result can be compared exactly.
    const cv::Mat frame = faceFrame();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.framesPerDetection);
        LandmarkTracker tracker(*modelPath);
        cv::Mat detected;
        for (size_t f = 0; f < c.counters.size(); ++f) {
            SCOPED_TRACE(f);
            ASSERT_EQ(trackFrame(tracker, frame, c.framesPerDetection), 0);
            EXPECT_EQ(tracker.frameCounter, c.counters[f]);
            EXPECT_GT(tracker.templateRect.area(), 0) << "the template is renewed every frame";
            // A detection starts over from the same rectangle, so it gives
            // the first frame's shape again.
            if (f == 0) {
                // The copy is needed because the tracker writes later shapes into the same
                // storage. A plain assignment would share it and compare the shape with itself.
                detected = tracker.shape.clone();
            } else if (c.counters[f] == 1) {
                EXPECT_TRUE(sameValues(tracker.shape, detected));
            }
        }
    }
}

TEST_F(TrackerTest, RequestedDetectionRestartsFromTheDetector)
{
    LandmarkTracker tracker(*modelPath);
    const cv::Mat frame = faceFrame();
    ASSERT_EQ(trackFrame(tracker, frame), 0);
    const cv::Mat detected = tracker.shape.clone();
    // A continued frame lies between the two detections, so the tracker carries newer state that
    // the restart must not use.
    ASSERT_EQ(trackFrame(tracker, frame, -1, false, kNarrow), 0);
    ASSERT_EQ(tracker.frameCounter, 2);
    // Only resets the counter. The detection itself happens in the next call of track.
    tracker.requestDetection();
    EXPECT_EQ(tracker.frameCounter, -1);
    ASSERT_EQ(trackFrame(tracker, frame), 0);
    EXPECT_EQ(tracker.frameCounter, 1);
    EXPECT_TRUE(sameValues(tracker.shape, detected));
}

TEST_F(TrackerTest, FrameWithoutFaceLeavesTheShape)
{
    LandmarkTracker tracker(*modelPath);
    // Kept as a bare address to check at the end that shapes are written in place and the buffer
    // is never replaced.
    const double* storage = tracker.shape.ptr<double>();
    // An even grey without any edges gives the cascade nothing to fire on.
    const cv::Mat blank(kFrameSize, CV_8U, cv::Scalar(40));

    EXPECT_EQ(trackFrame(tracker, blank), -1);
    EXPECT_EQ(tracker.frameCounter, -1);
    EXPECT_EQ(cv::countNonZero(tracker.shape), 0);

    ASSERT_EQ(trackFrame(tracker, faceFrame()), 0);
    const cv::Mat fitted = tracker.shape.clone();
    const cv::Mat pose = tracker.fitter.globalParams.clone();
    // Without this request the blank frame would count as a continuation of the tracked face, and
    // the detector would not run.
    tracker.requestDetection();
    // Two rounds, because the first failure must leave the counter at -1. Otherwise the second
    // blank frame would try to continue.
    for (int f = 0; f < 2; ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(trackFrame(tracker, blank), -1);
        EXPECT_EQ(tracker.frameCounter, -1) << "the next frame detects again";
        EXPECT_TRUE(sameValues(tracker.shape, fitted));
        EXPECT_TRUE(sameValues(tracker.fitter.globalParams, pose));
    }
    EXPECT_EQ(tracker.shape.ptr<double>(), storage) << "the shape keeps its storage";
}

TEST_F(TrackerTest, UnmovedFaceIsRelocatedAtTheTemplatePosition)
{
    LandmarkTracker tracker(*modelPath);
    const cv::Mat frame = faceFrame();
    ASSERT_EQ(trackFrame(tracker, frame), 0);
    const cv::Rect stored = tracker.templateRect;
    // Called directly, so no fit is involved. The template was cut from this very picture and must
    // match best where it was cut. One step of the reduced grid is about 3.3 pixels, so the way
    // back to frame coordinates must not lose the exact position.
    const cv::Rect found = tracker.relocateFace(frame);
    EXPECT_EQ(found.tl(), stored.tl());
    EXPECT_EQ(found.size(), stored.size());
}

TEST_F(TrackerTest, MovedFaceShiftsThePoseByTheTemplateMovement)
{
    LandmarkTracker tracker(*modelPath);
    ASSERT_EQ(trackFrame(tracker, faceFrame()), 0);
    const cv::Mat before = tracker.shape.clone();
    // 20 and 10 pixels: 6 and 3 steps of the reduced grid.
    const cv::Rect moved = kFace + cv::Point(20, 10);
    // The default of -1 for framesPerDetection rules out a new detection, so the shift can only
    // come from finding the template again.
    ASSERT_EQ(trackFrame(tracker, faceFrame(moved), -1, false, kNarrow), 0);
    EXPECT_EQ(tracker.frameCounter, 2) << "continued, not detected";
    for (int i = 0; i < kPoints; ++i) {
        SCOPED_TRACE(i);
        // The fit on the block's edges adds a little of its own.
        EXPECT_NEAR(tracker.shape.at<double>(i) - before.at<double>(i), 20.0, 3.0);
        // The y values lie kPoints rows below the x values, hence the second offset and the
        // expected 10 in place of 20.
        EXPECT_NEAR(tracker.shape.at<double>(kPoints + i) - before.at<double>(kPoints + i), 10.0,
                    3.0);
    }
}

TEST_F(TrackerTest, ColourFrameTracksLikeItsGreyConversion)
{
    LandmarkTracker grey(*modelPath);
    LandmarkTracker colour(*modelPath);
    cv::Mat bgr;
    cv::cvtColor(faceFrame(), bgr, cv::COLOR_GRAY2BGR);
    // In a purely grey picture all channels are equal, so taking a single channel would pass as
    // well. This column, left of the face, makes the proper weighting matter.
    bgr.col(5).setTo(cv::Scalar(200, 10, 90)); // not grey everywhere
    cv::Mat converted;
    cv::cvtColor(bgr, converted, cv::COLOR_BGR2GRAY);
    // The first frame detects and the next two continue, so both ways of starting a frame are
    // compared.
    for (int f = 0; f < 3; ++f) {
        SCOPED_TRACE(f);
        ASSERT_EQ(trackFrame(grey, converted), 0);
        ASSERT_EQ(trackFrame(colour, bgr), 0);
        EXPECT_TRUE(sameValues(grey.shape, colour.shape));
        EXPECT_EQ(grey.templateRect, colour.templateRect);
    }
    // A colour frame never writes into a grey frame given earlier.
    LandmarkTracker mixed(*modelPath);
    // given is the matrix the tracker sees, converted the untouched original to compare it with
    // afterwards.
    const cv::Mat given = converted.clone();
    ASSERT_EQ(trackFrame(mixed, given), 0);
    cv::Mat other;
    cv::cvtColor(faceFrame(kFace + cv::Point(30, 0)), other, cv::COLOR_GRAY2BGR);
    // The result does not matter here. The call only gives the tracker a chance to write its grey
    // conversion into the earlier frame.
    trackFrame(mixed, other);
    EXPECT_TRUE(sameValues(given, converted));
}

TEST(TrackerFailures, RejectedOrUncuttableShapes)
{
    struct Case {
        const char* name;
        double checkerBias;
        bool checkFailure;
        double placementX; // p2: horizontal offset in face widths
        int views;
        int expected;
    };
    // The bias steers the checker's score, and 0 is the boundary: only a score above it accepts. A
    // placement of 3.0 moves the shape some 300 pixels to the right of a face that starts near x
    // 110, which is past the frame width of 320.
    const Case cases[] = {
        {"accepting checker", 1.0, true, 0.0, 1, 0},
        {"rejecting checker", -1.0, true, 0.0, 1, -1},
        {"score exactly 0 rejects", 0.0, true, 0.0, 1, -1},
        {"rejecting checker, two views", -1.0, true, 0.0, 2, -1},
        {"rejecting checker not asked", -1.0, false, 0.0, 1, 0},
        {"shape placed outside the frame", 1.0, false, 3.0, 1, -1},
    };
    const cv::Mat frame = syntheticFaceFrame(kFrameSize, kFace);
    SyntheticTrackerOptions reference;
    // Supplies the shape that the single-view cases must reproduce exactly, whether their checker
    // accepts or rejects.
    LandmarkTracker accepted(writeModel("accepting", reference));
    ASSERT_EQ(trackFrame(accepted, frame), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticTrackerOptions options;
        options.checkerBias = c.checkerBias;
        options.placement[2] = c.placementX;
        options.fitter.views = c.views;
        LandmarkTracker tracker(writeModel("failures", options));
        EXPECT_EQ(trackFrame(tracker, frame, -1, c.checkFailure), c.expected);
        // A frame without a face sets the counter to -1, but these failures come after a detection
        // and keep it at 1. A caller who wants a new detection has to call requestDetection, or
        // the next frame continues from the failed one.
        EXPECT_EQ(tracker.frameCounter, 1) << "left to the caller";
        if (c.placementX == 0.0 && c.views == 1) { // the fitted shape stays, rejected or not
            // Models with two views are left out, because the reference was fitted with another
            // model.
            EXPECT_TRUE(sameValues(tracker.shape, accepted.shape));
        }
        if (c.placementX != 0.0) {
            // No template could be cut outside the frame, and the empty rectangle records that.
            EXPECT_EQ(tracker.templateRect.area(), 0);
        }
    }
}

TEST_F(TrackerTest, ContinuedFramesKeepTheTrackerStorage)
{
    LandmarkTracker tracker(*modelPath);
    const double* shapeData = tracker.shape.ptr<double>();
    const cv::Mat frame = faceFrame();
    ASSERT_EQ(trackFrame(tracker, frame), 0);
    // One detected and one continued frame come first, so that buffers first needed by either path
    // exist before their addresses are noted.
    ASSERT_EQ(trackFrame(tracker, frame, -1, false, kNarrow), 0);
    const uchar* small = tracker.faceTemplate.picture().data;
    // datastart is the beginning of the underlying buffer. Unlike data, it stays the same when the
    // matrix is a view that starts elsewhere in that buffer.
    const uchar* templ = tracker.faceTemplate.pixels().datastart;
    const uchar* scores = tracker.faceTemplate.scores().datastart;
    for (int f = 0; f < 3; ++f) {
        ASSERT_EQ(trackFrame(tracker, frame, -1, false, kNarrow), 0);
        EXPECT_EQ(tracker.shape.ptr<double>(), shapeData);
        EXPECT_EQ(tracker.faceTemplate.picture().data, small);
        EXPECT_EQ(tracker.faceTemplate.pixels().datastart, templ);
        EXPECT_EQ(tracker.faceTemplate.scores().datastart, scores);
    }
}

TEST_F(TrackerTest, FrameFromAGivenShapeDependsOnThatShapeAndFrameOnly)
{
    // The start shape: the first fit, moved a little.
    LandmarkTracker source(*modelPath);
    ASSERT_EQ(trackFrame(source, faceFrame()), 0);
    cv::Mat start = source.shape.clone();
    // rowRange shares the data of start, so this writes into it. Only the x rows change, which
    // moves the shape 3 pixels to the right.
    start.rowRange(0, kPoints) += 3.0;

    // One tracker comes from another picture, the other is fresh: the frame
    // from the given shape fits and cuts its template the same in both.
    LandmarkTracker fresh(*modelPath), used(*modelPath);
    // Leaves a pose, a template and a counter of 2 that belong to a face 40 and 20 pixels away.
    // Anything of it that leaked into trackFrom would show against the fresh tracker.
    ASSERT_EQ(trackFrame(used, faceFrame(kFace + cv::Point(40, 20))), 0);
    ASSERT_EQ(trackFrame(used, faceFrame(kFace + cv::Point(40, 20)), -1, false, kNarrow), 0);
    const cv::Mat frame = faceFrame();
    ASSERT_EQ(fresh.trackFrom(frame, start, kNarrow, 5, 3.0, 0.01, false), 0);
    ASSERT_EQ(used.trackFrom(frame, start, kNarrow, 5, 3.0, 0.01, false), 0);
    EXPECT_TRUE(sameValues(used.shape, fresh.shape));
    EXPECT_EQ(used.templateRect, fresh.templateRect);
    EXPECT_TRUE(sameValues(used.faceTemplate.pixels(), fresh.faceTemplate.pixels()));
    // A frame from a given shape counts like a detection, so the schedule starts again from it.
    EXPECT_EQ(used.frameCounter, 1);
    EXPECT_FALSE(used.lastStart.fromDetection);
    EXPECT_TRUE(used.lastStart.fromShape);
    // Neither the detector nor the template search ran, so there is no face rectangle to report.
    EXPECT_EQ(used.lastStart.face, cv::Rect());

    // The next frame continues from it.
    ASSERT_EQ(trackFrame(used, frame, -1, false, kNarrow), 0);
    EXPECT_FALSE(used.lastStart.fromDetection);
    // The fresh tracker supplies the expected position, because the used one has already renewed
    // its own rectangle in this frame. Both were equal after trackFrom.
    EXPECT_EQ(used.lastStart.face.tl(), fresh.templateRect.tl()) << "re-located where it was";
    EXPECT_EQ(used.frameCounter, 2);

    // A shape of another landmark count or type is refused before anything changes.
    const double* storage = used.shape.ptr<double>();
    const cv::Mat kept = used.shape.clone();
    // Each matrix breaks one condition only: 14 doubles have the wrong length, 12 floats the wrong
    // type.
    for (const cv::Mat& wrong : {cv::Mat(cv::Mat::zeros(2 * kPoints + 2, 1, CV_64F)),
                                 cv::Mat(cv::Mat::zeros(2 * kPoints, 1, CV_32F))}) {
        EXPECT_THROW(used.trackFrom(frame, wrong, kNarrow, 5, 3.0, 0.01, false), cv::Exception);
        // Address, values and counter together show that the argument is checked before the
        // tracker's state is touched.
        EXPECT_EQ(used.shape.ptr<double>(), storage);
        EXPECT_TRUE(sameValues(used.shape, kept));
        EXPECT_EQ(used.frameCounter, 2);
    }
}
