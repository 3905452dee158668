// The CNN detector's keypoint start of a face the HOG detector found, with the
// shipped model: validation photos whose HOG placement leads the first fit
// astray (a turned filter's start taken to a turned pose, a near-profile
// fitted frontal) are fitted right from their detection because the
// keypoints on their box start a fit of their own; the CNN's face on a box is
// the one over it, none on a box beside every face, none without the network;
// it is asked only for a HOG fit the checker does not score beyond doubt, and
// its fit replaces only a lower-scored one.

#include "FaceData.h"
#include "FacePoses.h"
#include "Metrics.h"
#include "StillTracking.h"
#include "track/FrameTracker.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <functional>
#include <string>
#include <utility>

namespace {

const char* const kModel = LQ_SOURCE_DIR "/lib/face2.tracker.data";

struct Photo {
    cv::Mat grey;
    cv::Mat shape;
};

// A photo of the shared data by its path below faces/ without the suffix;
// empty where absent.
Photo loadPhoto(const std::string& name)
{
    const std::string base = std::string(LQ_DATA_DIR) + "/faces/" + name;
    return {cv::imread(base + ".jpg", cv::IMREAD_GRAYSCALE), readPointsFile(base + ".pts")};
}

// The third frame's shape of the photo shown as a still from a detection.
cv::Mat thirdFrame(const TrackingSettings& settings, const cv::Mat& grey, bool& tracked)
{
    FrameTracker tracker(kModel, settings);
    const std::vector<StillFrame> frames = trackStill(tracker, grey, 3);
    tracked = frames.front().result.tracked && frames.back().result.tracked;
    return frames.back().shape;
}

} // namespace

TEST(HogKeypointStart, FacesTheHogPlacementLeadsAstrayAreFittedFromTheKeypoints)
{
    // Validation faces (index % 5 == 4 of their folders) and their error
    // with and without the keypoint start, as the evaluator shows them:
    // 300-W markup by the eye-corner distance, aflw2000 (yaw -24, 74 and 61
    // degrees) by the turned faces' measure of points 17-67.
    struct Case {
        const char* photo;
        bool turnedMeasure;
        double astray; // the error without the keypoint start is above this
        double right;  // and with it below this
    };
    const Case cases[] = {
        {"helen-train/2246883372_1", false, 0.15, 0.06},
        {"aflw2000/image03563", true, 0.08, 0.04},
        {"aflw2000/image01736", true, 0.08, 0.04},
        {"aflw2000/image03434", true, 0.08, 0.04},
    };
    TrackingSettings without;
    without.keypointStartsOnHogFaces = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.photo);
        const Photo photo = loadPhoto(c.photo);
        if (photo.grey.empty() || photo.shape.rows != 136)
            GTEST_SKIP() << "no faces/" << c.photo << " in " << LQ_DATA_DIR;
        if (!FrameTracker(kModel).tracker().faceSearch.usesCnn())
            GTEST_SKIP() << "the face detector network is not installed (scripts/install-deps.sh)";
        const auto error = [&](const cv::Mat& shape) {
            return c.turnedMeasure ? boxNormalisedInnerError(shape, photo.shape)
                                   : normalisedMeanError(shape, photo.shape);
        };
        bool tracked = false;
        const cv::Mat astray = thirdFrame(without, photo.grey, tracked);
        ASSERT_TRUE(tracked);
        ASSERT_GT(error(astray), c.astray) << "the placement no longer leads this face astray: it tests nothing";
        const cv::Mat fitted = thirdFrame(TrackingSettings(), photo.grey, tracked);
        EXPECT_TRUE(tracked);
        EXPECT_LT(error(fitted), c.right);
    }
}

TEST(HogKeypointStart, TheCnnFaceOnABoxIsTheOneOverIt)
{
    const Photo photo = loadPhoto("helen-train/2246883372_1");
    if (photo.grey.empty())
        GTEST_SKIP() << "no faces/helen-train/2246883372_1 in " << LQ_DATA_DIR;
    FrameTracker tracker(kModel);
    FaceSearch& search = tracker.tracker().faceSearch;
    if (!search.usesCnn())
        GTEST_SKIP() << "the face detector network is not installed (scripts/install-deps.sh)";
    const cv::Rect2d truth = shapeBounds(photo.shape);
    const cv::Rect onFace(cvRound(truth.x), cvRound(truth.y), cvRound(truth.width), cvRound(truth.height));

    const FoundFace face = search.cnnFaceOn(photo.grey, onFace);
    ASSERT_TRUE(face.found());
    EXPECT_EQ(face.source, FoundFace::Source::Cnn);
    EXPECT_GE(face.confidence, search.settings().cnnMinScore);
    const double shared = (face.rect & onFace).area();
    EXPECT_GE(shared / (face.rect.area() + onFace.area() - shared), FaceSearch::cnnOnFaceOverlap);
    EXPECT_TRUE(onFace.contains(face.keypoints[CnnFace::NoseTip]));

    // A box of the same size beside the face (its square still holds part
    // of the face, but no CNN face overlaps the box), a box beyond the frame
    // and an empty one: none.
    const cv::Rect beside = onFace + cv::Point(-onFace.width, -onFace.height);
    for (const cv::Rect& box : {beside, cv::Rect(-500, -500, 100, 100), cv::Rect()}) {
        SCOPED_TRACE(box);
        EXPECT_FALSE(search.cnnFaceOn(photo.grey, box).found());
    }

    FaceSearch::Settings noNetwork = search.settings();
    noNetwork.cnnNetwork.clear();
    FaceSearch withoutNetwork(noNetwork);
    EXPECT_FALSE(withoutNetwork.cnnFaceOn(photo.grey, onFace).found());
}

TEST(HogKeypointStart, AskedOnlyWhereTheHogFitIsInDoubtAndKeptOnlyWhereItScoresHigher)
{
    // HOG faces of validation photos, their first fit scored by the checker
    // -0.5 (astray), 0.94 (convincing, not beyond doubt; the keypoint
    // start's fit scores a little higher) and 1.82: the CNN's face is asked
    // for the first two alone; the fit is the keypoint start's where it
    // scores higher and, without a CNN face, the HOG face's own.
    struct Case {
        const char* photo;
        bool asked;
        bool kept; // the keypoint start's fit is the frame's
    };
    const Case cases[] = {
        {"helen-train/2246883372_1", true, true},
        {"helen-train/1793202210_1", true, true},
        {"helen-train/114487865_1", false, false},
    };
    const TrackingSettings defaults;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.photo);
        const Photo photo = loadPhoto(c.photo);
        if (photo.grey.empty())
            GTEST_SKIP() << "no faces/" << c.photo << " in " << LQ_DATA_DIR;
        FrameTracker tracker(kModel);
        LandmarkTracker& t = tracker.tracker();
        if (!t.faceSearch.usesCnn())
            GTEST_SKIP() << "the face detector network is not installed (scripts/install-deps.sh)";
        const FoundFace hog = t.faceSearch.find(photo.grey, nullptr);
        ASSERT_EQ(hog.source, FoundFace::Source::Hog);
        cv::Mat shape;
        const auto fitBest = [&](const std::function<FoundFace()>& keypointFace) {
            t.starts.start(hog, t.fitter, shape);
            const double score = t.starts.fitBest(hog, photo.grey, defaults.wideWindows, defaults.iterations,
                                                  defaults.clamp, defaults.tolerance, t.fitter, t.checker, shape,
                                                  keypointFace);
            return std::make_pair(score, shape.clone());
        };
        const auto withoutCnn = fitBest(nullptr);
        int asked = 0;
        const FoundFace cnn = t.faceSearch.cnnFaceOn(photo.grey, hog.rect);
        const auto withCnn = fitBest([&] {
            ++asked;
            return cnn;
        });
        EXPECT_EQ(asked, c.asked ? 1 : 0);
        EXPECT_GE(withCnn.first, withoutCnn.first) << "a keypoint start's fit is kept only where it scores higher";
        if (c.kept) {
            EXPECT_GT(withCnn.first, withoutCnn.first);
        } else {
            EXPECT_EQ(withCnn.first, withoutCnn.first);
            EXPECT_EQ(cv::norm(withCnn.second, withoutCnn.second, cv::NORM_INF), 0.0);
        }
        // No CNN face on the box: the HOG face's fits alone, bit for bit.
        const auto noFace = fitBest([] { return FoundFace(); });
        EXPECT_EQ(noFace.first, withoutCnn.first);
        EXPECT_EQ(cv::norm(noFace.second, withoutCnn.second, cv::NORM_INF), 0.0);
    }
}
