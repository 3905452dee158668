// Heads turned aside, with the shipped model: a validation face of aflw2000
// turned beyond 60 degrees is found and fitted in a view turned as far; a
// synthetic head (TurningHead: a frontal validation face's photo on the
// model's 3D shape) that turns from frontal to 70 degrees either way and back
// keeps its track in every frame, each fitted in the view of its pose; the
// synthetic head's truth turns as asked and lies on the face it draws.

#include "FaceData.h"
#include "FacePoses.h"
#include "TurningHead.h"
#include "track/FrameTracker.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <set>
#include <string>

namespace {

const char* const kModel = LQ_SOURCE_DIR "/lib/face2.tracker.data";

// An aflw2000 photo by its base name with its annotation; false when absent.
bool loadAflwFace(const std::string& name, AnnotatedFace& face)
{
    const std::string base = std::string(LQ_DATA_DIR) + "/faces/aflw2000/" + name;
    face.name = base + ".jpg";
    face.grey = cv::imread(face.name, cv::IMREAD_GRAYSCALE);
    face.shape = readPointsFile(base + ".pts");
    return !face.grey.empty() && face.shape.rows == 136;
}

// The yaw of the view a frame was fitted in, degrees.
double viewYaw(const FrameTracker& tracker, int view)
{
    return tracker.tracker().fitter.viewCentres.at(static_cast<size_t>(view)).at<double>(1) * 180.0 / CV_PI;
}

// The photo centred in a 640 x 480 frame, scaled to fill it, and its points moved along.
void fillFrame(const cv::Mat& photo, const cv::Mat& points, cv::Mat& frame, cv::Mat& moved)
{
    const double s = std::min(640.0 / photo.cols, 480.0 / photo.rows);
    const cv::Matx23d place(s, 0, 0.5 * (640 - s * photo.cols), 0, s, 0.5 * (480 - s * photo.rows));
    cv::warpAffine(photo, frame, place, cv::Size(640, 480), cv::INTER_AREA, cv::BORDER_CONSTANT);
    moved = points.clone();
    const int n = points.rows / 2;
    for (int i = 0; i < n; ++i) {
        moved.at<double>(i) = s * points.at<double>(i) + place(0, 2);
        moved.at<double>(n + i) = s * points.at<double>(n + i) + place(1, 2);
    }
}

} // namespace

TEST(TurnedHead, ProfileValidationFaceIsFoundAndFittedInATurnedView)
{
    // Validation face image00108 of aflw2000 (index % 5 == 4), yaw 82 degrees.
    AnnotatedFace face;
    if (!loadAflwFace("image00108", face))
        GTEST_SKIP() << "no faces/aflw2000/image00108 in " << LQ_DATA_DIR;
    FrameTracker tracker(kModel);
    FrameResult result;
    for (int frame = 0; frame < 3; ++frame)
        result = tracker.track(face.grey);
    ASSERT_TRUE(result.faceFound);
    EXPECT_TRUE(result.tracked);
    EXPECT_GT(viewYaw(tracker, result.view), 59.9);
    EXPECT_LT(boxNormalisedInnerError(tracker.shape(), face.shape), 0.05);
}

TEST(TurnedHead, SyntheticTurnIsFollowedThroughEveryView)
{
    AnnotatedFace face; // validation face image00056, frontal (yaw 0.8)
    if (!loadAflwFace("image00056", face))
        GTEST_SKIP() << "no faces/aflw2000/image00056 in " << LQ_DATA_DIR;
    FrameTracker tracker(kModel);
    TurningHead head(tracker.tracker().fitter.shapeModel, face.grey, face.shape);

    // Out to 70 degrees, back, out to -70 and back: 4 degrees a frame at most.
    const int frames = 80;
    std::set<double> views;
    double error = 0.0, worst = 0.0;
    for (int f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / (frames - 1);
        const double yaw = head.photoYaw() + ((t <= 0.5 ? 70.0 : -70.0) - head.photoYaw()) *
                                                 std::sin(2.0 * CV_PI * (t <= 0.5 ? t : t - 0.5));
        cv::Mat picture, points, frame, truth;
        head.render(yaw, picture, points);
        fillFrame(picture, points, frame, truth);
        const FrameResult result = tracker.track(frame);
        ASSERT_TRUE(result.tracked) << "frame " << f << ", yaw " << yaw;
        const double fitted = viewYaw(tracker, result.view);
        views.insert(fitted);
        // The view follows the pose: never two views' steps (20 degrees
        // and more) away from the head's yaw.
        EXPECT_LT(std::fabs(fitted - yaw), 36.0) << "frame " << f << ", yaw " << yaw;
        const double e = boxNormalisedInnerError(tracker.shape(), truth);
        error += e / frames;
        worst = std::max(worst, e);
    }
    EXPECT_GT(*views.rbegin(), 59.9);
    EXPECT_LT(*views.begin(), -59.9);
    EXPECT_TRUE(views.count(0.0)); // the frontal view's centre is exactly 0
    EXPECT_LT(error, 0.05);
    EXPECT_LT(worst, 0.12);
}

TEST(TurnedHead, TruthTurnsAsAskedAndMarksTheDrawnFace)
{
    AnnotatedFace face;
    if (!loadAflwFace("image00056", face))
        GTEST_SKIP() << "no faces/aflw2000/image00056 in " << LQ_DATA_DIR;
    FrameTracker tracker(kModel);
    ShapeModel& model = tracker.tracker().fitter.shapeModel;
    TurningHead head(model, face.grey, face.shape);
    cv::Mat picture, points, local, global;
    // At its own yaw the picture is the photo and the truth the model's fit of the annotation.
    head.render(head.photoYaw(), picture, points);
    EXPECT_LT(cv::norm(picture, face.grey, cv::NORM_L1) / picture.total(), 2.0);
    EXPECT_LT(boxNormalisedInnerError(points, face.shape), 0.03);
    // Turned, the model reads the truth's yaw back.
    for (const double yaw : {-60.0, 35.0, 70.0}) {
        head.render(yaw, picture, points);
        model.estimateParameters(points, local, global);
        EXPECT_NEAR(global.at<double>(2) * 180.0 / CV_PI, yaw, 1.0);
        // The near side of the picture changed, the background's corner did not.
        EXPECT_EQ(picture.at<unsigned char>(0, 0), face.grey.at<unsigned char>(0, 0));
    }
}
