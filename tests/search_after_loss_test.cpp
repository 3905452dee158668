// The search while no face is tracked, with the shipped model, on validation
// photos placed as the validation clips show them: a box that the rolled
// scan finds on the brow and eye of a face the detector does not find is not
// started from (no fit from it satisfies the failure checker), with the
// failure check or without it, and the searches after it go on with their
// schedule; a face that only a rolled scan finds is tracked in the frame of
// that scan's first turn after a loss, before the finer scan has had its; a
// face tilted so that only a scan turned by 15 degrees finds it is tracked
// from the first frame of a run. These are the HOG stages' schedule: the CNN
// detector, which finds these faces in its own stage, is left out.

#include "DetectorSupport.h"
#include "FaceData.h"
#include "Metrics.h"
#include "track/FrameTracker.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const char* const kModel = LQ_SOURCE_DIR "/lib/face2.tracker.data";
using Stage = FaceSearch::Stage;

// A validation photo of helen-train turned by `degrees` (anticlockwise on
// the screen) and scaled about its landmarks' centre, which goes to `to`,
// on a flat 640 x 480 background of its mean grey, and its annotation moved
// along into `placed` where given; empty when the data is absent.
cv::Mat placedPhoto(const std::string& name, double degrees, double scale, cv::Point2d to,
                    cv::Mat* placed = nullptr)
{
    const std::string base = std::string(LQ_DATA_DIR) + "/faces/helen-train/" + name;
    const cv::Mat grey = cv::imread(base + ".jpg", cv::IMREAD_GRAYSCALE);
    if (grey.empty())
        return cv::Mat();
    const cv::Mat shape = readPointsFile(base + ".pts");
    const int n = shape.rows / 2;
    const cv::Point2d centre(cv::mean(shape.rowRange(0, n))[0], cv::mean(shape.rowRange(n, 2 * n))[0]);
    cv::Mat m = cv::getRotationMatrix2D(centre, degrees, scale);
    m.at<double>(0, 2) += to.x - centre.x;
    m.at<double>(1, 2) += to.y - centre.y;
    cv::Mat frame(480, 640, CV_8U, cv::Scalar(cv::mean(grey)[0]));
    cv::warpAffine(grey, frame, m, frame.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
    if (placed) {
        placed->create(2 * n, 1, CV_64F);
        for (int i = 0; i < n; ++i) {
            const double x = shape.at<double>(i), y = shape.at<double>(n + i);
            placed->at<double>(i) = m.at<double>(0, 0) * x + m.at<double>(0, 1) * y + m.at<double>(0, 2);
            placed->at<double>(n + i) = m.at<double>(1, 0) * x + m.at<double>(1, 1) * y + m.at<double>(1, 2);
        }
    }
    return frame;
}

TrackingSettings hogStagesAlone()
{
    TrackingSettings settings;
    settings.faceNetwork.clear();
    return settings;
}

bool ran(const FaceSearch& search, Stage stage)
{
    const std::vector<Stage>& stages = search.lastStages();
    return std::find(stages.begin(), stages.end(), stage) != stages.end();
}

} // namespace

TEST(SearchAfterLoss, BoxOnAPartOfAFaceIsNotStartedFrom)
{
    // A close-up lit from below, as in frame 76 of its clip: the detector
    // finds no face in it, and the clockwise rolled scan finds a box over
    // the subject's right eye and brow, from which the fit puts a small
    // face there.
    const cv::Mat frame = placedPhoto("1212934783_1", 6.728, 0.8544, cv::Point2d(259.43, 287.31));
    if (frame.empty())
        GTEST_SKIP() << "validation photo helen-train/1212934783_1 not found under " LQ_DATA_DIR "/faces";
    for (const bool check : {false, true}) {
        TrackingSettings settings = hogStagesAlone();
        settings.checkFailure = check;
        FrameTracker tracker(kModel, settings);
        const FrameResult first = tracker.track(frame);
        const FaceSearch& search = tracker.tracker().faceSearch;
        ASSERT_TRUE(first.faceFound) << "the case needs the rolled scan's box on the brow";
        ASSERT_EQ(search.lastStages().back(), Stage::RolledClockwise);
        EXPECT_FALSE(first.tracked) << "check " << check;
        EXPECT_LE(tracker.tracker().checkScore, 0.0) << "check " << check;
        // The box was no face to track: the next search keeps to the schedule
        // of searches that found nothing instead of running every stage.
        EXPECT_EQ(search.failedSearches(), 1u) << "check " << check;
        for (int i = 1; i <= 3; ++i) {
            const FrameResult next = tracker.track(frame);
            EXPECT_FALSE(next.tracked) << "frame " << i << ", check " << check;
            EXPECT_LT(search.lastStages().size(), search.stages().size()) << "frame " << i << ", check " << check;
        }
    }
}

TEST(SearchAfterLoss, RolledFaceIsFoundAtTheRolledScansFirstTurnBeforeTheFinerScan)
{
    // Turned by 20 degrees with its own roll: only the anticlockwise rolled
    // scan finds it.
    const cv::Mat face = placedPhoto("2138681738_1", 20.0, 0.8, cv::Point2d(320.0, 240.0));
    if (face.empty())
        GTEST_SKIP() << "validation photo helen-train/2138681738_1 not found under " LQ_DATA_DIR "/faces";
    FrameTracker tracker(kModel, hogStagesAlone());
    FaceSearch& search = tracker.tracker().faceSearch;
    for (const Stage stage : {Stage::Whole, Stage::Between, Stage::Finer, Stage::RolledClockwise})
        ASSERT_FALSE(search.run(stage, face, nullptr).found()) << "the case needs a face only the rolled scan finds";
    ASSERT_TRUE(search.run(Stage::RolledAnticlockwise, face, nullptr).found());

    // A face-free first frame runs every stage and loses; from then on the
    // face is in view and the schedule's turns come round.
    const cv::Mat empty(480, 640, CV_8U, cv::Scalar(cv::mean(face)[0]));
    ASSERT_FALSE(tracker.track(empty).tracked);
    bool finerRan = false;
    int frames = 0;
    for (; frames < 90; ++frames) {
        const FrameResult result = tracker.track(face);
        const bool rolled = ran(search, Stage::RolledAnticlockwise);
        if (result.tracked) {
            EXPECT_TRUE(rolled) << "tracked in the frame the anticlockwise scan ran";
            break;
        }
        EXPECT_FALSE(rolled) << "frame " << frames << ": the scan that finds the face ran and it was not tracked";
        finerRan = finerRan || ran(search, Stage::Finer);
    }
    EXPECT_LT(frames, 90) << "never tracked";
    EXPECT_FALSE(finerRan) << "the rolled scans take their turns before the finer one";
}

TEST(SearchAfterLoss, TiltedFaceIsTrackedFromTheFirstFrame)
{
    // Turned with its own roll so that, of all the stages, only one of the
    // scans turned by 15 degrees finds it.
    struct Case {
        double degrees; // anticlockwise on the screen
        Stage finder;
    };
    const Case cases[] = {{-10.0, Stage::SlightlyRolledClockwise}, {14.0, Stage::SlightlyRolledAnticlockwise}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.degrees);
        cv::Mat annotation;
        const cv::Mat face = placedPhoto("2138681738_1", c.degrees, 0.85, cv::Point2d(320.0, 240.0), &annotation);
        if (face.empty()) {
            GTEST_SKIP() << "validation photo helen-train/2138681738_1 not found under " LQ_DATA_DIR "/faces";
        }
        FrameTracker tracker(kModel, hogStagesAlone());
        FaceSearch& search = tracker.tracker().faceSearch;
        for (const Stage stage : search.stages()) {
            if (stage != c.finder) {
                ASSERT_FALSE(search.run(stage, face, nullptr).found()) << "the case needs a face only that scan finds";
            }
        }
        const FrameResult first = tracker.track(face);
        EXPECT_TRUE(first.tracked);
        EXPECT_EQ(search.lastStages().back(), c.finder);
        // On the face: this face's turned jaw leaves the first fit at 12-19%
        // of the eye distance, but its box overlaps the annotation's by more
        // than half, as a confirmation's covering shape does.
        EXPECT_GT(shapeBoxOverlap(tracker.shape(), annotation), 0.5);
    }
}
