// The refiner's test-time ensemble (RefinementEnsemble): the model's mirror
// permutation comes from its symmetric mean shape; the refiner reads a
// picture mirrored exactly as it reads the flipped picture; without extra
// runs the ensemble is the refiner itself, perturbed runs are taken back by
// their own perturbation, and the runs are averaged (or their median
// taken). On held-out photos the shipped refiner's mirrored ensemble brings
// perturbed fits at least as close to the annotation as one run.
#include "FaceData.h"
#include "track/FrameTracker.h"
#include "fit/LandmarkFitter.h"
#include "track/LandmarkTracker.h"
#include "PerturbedShapes.h"
#include "refine/RefinementEnsemble.h"
#include "refine/ShapeRefiner.h"
#include "SyntheticRefiner.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kShippedModel = LQ_SOURCE_DIR "/lib/face2.tracker.data";

// A 3D shape of pairs (x, y, z) and (-x, y, z) and of points on X = 0,
// x's, then y's, then z's.
cv::Mat symmetricShape3D()
{
    const double points[][3] = {{-3, 1, 2}, {3, 1, 2}, {0, 2, -1}, {-1, -2, 0}, {1, -2, 0}, {0, 0, 4}};
    const int n = 6;
    cv::Mat shape(3 * n, 1, CV_64F);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            shape.at<double>(c * n + i) = points[i][c];
    return shape;
}

double maxDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

} // namespace

TEST(MirrorPermutation, PairsEveryPointWithItsReflection)
{
    EXPECT_EQ(mirrorPermutation(symmetricShape3D()), (std::vector<int>{1, 0, 2, 4, 3, 5}));
}

TEST(MirrorPermutation, ShapesWithoutAMirrorHaveNone)
{
    struct Case {
        const char* what;
        cv::Mat shape;
    };
    cv::Mat moved = symmetricShape3D();
    moved.at<double>(0) += 0.5; // a pair no longer reflects
    cv::Mat offAxis = symmetricShape3D();
    offAxis.at<double>(2) = 0.4; // a middle point beside the mirror plane
    // Three points where two reflect onto the same one: no involution.
    cv::Mat crowded = (cv::Mat_<double>(9, 1) << -1, 1, 1.00001, 0, 0, 0, 0, 0, 0);
    const Case cases[] = {
        {"a pair moved apart", moved},
        {"a middle point off the plane", offAxis},
        {"two points on one reflection", crowded},
        {"empty", cv::Mat()},
        {"not 3n rows", cv::Mat::zeros(7, 1, CV_64F)},
        {"single precision", cv::Mat::zeros(18, 1, CV_32F)},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(mirrorPermutation(c.shape).empty()) << c.what;
}

TEST(MirrorPermutation, ShippedModelMirrorsAsTheAnnotationsDo)
{
    const LandmarkTracker model(kShippedModel);
    EXPECT_EQ(mirrorPermutation(model.fitter.shapeModel.mean), mirrorPermutation68());
}

// Reading mirrored is reading the flipped picture, in the picture itself and
// in a face frame cut from it.
TEST(ShapeRefiner, ReadsAPictureMirroredAsItsFlippedCopy)
{
    for (const bool faceFrame : {false, true}) {
        SyntheticRefinerOptions options;
        options.leafScale = 0.3;
        ShapeRefiner refiner = makeSyntheticRefiner(options);
        if (faceFrame) {
            refiner.frame.eyeDistance = 24.0;
            refiner.frame.size = 64;
            refiner.frame.blur = 0.0;
        }
        const cv::Mat picture = texture(cv::Size(160, 120), 5);
        cv::Mat flipped;
        cv::flip(picture, flipped, 1);
        // Integer coordinates keep the bilinear weights of both reads alike.
        const cv::Mat start = placedShape(refiner, 30.0, 70.0, 60.0);
        cv::Mat mirroredRead = start.clone(), flippedRead = start.clone();
        refiner.refine(picture, mirroredRead, true);
        refiner.refine(flipped, flippedRead);
        EXPECT_GT(maxDifference(flippedRead, start), 0.5) << "the refiner moves the shape";
        EXPECT_LT(maxDifference(mirroredRead, flippedRead), faceFrame ? 0.05 : 1e-6)
            << (faceFrame ? "in a face frame" : "in the picture");
        cv::Mat plain = start.clone();
        refiner.refine(picture, plain);
        EXPECT_GT(maxDifference(plain, flippedRead), 0.1) << "the two pictures read differently";
    }
}

TEST(RefinementEnsemble, WithoutExtraRunsIsTheRefinerItself)
{
    ShapeRefiner refiner = makeSyntheticRefiner();
    const cv::Mat picture = texture(cv::Size(160, 120), 2);
    const cv::Mat start = placedShape(refiner, 30.0, 80.3, 60.7);
    cv::Mat alone = start.clone(), ensemble = start.clone();
    refiner.refine(picture, alone);
    RefinementEnsemble runs;
    RefinementEnsembleSettings once;
    once.mirrored = false;
    runs.refine(refiner, picture, ensemble, once, {5, 4, 3, 2, 1, 0});
    EXPECT_EQ(maxDifference(alone, ensemble), 0.0);
    // A mirrored run without a mirror permutation is left out.
    RefinementEnsembleSettings mirrored;
    ASSERT_TRUE(mirrored.mirrored) << "the default";
    start.copyTo(ensemble);
    runs.refine(refiner, picture, ensemble, mirrored, {});
    EXPECT_EQ(maxDifference(alone, ensemble), 0.0);
}

// The mean (or median) of the plain run, the mirrored run and the perturbed
// runs, each taken back into the picture's frame: with a refiner that does
// not move shapes, every run ends where it started.
TEST(RefinementEnsemble, RunsAreTakenBackAndCombined)
{
    SyntheticRefinerOptions still;
    still.leafScale = 0.0;
    ShapeRefiner idle = makeSyntheticRefiner(still);
    ShapeRefiner moving = makeSyntheticRefiner();
    const int n = moving.pointCount();
    std::vector<int> mirror(n);
    for (int i = 0; i < n; ++i)
        mirror[i] = n - 1 - i;
    const cv::Mat picture = texture(cv::Size(160, 120), 3);
    const cv::Mat start = placedShape(moving, 30.0, 80.3, 60.7);
    RefinementEnsemble runs;
    for (const int perturbed : {1, 4, kMaxPerturbedRefinements})
        for (const bool median : {false, true}) {
            RefinementEnsembleSettings settings;
            settings.mirrored = true;
            settings.perturbed = perturbed;
            settings.median = median;
            settings.shift = 0.05;
            settings.scale = 0.05;
            cv::Mat shape = start.clone();
            runs.refine(idle, picture, shape, settings, mirror);
            EXPECT_LT(maxDifference(shape, start), 1e-9) << perturbed << " perturbed runs, median " << median;
        }
    // The mean of the plain and the mirrored run, each as the refiner gives it.
    cv::Mat plain = start.clone(), mirrored(start.size(), CV_64F);
    moving.refine(picture, plain);
    for (int i = 0; i < n; ++i) {
        mirrored.at<double>(i) = picture.cols - start.at<double>(mirror[i]);
        mirrored.at<double>(n + i) = start.at<double>(n + mirror[i]);
    }
    moving.refine(picture, mirrored, true);
    cv::Mat expected(start.size(), CV_64F);
    for (int i = 0; i < n; ++i) {
        expected.at<double>(i) = 0.5 * (plain.at<double>(i) + picture.cols - mirrored.at<double>(mirror[i]));
        expected.at<double>(n + i) = 0.5 * (plain.at<double>(n + i) + mirrored.at<double>(n + mirror[i]));
    }
    RefinementEnsembleSettings both;
    both.mirrored = true;
    cv::Mat shape = start.clone();
    runs.refine(moving, picture, shape, both, mirror);
    EXPECT_LT(maxDifference(shape, expected), 1e-9);
    EXPECT_GT(maxDifference(shape, plain), 1e-3) << "the mirrored run counts";
    // The median of three runs: the plain one, the mirrored one and the
    // first perturbed one (a shift along x by `shift` reference scales).
    RefinementEnsembleSettings three = both;
    three.perturbed = 1;
    three.shift = 0.05;
    three.median = true;
    double m[4];
    referenceToImage(moving.referenceShape, start, m);
    const double shift = three.shift * std::sqrt(std::abs(m[0] * m[3] - m[1] * m[2]));
    cv::Mat shifted = start.clone();
    shifted.rowRange(0, n) += shift;
    moving.refine(picture, shifted);
    shifted.rowRange(0, n) -= shift;
    shape = start.clone();
    runs.refine(moving, picture, shape, three, mirror);
    for (int r = 0; r < 2 * n; ++r) {
        const double mirroredBack =
            r < n ? picture.cols - mirrored.at<double>(mirror[r]) : mirrored.at<double>(n + mirror[r - n]);
        std::vector<double> values{plain.at<double>(r), mirroredBack, shifted.at<double>(r)};
        std::sort(values.begin(), values.end());
        EXPECT_NEAR(shape.at<double>(r), values[1], 1e-9) << "coordinate " << r;
    }
}

TEST(RefinementEnsemble, LeavesShapesTheRefinerCannotRefineAsTheyAre)
{
    ShapeRefiner refiner = makeSyntheticRefiner();
    const int n = refiner.pointCount();
    std::vector<int> mirror(n);
    for (int i = 0; i < n; ++i)
        mirror[i] = n - 1 - i;
    RefinementEnsembleSettings settings;
    settings.mirrored = true;
    settings.perturbed = 2;
    const cv::Mat picture = texture(cv::Size(160, 120), 4);
    cv::Mat nonFinite = placedShape(refiner, 30.0, 80.0, 60.0);
    nonFinite.at<double>(1) = std::nan("");
    cv::Mat wrongSize = cv::Mat::ones(2 * n + 2, 1, CV_64F);
    RefinementEnsemble runs;
    for (cv::Mat* shape : {&nonFinite, &wrongSize}) {
        const cv::Mat before = shape->clone();
        runs.refine(refiner, picture, *shape, settings, mirror);
        EXPECT_EQ(std::memcmp(before.data, shape->data, before.total() * before.elemSize()), 0) << "unchanged";
    }
}

// The shipped refiner on held-out photos (the validation split, which no
// training sees): fits moved off the face by small similarities come back
// towards the annotation at least as well with the mirrored run as with one
// run, over the faces and on most of them.
TEST(RefinementEnsembleOnData, MirroredRunBringsPerturbedFitsAtLeastAsCloseAsOneRun)
{
    const int faces = 24;
    const std::vector<PerturbedFit> fits = perturbedHeldOutFits(kShippedModel, faces, 5);
    if (fits.empty())
        GTEST_SKIP() << "face data not found at " << LQ_DATA_DIR << "/faces/helen-train";
    ASSERT_EQ(static_cast<int>(fits.size()), faces);
    LandmarkTracker model(kShippedModel);
    if (model.refiner.empty())
        GTEST_SKIP() << "the shipped model has no refiner";
    const std::vector<int> mirror = mirrorPermutation(model.fitter.shapeModel.mean);
    ASSERT_FALSE(mirror.empty());
    RefinementEnsembleSettings settings;
    settings.mirrored = true;
    RefinementEnsemble runs;
    double single = 0.0, ensemble = 0.0;
    int asClose = 0;
    for (const PerturbedFit& fit : fits) {
        const AnnotatedFace& face = fit.face;
        cv::Mat shape = fit.start.clone();
        cv::Mat once = shape.clone();
        model.refiner.refine(face.grey, once);
        runs.refine(model.refiner, face.grey, shape, settings, mirror);
        const double e1 = normalisedMeanError(once, face.shape), e2 = normalisedMeanError(shape, face.shape);
        single += e1 / faces;
        ensemble += e2 / faces;
        asClose += e2 <= e1 ? 1 : 0;
    }
    EXPECT_LE(ensemble, single) << "mean NME " << single << " with one run, " << ensemble << " with the mirrored run";
    EXPECT_GE(asClose, faces / 2) << asClose << " of " << faces << " faces come as close or closer";
}
