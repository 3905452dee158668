// The CNN face detector in the search: without its network file (missing,
// or another file) the search is the HOG stages alone and says so once; the
// squares it looks at for small faces; the start from its keypoints carries
// the yaw they show; and with the network, from the first frame of a run, a
// validation face turned beyond 60 degrees and a small face, which the HOG
// stages do not find, are tracked.

#include "DetectorSupport.h"
#include "FaceData.h"
#include "Metrics.h"
#include "StillTracking.h"
#include "VideoFrames.h"
#include "detect/CnnFaceDetector.h"
#include "detect/KeypointPlacement.h"
#include "model/Rotations.h"
#include "track/FrameTracker.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char* const kModel = LQ_SOURCE_DIR "/lib/face2.tracker.data";
using Stage = FaceSearch::Stage;

bool hasCnnStage(const std::vector<Stage>& stages)
{
    for (const Stage s : stages)
        if (s == Stage::Cnn || s == Stage::CnnTiles)
            return true;
    return false;
}

TrackingSettings hogStagesAlone()
{
    TrackingSettings settings;
    settings.faceNetwork.clear();
    return settings;
}

} // namespace

TEST(CnnFaceDetector, WithoutItsNetworkTheSearchIsTheHogStagesAloneAndSaysWhy)
{
    const std::string wrong = std::string(LQ_BINARY_DIR) + "/cnn_test_not_the_network.onnx";
    std::ofstream(wrong) << "not a network";
    struct Case {
        std::string path;
        const char* why;
    };
    const Case cases[] = {{std::string(LQ_BINARY_DIR) + "/no-such-folder/face.onnx", "not found"},
                          {wrong, "SHA-256 differs"},
                          {LQ_BINARY_DIR, "not a regular file"}};
    const FaceSearch::Stage hogOnly[] = {Stage::Whole, Stage::Between, Stage::SlightlyRolledClockwise,
                                         Stage::SlightlyRolledAnticlockwise, Stage::RolledClockwise,
                                         Stage::RolledAnticlockwise, Stage::Finer};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        testing::internal::CaptureStderr();
        FaceSearch::Settings settings;
        settings.cnnNetwork = c.path;
        FaceSearch search(settings);
        FaceSearch again(settings); // said once per process and path
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(search.usesCnn());
        EXPECT_EQ(search.stages(), std::vector<Stage>(std::begin(hogOnly), std::end(hogOnly)));
        EXPECT_EQ(search.scanPixels(Stage::Cnn, cv::Size(640, 480)), 0.0);
        const cv::Mat blank(480, 640, CV_8U, cv::Scalar(100));
        EXPECT_FALSE(search.run(Stage::Cnn, blank, nullptr).found());
        EXPECT_TRUE(search.cnnFaces(blank).empty());
        EXPECT_NE(said.find("Face detector network " + c.path + ": "), std::string::npos) << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
        EXPECT_NE(said.find("HOG detector alone"), std::string::npos) << said;
        EXPECT_EQ(said.find("Face detector network", said.find("Face detector network") + 1), std::string::npos)
            << "said twice: " << said;
        EXPECT_NE(CnnFaceDetector(c.path).error().find(c.why), std::string::npos);
    }
    // No path at all: nothing to say.
    testing::internal::CaptureStderr();
    FaceSearch::Settings none;
    none.cnnNetwork.clear();
    const FaceSearch search(none);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(hasCnnStage(search.stages()));
    std::remove(wrong.c_str());

    // A tracker without the network still tracks with the HOG detector.
    const std::string photo = std::string(LQ_DATA_DIR) + "/faces/afw/442651885_1.jpg";
    const cv::Mat grey = cv::imread(photo, cv::IMREAD_GRAYSCALE);
    if (grey.empty())
        GTEST_SKIP() << "photo " << photo << " not found";
    FrameTracker tracker(kModel, hogStagesAlone());
    EXPECT_TRUE(trackStill(tracker, padInto(grey), 3).back().result.tracked);
}

TEST(CnnFaceDetector, SquaresForSmallFacesCoverTheFrameHalfASquareApart)
{
    struct Case {
        cv::Size frame;
        int side, across, down;
    };
    const Case cases[] = {{{640, 480}, 320, 3, 2}, {{1280, 720}, 480, 5, 2}, {{300, 300}, 200, 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        const std::vector<cv::Rect> tiles = FaceSearch::cnnTiles(c.frame);
        ASSERT_EQ(tiles.size(), static_cast<size_t>(c.across * c.down));
        cv::Mat covered(c.frame, CV_8U, cv::Scalar(0));
        for (const cv::Rect& tile : tiles) {
            EXPECT_EQ(tile.width, c.side);
            EXPECT_EQ(tile.height, c.side);
            EXPECT_EQ(tile & cv::Rect(cv::Point(), c.frame), tile) << "inside the frame";
            covered(tile).setTo(255);
        }
        EXPECT_EQ(cv::countNonZero(covered), c.frame.area()) << "every pixel in a square";
        // Neighbours at most half a square apart.
        EXPECT_LE(tiles[1].x - tiles[0].x, c.side / 2 + 1);
    }
    EXPECT_EQ(FaceSearch::cnnTiles(cv::Size(640, 480))[4], cv::Rect(160, 160, 320, 320));
}

TEST(CnnFaceDetector, KeypointStartCarriesTheYawAndRollTheKeypointsShow)
{
    FrameTracker tracker(kModel, hogStagesAlone());
    const cv::Mat mean = tracker.tracker().fitter.shapeModel.mean;
    const int n = mean.rows / 3;
    ASSERT_EQ(n, 68);
    struct Case {
        double yaw, roll, scale;
        cv::Point2d at;
    };
    const Case cases[] = {{0.0, 0.0, 4.0, {320, 240}}, {40.0, 10.0, 3.0, {200, 260}}, {-65.0, -8.0, 5.0, {400, 200}},
                          {20.0, 25.0, 2.0, {100, 100}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaw);
        // The model's mean seen at that pose: its keypoints as the network
        // would give them, the shape the start should be.
        cv::Mat rotation;
        eulerToRotation(0.0, c.yaw * CV_PI / 180.0, c.roll * CV_PI / 180.0, rotation);
        cv::Mat seen(2 * n, 1, CV_64F);
        for (int i = 0; i < n; ++i) {
            const cv::Vec3d p(mean.at<double>(i), mean.at<double>(i + n), mean.at<double>(i + 2 * n));
            seen.at<double>(i) = c.at.x + c.scale * (rotation.at<double>(0, 0) * p[0] + rotation.at<double>(0, 1) * p[1] +
                                                     rotation.at<double>(0, 2) * p[2]);
            seen.at<double>(i + n) = c.at.y + c.scale * (rotation.at<double>(1, 0) * p[0] +
                                                         rotation.at<double>(1, 1) * p[1] + rotation.at<double>(1, 2) * p[2]);
        }
        const auto centre = [&](int first, int last) {
            cv::Point2d sum;
            for (int i = first; i <= last; ++i)
                sum += cv::Point2d(seen.at<double>(i), seen.at<double>(i + n));
            return sum / (last - first + 1);
        };
        std::array<cv::Point2d, 6> keypoints{};
        keypoints[CnnFace::EyeOnLeft] = centre(36, 41);
        keypoints[CnnFace::EyeOnRight] = centre(42, 47);
        keypoints[CnnFace::NoseTip] = (centre(30, 30) + centre(33, 33)) / 2;
        keypoints[CnnFace::Mouth] = centre(48, 59);
        keypoints[CnnFace::EarOnLeft] = keypoints[CnnFace::EarOnRight] = cv::Point2d(-1e6, 1e6); // not used

        cv::Mat start;
        double yaw = 0.0;
        ASSERT_TRUE(placeByKeypoints(mean, keypoints, start, &yaw));
        // The model's parameters of the start: the pose it shows.
        cv::Mat local, global;
        tracker.tracker().fitter.shapeModel.estimateParameters(start, local, global);
        EXPECT_NEAR(global.at<double>(2) * 180.0 / CV_PI, c.yaw, 6.0) << "yaw";
        EXPECT_NEAR(global.at<double>(3) * 180.0 / CV_PI, c.roll, 6.0) << "roll";
        const double eyes = cv::norm(keypoints[0] - keypoints[1]) + 1e-9;
        double error = 0.0;
        for (int i = 0; i < n; ++i)
            error += cv::norm(cv::Point2d(start.at<double>(i) - seen.at<double>(i),
                                          start.at<double>(i + n) - seen.at<double>(i + n)));
        EXPECT_LT(error / n / (c.scale * 25.0), 0.08) << "the start lies on the seen shape (eye distance " << eyes << ")";
    }
    // Not a 68-point model, or keypoints that coincide: no start.
    std::array<cv::Point2d, 6> same{};
    cv::Mat start;
    EXPECT_FALSE(placeByKeypoints(mean, same, start));
    EXPECT_FALSE(placeByKeypoints(mean.rowRange(0, 60).clone(), same, start));
}

// A face the HOG stages do not find, tracked with the network from the first
// frame of a run, the fit on the face (its box overlapping the annotation's
// by more than half).
void expectFoundByTheCnnAlone(const cv::Mat& frame, const cv::Mat& annotation)
{
    FrameTracker hog(kModel, hogStagesAlone());
    EXPECT_FALSE(trackStill(hog, frame, 1).back().result.faceFound) << "the case needs a face the HOG stages miss";
    FrameTracker tracker(kModel);
    if (!tracker.tracker().faceSearch.usesCnn())
        GTEST_SKIP() << "the face detector network is not installed (scripts/install-deps.sh)";
    const std::vector<StillFrame> frames = trackStill(tracker, frame, 3);
    EXPECT_TRUE(frames.front().result.tracked) << "from the first frame";
    EXPECT_TRUE(frames.back().result.tracked);
    EXPECT_GT(shapeBoxOverlap(frames.back().shape, annotation), 0.5);
}

TEST(CnnFaceDetector, ValidationFaceTurnedBeyondSixtyDegreesIsTracked)
{
    // Validation faces of aflw2000 (index % 5 == 4), yaw +82 and -103
    // degrees in its poses.tsv, padded into 640 x 480 as the evaluator shows them.
    for (const char* name : {"image00108", "image00032"}) {
        SCOPED_TRACE(name);
        const std::string base = std::string(LQ_DATA_DIR) + "/faces/aflw2000/" + name;
        const cv::Mat grey = cv::imread(base + ".jpg", cv::IMREAD_GRAYSCALE);
        cv::Mat shape = readPointsFile(base + ".pts");
        if (grey.empty() || shape.empty())
            GTEST_SKIP() << "validation photo " << base << " not found";
        const int n = shape.rows / 2;
        shape.rowRange(0, n) += (640 - grey.cols) / 2;
        shape.rowRange(n, 2 * n) += (480 - grey.rows) / 2;
        expectFoundByTheCnnAlone(padInto(grey), shape);
    }
}

TEST(CnnFaceDetector, SmallFaceIsTracked)
{
    // A validation face of helen-train scaled so that its points' box has a
    // side of 64 pixels (32 at the HOG scan's working size), on a flat
    // 640 x 480 picture of its mean grey.
    const std::string base = std::string(LQ_DATA_DIR) + "/faces/helen-train/114487865_1";
    const cv::Mat grey = cv::imread(base + ".jpg", cv::IMREAD_GRAYSCALE);
    const cv::Mat shape = readPointsFile(base + ".pts");
    if (grey.empty() || shape.empty())
        GTEST_SKIP() << "validation photo " << base << " not found";
    const cv::Rect2d box = shapeBounds(shape);
    const double scale = 64.0 / std::max(box.width, box.height);
    const cv::Point2d centre(box.x + box.width / 2, box.y + box.height / 2);
    cv::Mat m = cv::getRotationMatrix2D(centre, 0.0, scale);
    m.at<double>(0, 2) += 420 - centre.x;
    m.at<double>(1, 2) += 200 - centre.y;
    cv::Mat frame(480, 640, CV_8U, cv::Scalar(cv::mean(grey)[0]));
    cv::warpAffine(grey, frame, m, frame.size(), cv::INTER_AREA, cv::BORDER_TRANSPARENT);
    const int n = shape.rows / 2;
    cv::Mat placed = shape.clone();
    placed.rowRange(0, n) = shape.rowRange(0, n) * scale + m.at<double>(0, 2);
    placed.rowRange(n, 2 * n) = shape.rowRange(n, 2 * n) * scale + m.at<double>(1, 2);
    expectFoundByTheCnnAlone(frame, placed);
}

TEST(CnnFaceDetector, AnimalFacesTheNetworkScoresAsNearlyFrontalFacesGiveNoFace)
{
    // A cat and a dog of negatives/animals on which the network puts a box
    // scoring between the turned and the frontal faces' scores, its
    // keypoints nearly frontal: no stage finds a face, nothing is tracked.
    for (const char* name : {"src_cat_pixabay_cat_000276", "ref_dog_pixabay_dog_001082"}) {
        SCOPED_TRACE(name);
        const std::string file = std::string(LQ_DATA_DIR) + "/negatives/animals/" + name + ".jpg";
        const cv::Mat grey = cv::imread(file, cv::IMREAD_GRAYSCALE);
        if (grey.empty())
            GTEST_SKIP() << "animal photo " << file << " not found";
        TrackingSettings settings;
        settings.checkFailure = true;
        FrameTracker tracker(kModel, settings);
        FaceSearch& search = tracker.tracker().faceSearch;
        if (!search.usesCnn())
            GTEST_SKIP() << "the face detector network is not installed (scripts/install-deps.sh)";
        CnnFaceDetector network(search.settings().cnnNetwork);
        const std::vector<CnnFace> boxes = network.detect(grey, cv::Rect(), search.settings().cnnMinScore);
        ASSERT_FALSE(boxes.empty()) << "the case needs a box of the network";
        EXPECT_LT(boxes.front().score, search.settings().cnnFrontalMinScore);
        EXPECT_TRUE(search.cnnFaces(grey).empty());
        EXPECT_FALSE(search.find(grey, nullptr).found());
        for (const StillFrame& frame : trackStill(tracker, grey, 3))
            EXPECT_FALSE(frame.result.tracked);
    }
}
