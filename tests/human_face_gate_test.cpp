// The human-face gate on starts from a found face: without its network it
// admits every face; the network's features of a square are those of the
// square wherever it lies (black beyond the frame); an animal face that the
// HOG detector finds is not tracked, with the check and
// without; human validation faces that score just above the gate's
// threshold are tracked; and the probe's fit separates what it is given.

#include "DetectorSupport.h"
#include "FaceData.h"
#include "StillTracking.h"
#include "detect/CnnFaceDetector.h"
#include "detect/HumanFaceGate.h"
#include "detect/LogisticProbe.h"
#include "track/FrameTracker.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

const char* const kModel = LQ_SOURCE_DIR "/lib/face2.tracker.data";

bool networkInstalled() { return CnnFaceDetector(CnnFaceDetector::defaultNetworkPath()).loaded(); }

cv::Mat randomPicture(int rows, int cols, unsigned seed)
{
    cv::Mat picture(rows, cols, CV_8U);
    cv::theRNG().state = seed;
    cv::randu(picture, 0, 256);
    return picture;
}

} // namespace

TEST(HumanFaceGate, WithoutItsNetworkEveryFaceIsAdmitted)
{
    const cv::Mat picture = randomPicture(240, 320, 1);
    HumanFaceGate none;
    EXPECT_FALSE(none.judges());
    EXPECT_TRUE(none.admits(picture, cv::Rect(100, 80, 60, 60)));
    EXPECT_TRUE(std::isnan(none.score(picture, cv::Rect(100, 80, 60, 60))));
    EXPECT_TRUE(CnnFaceDetector().centreFeatures(picture, {160, 120}, 100).empty());
    // Without the network a run tracks as before the gate (the frame policy
    // makes its gate from the settings' network).
    TrackingSettings settings;
    settings.faceNetwork.clear();
    FrameTracker tracker(kModel, settings);
    EXPECT_FALSE(tracker.tracker().starts.humanFaces.judges());
    EXPECT_TRUE(tracker.tracker().starts.humanFacesOnly);
}

TEST(HumanFaceGate, FeaturesAreThoseOfTheSquareWhereverItLies)
{
    if (!networkInstalled())
        GTEST_SKIP() << "the face detector network is not installed (scripts/install-deps.sh)";
    CnnFaceDetector network(CnnFaceDetector::defaultNetworkPath());
    const cv::Mat picture = randomPicture(200, 260, 2);
    // The same square cut from the picture laid on a larger black one.
    const int margin = 120;
    cv::Mat larger(picture.rows + 2 * margin, picture.cols + 2 * margin, CV_8U, cv::Scalar(0));
    picture.copyTo(larger(cv::Rect(margin, margin, picture.cols, picture.rows)));
    struct Case {
        cv::Point2d centre;
        double side;
    };
    for (const Case& c : {Case{{130, 100}, 120}, Case{{10, 15}, 150}, Case{{250, 190}, 90}, Case{{-40, 100}, 60}}) {
        SCOPED_TRACE(cv::format("centre %.0f,%.0f side %.0f", c.centre.x, c.centre.y, c.side));
        const cv::Mat f = network.centreFeatures(picture, c.centre, c.side);
        ASSERT_EQ(f.total(), static_cast<size_t>(CnnFaceDetector::kFeatureCount));
        double lowest = 0.0;
        cv::minMaxLoc(f, &lowest);
        EXPECT_GE(lowest, 0.0) << "activations after their ReLU";
        const cv::Mat g = network.centreFeatures(larger, c.centre + cv::Point2d(margin, margin), c.side);
        EXPECT_EQ(cv::norm(f, g, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(f, network.centreFeatures(picture, c.centre, c.side), cv::NORM_INF), 0.0)
            << "the same features every time";
    }
}

TEST(HumanFaceGate, AnimalFaceTheHogDetectorFindsIsNotTracked)
{
    // A dog of negatives/animals held out of every training (index 14, %5 == 4)
    // on which the HOG whole scan puts a box and whose fit the checker
    // accepts (the fits and the checker alone track it): the gate dismisses it.
    const std::string file = std::string(LQ_DATA_DIR) + "/negatives/animals/ref_dog_pixabay_dog_000409.jpg";
    const cv::Mat grey = cv::imread(file, cv::IMREAD_GRAYSCALE);
    if (grey.empty())
        GTEST_SKIP() << "animal photo " << file << " not found";
    if (!networkInstalled())
        GTEST_SKIP() << "the face detector network is not installed (scripts/install-deps.sh)";
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check ? "with the check" : "without the check");
        TrackingSettings settings;
        settings.checkFailure = check;
        FrameTracker tracker(kModel, settings);
        const FoundFace face = FaceSearch().find(grey, nullptr);
        ASSERT_EQ(face.source, FoundFace::Source::Hog) << "the case needs a HOG box";
        HumanFaceGate& gate = tracker.tracker().starts.humanFaces;
        EXPECT_LT(gate.score(grey, face.rect), gate.probe().threshold);
        const std::vector<StillFrame> frames = trackStill(tracker, grey, 3);
        EXPECT_TRUE(frames.front().result.faceFound) << "fitted, then dismissed";
        for (const StillFrame& frame : frames)
            EXPECT_FALSE(frame.result.tracked);
    }
}

TEST(HumanFaceGate, HumanFacesJustAboveTheThresholdAreTracked)
{
    // Validation faces (index % 5 == 4) whose found face scores lowest above
    // the gate's threshold: a CNN face of helen-train and a HOG face of aflw2000.
    if (!networkInstalled())
        GTEST_SKIP() << "the face detector network is not installed (scripts/install-deps.sh)";
    for (const char* name : {"helen-train/2181559194_1", "aflw2000/image04356"}) {
        SCOPED_TRACE(name);
        const std::string base = std::string(LQ_DATA_DIR) + "/faces/" + name;
        const cv::Mat grey = cv::imread(base + ".jpg", cv::IMREAD_GRAYSCALE);
        const cv::Mat annotated = readPointsFile(base + ".pts");
        if (grey.empty() || annotated.empty())
            GTEST_SKIP() << "validation photo " << base << " not found";
        for (const bool check : {false, true}) {
            SCOPED_TRACE(check ? "with the check" : "without the check");
            TrackingSettings settings;
            settings.checkFailure = check;
            FrameTracker tracker(kModel, settings);
            FaceSearch search;
            search.setShapeMean(tracker.tracker().fitter.shapeModel.mean);
            const FoundFace face = search.find(grey, nullptr);
            ASSERT_TRUE(face.found());
            HumanFaceGate& gate = tracker.tracker().starts.humanFaces;
            const double score = gate.score(grey, face.rect);
            EXPECT_GE(score, gate.probe().threshold);
            EXPECT_LT(score, gate.probe().threshold + 1.0) << "near the limit";
            const std::vector<StillFrame> frames = trackStill(tracker, grey, 3);
            EXPECT_TRUE(frames.front().result.tracked) << "from the first frame";
            EXPECT_TRUE(frames.back().result.tracked);
            EXPECT_GT(shapeBoxOverlap(frames.back().shape, annotated), 0.5) << "on the face";
        }
    }
}

TEST(LogisticProbe, SeparatesTwoCloudsAndItsQuantileCountsFromBelow)
{
    // Two classes apart along the second feature only, 30 against 600 rows
    // (each class weighs half), the first feature on another scale.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    cv::Mat rows(630, 3, CV_64F);
    std::vector<bool> positive;
    for (int i = 0; i < rows.rows; ++i) {
        const bool p = i >= 30;
        rows.at<double>(i, 0) = 100.0 * noise(random);
        rows.at<double>(i, 1) = (p ? 2.0 : -2.0) + noise(random);
        rows.at<double>(i, 2) = 5.0 + noise(random);
        positive.push_back(p);
    }
    const LinearScore score = fitLogisticProbe(rows, positive, 0.01);
    ASSERT_EQ(score.weights.size(), 3u);
    EXPECT_GT(score.weights[1], 1.0);
    EXPECT_LT(std::fabs(score.weights[0]) * 100.0, 0.5 * score.weights[1]) << "the noise feature weighs little";
    int wrong = 0;
    for (int i = 0; i < rows.rows; ++i)
        wrong += (score(rows.ptr<double>(i)) > 0.0) != positive[static_cast<size_t>(i)];
    EXPECT_LT(wrong, 20);
    const double balance[] = {0.0, 0.0, 5.0};
    EXPECT_NEAR(score(balance), 0.0, 1.0) << "halfway between the classes, whatever their counts";

    EXPECT_EQ(lowerQuantile({5, 1, 4, 2, 3}, 0.0), 1.0);
    EXPECT_EQ(lowerQuantile({5, 1, 4, 2, 3}, 0.4), 3.0) << "two of five lie below";
    EXPECT_EQ(lowerQuantile({5, 1, 4, 2, 3}, 0.99), 5.0);
}
