// The turned and scaled starts of a frame that starts from a found face,
// with the shipped model: turning or scaling a pose turns or scales every
// projected point about the given point; a rolled face whose placed start
// leads the fit astray (the mouth onto the chin) is fitted right from its
// detection and stays right; so is a face whose placed start ends with the
// chin at the end of the beard (a scaled start); the patch experts agree
// more with the annotation than with it scaled; a face whose first fit is
// convincing keeps exactly that fit; a face the cascade found gets the one
// fit from its box.

#include "FaceData.h"
#include "track/FrameTracker.h"
#include "model/Rotations.h"
#include "VideoFrames.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kModel = LQ_SOURCE_DIR "/lib/face2.tracker.data";
const int kSecondOfFrames = 30;

bool sameValues(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// A validation photo of the folder by its base name; false when absent.
bool loadFace(const std::string& folder, const std::string& name, AnnotatedFace& face)
{
    for (const AnnotatedFace& f : loadFaceFolder(std::string(LQ_DATA_DIR) + "/faces/" + folder, false)) {
        if (f.name.size() >= name.size() + 4 &&
            f.name.compare(f.name.size() - name.size() - 4, name.size(), name) == 0) {
            face = f;
            face.grey = cv::imread(f.name, cv::IMREAD_GRAYSCALE);
            return !face.grey.empty();
        }
    }
    return false;
}

struct Frame {
    cv::Mat image; // 640 x 480 grey
    cv::Mat shape; // the annotation, moved along
};

// The photo turned by `degrees` (anticlockwise on the screen) and scaled
// about its landmarks' centre, which goes to `to`, on a flat background of
// the photo's mean grey: as the validation clips show their faces.
Frame turnedFace(const AnnotatedFace& face, double degrees, double scale, cv::Point2d to)
{
    const int n = face.shape.rows / 2;
    const cv::Point2d centre(cv::mean(face.shape.rowRange(0, n))[0], cv::mean(face.shape.rowRange(n, 2 * n))[0]);
    cv::Mat m = cv::getRotationMatrix2D(centre, degrees, scale);
    m.at<double>(0, 2) += to.x - centre.x;
    m.at<double>(1, 2) += to.y - centre.y;
    Frame frame;
    frame.image = cv::Mat(480, 640, CV_8U, cv::Scalar(cv::mean(face.grey)[0]));
    cv::warpAffine(face.grey, frame.image, m, frame.image.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
    frame.shape.create(2 * n, 1, CV_64F);
    const double* s = face.shape.ptr<double>();
    double* t = frame.shape.ptr<double>();
    for (int i = 0; i < n; ++i) {
        t[i] = m.at<double>(0, 0) * s[i] + m.at<double>(0, 1) * s[n + i] + m.at<double>(0, 2);
        t[n + i] = m.at<double>(1, 0) * s[i] + m.at<double>(1, 1) * s[n + i] + m.at<double>(1, 2);
    }
    return frame;
}

// The run loop's policy without the CNN detector's keypoint start of a HOG
// face, which mends some of these faces too (hog_keypoint_start_test): the
// turned and scaled starts are measured by themselves.
TrackingSettings withoutKeypointStarts()
{
    TrackingSettings settings;
    settings.keypointStartsOnHogFaces = false;
    return settings;
}

TrackingSettings placementAlone()
{
    TrackingSettings settings = withoutKeypointStarts();
    settings.rolledStarts.clear();
    settings.scaledStarts.clear();
    return settings;
}

TrackingSettings withoutScaledStarts()
{
    TrackingSettings settings = withoutKeypointStarts();
    settings.scaledStarts.clear();
    return settings;
}

// The frame is fitted more than `astray` off by a tracker with `without`
// (the fixture must lead that start astray), and by the default policy
// (without the keypoint starts) within `firstFrame` in the first frame, a
// detection, and within 0.08 after a second of frames.
void expectMendedFromDetection(const Frame& frame, const TrackingSettings& without, double astray,
                               double firstFrame)
{
    FrameTracker alone(kModel, without);
    ASSERT_TRUE(alone.track(frame.image).tracked);
    ASSERT_GT(normalisedMeanError(alone.shape(), frame.shape), astray)
        << "the fixture no longer leads the placed start astray: it tests nothing";

    FrameTracker tracker(kModel, withoutKeypointStarts());
    const FrameResult first = tracker.track(frame.image);
    ASSERT_TRUE(first.tracked);
    EXPECT_TRUE(first.startedFromDetection);
    EXPECT_LT(normalisedMeanError(tracker.shape(), frame.shape), firstFrame);
    for (int k = 1; k < kSecondOfFrames; ++k)
        ASSERT_TRUE(tracker.track(frame.image).tracked) << "frame " << k;
    EXPECT_LT(normalisedMeanError(tracker.shape(), frame.shape), 0.08);
}

} // namespace

TEST(RolledStart, TurningAPoseTurnsItsShapeAboutThePoint)
{
    FrameTracker tracker(kModel);
    ShapeModel& model = tracker.tracker().fitter.shapeModel;
    cv::Mat local = cv::Mat::zeros(model.modeCount(), 1, CV_64F);
    local.at<double>(0) = 2.0;
    local.at<double>(1) = -1.5;
    struct Case {
        double pose[6]; // scale, angles about x, y, z, translation
        double roll, cx, cy;
    };
    const Case cases[] = {
        {{2.0, 0.0, 0.0, 0.0, 320.0, 240.0}, 0.26, 320.0, 240.0},     // upright, about its own place
        {{1.5, 0.2, -0.35, 0.1, 300.0, 200.0}, -0.26, 350.0, 180.0}, // nodding and turned, about a point aside
        {{3.0, -0.1, 0.5, -0.6, 100.0, 400.0}, 1.2, 0.0, 0.0},       // far turned, about the frame's corner
        {{1.0, 0.3, 0.2, 0.4, 250.0, 250.0}, 0.0, 10.0, 20.0},       // no turn: nothing moves
    };
    for (const Case& c : cases) {
        cv::Mat global(6, 1, CV_64F, const_cast<double*>(c.pose));
        global = global.clone();
        cv::Mat before, after;
        model.computeShape2D(local, global, before);
        rollPose(global, c.roll, c.cx, c.cy);
        model.computeShape2D(local, global, after);
        EXPECT_DOUBLE_EQ(global.at<double>(0), c.pose[0]) << "the scale stays";
        const int n = before.rows / 2;
        double worst = 0.0;
        for (int i = 0; i < n; ++i) {
            const double dx = before.at<double>(i) - c.cx, dy = before.at<double>(n + i) - c.cy;
            const double x = c.cx + std::cos(c.roll) * dx - std::sin(c.roll) * dy;
            const double y = c.cy + std::sin(c.roll) * dx + std::cos(c.roll) * dy;
            worst = std::max(worst, std::hypot(after.at<double>(i) - x, after.at<double>(n + i) - y));
        }
        EXPECT_LT(worst, 1e-6) << "roll " << c.roll << " about (" << c.cx << ", " << c.cy << ")";
    }
}

TEST(ScaledStart, ScalingAPoseScalesItsShapeAboutThePoint)
{
    FrameTracker tracker(kModel);
    ShapeModel& model = tracker.tracker().fitter.shapeModel;
    cv::Mat local = cv::Mat::zeros(model.modeCount(), 1, CV_64F);
    local.at<double>(0) = -1.0;
    local.at<double>(2) = 2.5;
    struct Case {
        double pose[6]; // scale, angles about x, y, z, translation
        double scale, cx, cy;
    };
    const Case cases[] = {
        {{2.0, 0.0, 0.0, 0.0, 320.0, 240.0}, 0.85, 320.0, 240.0},     // upright, about its own place
        {{1.5, 0.2, -0.35, 0.1, 300.0, 200.0}, 1.15, 350.0, 180.0}, // nodding and turned, about a point aside
        {{3.0, -0.1, 0.5, -0.6, 100.0, 400.0}, 0.5, 0.0, 0.0},       // far turned, about the frame's corner
        {{1.0, 0.3, 0.2, 0.4, 250.0, 250.0}, 1.0, 10.0, 20.0},       // scale 1: nothing moves
    };
    for (const Case& c : cases) {
        cv::Mat global(6, 1, CV_64F, const_cast<double*>(c.pose));
        global = global.clone();
        cv::Mat before, after;
        model.computeShape2D(local, global, before);
        scalePose(global, c.scale, c.cx, c.cy);
        model.computeShape2D(local, global, after);
        for (int k = 1; k < 4; ++k)
            EXPECT_DOUBLE_EQ(global.at<double>(k), c.pose[k]) << "the angles stay";
        const int n = before.rows / 2;
        double worst = 0.0;
        for (int i = 0; i < n; ++i) {
            const double x = c.cx + c.scale * (before.at<double>(i) - c.cx);
            const double y = c.cy + c.scale * (before.at<double>(n + i) - c.cy);
            worst = std::max(worst, std::hypot(after.at<double>(i) - x, after.at<double>(n + i) - y));
        }
        EXPECT_LT(worst, 1e-6) << "scale " << c.scale << " about (" << c.cx << ", " << c.cy << ")";
    }
}

TEST(ScaledStart, PatchExpertsAgreeMoreWithTheFaceThanWithItScaled)
{
    // The criterion that chooses among the scaled starts' fits: on a real
    // photo the experts' response at the annotated landmarks is clearly
    // higher than at the annotation scaled about its centre.
    AnnotatedFace face;
    if (!loadFace("helen-train", "1793202210_1", face))
        GTEST_SKIP() << "no helen-train/1793202210_1 in " << LQ_DATA_DIR;
    const Frame frame = turnedFace(face, 0.0, 0.6, cv::Point2d(320.0, 240.0));
    FrameTracker tracker(kModel);
    LandmarkFitter& fitter = tracker.tracker().fitter;
    const auto alignmentAt = [&](double scale) {
        const int n = frame.shape.rows / 2;
        const double cx = cv::mean(frame.shape.rowRange(0, n))[0], cy = cv::mean(frame.shape.rowRange(n, 2 * n))[0];
        cv::Mat shape = frame.shape.clone();
        for (int i = 0; i < n; ++i) {
            shape.at<double>(i) = cx + scale * (shape.at<double>(i) - cx);
            shape.at<double>(n + i) = cy + scale * (shape.at<double>(n + i) - cy);
        }
        fitter.shapeModel.estimateParameters(shape, fitter.localParams, fitter.globalParams);
        return fitter.alignmentScore(frame.image);
    };
    const double right = alignmentAt(1.0);
    EXPECT_GT(right, 0.0);
    EXPECT_LT(right, 1.0);
    for (const double scale : {0.85, 1.15})
        EXPECT_GT(right, (1.0 + FoundFaceStarts::scaledStartAlignmentGain) * alignmentAt(scale)) << "scale " << scale;
}

TEST(ScaledStart, TallFitIsMendedFromItsDetection)
{
    // A bearded man's face: the fit from the placed start (and from the
    // turned ones) ends with the chin at the end of the beard, a shape some
    // 25% too tall that the checker accepts with doubt and that still covers
    // the detector's face. The start scaled by 0.85 ends right.
    AnnotatedFace face;
    if (!loadFace("helen-train", "1793202210_1", face))
        GTEST_SKIP() << "no helen-train/1793202210_1 in " << LQ_DATA_DIR;
    expectMendedFromDetection(turnedFace(face, 0.0, 0.6, cv::Point2d(320.0, 240.0)), withoutScaledStarts(), 0.12,
                              0.08);
}

TEST(RolledStart, RolledFaceIsFittedRightFromItsDetection)
{
    // A child's face (a pursed mouth above a short chin) turned by 14
    // degrees: the detector's box is larger than the face, and the fit from
    // its placed start takes the mouth for the chin. The checker accepts
    // that fit, and the wrong shape still covers the detector's face, so
    // nothing later would correct it.
    AnnotatedFace face;
    if (!loadFace("helen-train", "2036310656_1", face))
        GTEST_SKIP() << "no helen-train/2036310656_1 in " << LQ_DATA_DIR;
    expectMendedFromDetection(turnedFace(face, 14.0, 2.0 / 3.0, cv::Point2d(391.0, 235.0)), placementAlone(), 0.15,
                              0.10);
}

TEST(RolledStart, ConvincingFitIsKeptAsItIs)
{
    // Upright and turned faces whose first fit the checker scores well:
    // neither the turned nor the scaled starts are tried, so the frame is
    // the placement's fit bit for bit (the keypoint start, asked up to a
    // higher score, is left out on both sides).
    struct Case {
        const char* folder;
        const char* name;
        double degrees;
    };
    const Case cases[] = {{"helen-train", "2036310656_1", 0.0},
                          {"helen-train", "2036310656_1", -14.0},
                          {"helen-train", "1793202210_1", 0.0}};
    for (const Case& c : cases) {
        AnnotatedFace face;
        if (!loadFace(c.folder, c.name, face))
            GTEST_SKIP() << "no " << c.folder << "/" << c.name << " in " << LQ_DATA_DIR;
        const Frame frame = turnedFace(face, c.degrees, 2.0 / 3.0, cv::Point2d(320.0, 240.0));
        TrackingSettings checked = withoutKeypointStarts();
        checked.checkFailure = true;
        FrameTracker tracker(kModel, checked);
        TrackingSettings checkedAlone = placementAlone();
        checkedAlone.checkFailure = true;
        FrameTracker alone(kModel, checkedAlone);
        ASSERT_TRUE(tracker.track(frame.image).tracked) << c.name << " turned by " << c.degrees;
        ASSERT_TRUE(alone.track(frame.image).tracked);
        EXPECT_GE(tracker.tracker().checkScore, FoundFaceStarts::convincingStartScore) << "the case must be one the checker is sure of";
        EXPECT_TRUE(sameValues(tracker.shape(), alone.shape())) << c.name << " turned by " << c.degrees;
        EXPECT_LT(normalisedMeanError(tracker.shape(), frame.shape), 0.10);
    }
}

TEST(RolledStart, CascadeFaceGetsTheOneFitFromItsBox)
{
    // The turned starts belong to the HOG detector's faces; a face the
    // cascade found is fitted once from its box, as with no turned starts.
    // The HOG face is the turned child's, whose turned starts change its
    // fit; the cascade's box, 1.4 times that one, is one whose placed start
    // fits wrongly, where turned starts would change the fit too.
    AnnotatedFace face;
    if (!loadFace("helen-train", "2036310656_1", face))
        GTEST_SKIP() << "no helen-train/2036310656_1 in " << LQ_DATA_DIR;
    const Frame frame = turnedFace(face, 14.0, 2.0 / 3.0, cv::Point2d(391.0, 235.0));
    const TrackingSettings defaults;
    ASSERT_FALSE(defaults.rolledStarts.empty());

    FrameTracker search(kModel);
    const FoundFace hogFace = search.tracker().faceSearch.find(frame.image, nullptr);
    ASSERT_TRUE(hogFace.found() && hogFace.source == FoundFace::Source::Hog);
    FoundFace cascadeFace = hogFace;
    cascadeFace.source = FoundFace::Source::Cascade;
    const int side = static_cast<int>(1.4 * hogFace.rect.width);
    cascadeFace.rect = cv::Rect(hogFace.rect.x - (side - hogFace.rect.width) / 2,
                                hogFace.rect.y - (side - hogFace.rect.height) / 2, side, side);

    const auto fitFrom = [&](const TrackingSettings& settings, const FoundFace& start) {
        FrameTracker tracker(kModel, settings);
        tracker.tracker().trackFromFace(frame.image, start, defaults.wideWindows, defaults.iterations,
                                        defaults.clamp, defaults.tolerance, false);
        return tracker.tracker().shape.clone();
    };
    EXPECT_FALSE(sameValues(fitFrom(defaults, hogFace), fitFrom(placementAlone(), hogFace)))
        << "the HOG face's turned starts no longer change its fit: the case tests nothing";
    EXPECT_TRUE(sameValues(fitFrom(defaults, cascadeFace), fitFrom(placementAlone(), cascadeFace)));
}
