// Model builder: the pieces that can go wrong quietly (pose conventions of the
// learnt shape model, mesh coverage, placement, the photos without a face the
// checker learns to reject), and a small end-to-end build
// whose files must load and track a held-out photo.

#include "check/CheckerTrainer.h"
#include "detect/DetectorBuilder.h"
#include "FaceData.h"
#include "track/FrameTracker.h"
#include "IO.h"
#include "fit/LandmarkFitter.h"
#include "track/LandmarkTracker.h"
#include "model/MeshBuilder.h"
#include "check/NegativeFits.h"
#include "model/Rotations.h"
#include "model/ShapeModelBuilder.h"
#include "StillTracking.h"
#include "TrainingPipeline.h"
#include "model/ViewBuilder.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

// The literal indices below follow the 68-point layout: 0 to 16 jaw, 17 to 26 brows, 27 to 35
// nose, 36 to 47 eyes, 48 to 59 outer lips, 60 to 67 inner lips.
const int kPoints = 68;

// A symmetric, face-like 3D shape of 68 points in the model convention (x
// right, y down, nose towards -Z), laid out like the annotation (jaw, brows,
// nose, eyes, lips), with a little symmetric noise from rng.
cv::Mat syntheticFace3D(cv::RNG& rng)
{
    std::vector<cv::Point2d> p(kPoints);
    // Half an ellipse from one side over the chin to the other: point 0 is at (-45, -5), point 8
    // at (0, 45) and point 16 at (45, -5). As y points down, the chin has the largest y.
    for (int i = 0; i <= 16; ++i) {
        const double t = CV_PI * i / 16.0;
        p[i] = {-45.0 * std::cos(t), 50.0 * std::sin(t) - 5.0};
    }
    // The second brow is the first with x negated and its order reversed, so 17 pairs with 26 and
    // 21 with 22, as in the mirror permutation.
    for (int k = 0; k < 5; ++k) {
        p[17 + k] = {-38.0 + 7.5 * k, -25.0 - 5.0 * std::sin(CV_PI * k / 4.0)};
        p[26 - k] = {-p[17 + k].x, p[17 + k].y};
    }
    for (int k = 0; k < 4; ++k)
        p[27 + k] = {0.0, -18.0 + 8.0 * k};
    const double base[5][2] = {{-10, 12}, {-5, 14}, {0, 15}, {5, 14}, {10, 12}};
    for (int k = 0; k < 5; ++k)
        p[31 + k] = {base[k][0], base[k][1]};
    const double eye[6][2] = {{-28, -12}, {-23, -15}, {-17, -15}, {-12, -12}, {-17, -9}, {-23, -9}};
    for (int k = 0; k < 6; ++k)
        p[36 + k] = {eye[k][0], eye[k][1]};
    // This eye is listed from its inner corner, so that point 45 at x 28 is the partner of point
    // 36 at x -28. Listing it from the outer corner would break the symmetry built below.
    const double leftEye[6][2] = {{12, -12}, {17, -15}, {23, -15}, {28, -12}, {23, -9}, {17, -9}};
    for (int k = 0; k < 6; ++k)
        p[42 + k] = {leftEye[k][0], leftEye[k][1]};
    const double outer[12][2] = {{-18, 28}, {-12, 24}, {-6, 22}, {0, 23}, {6, 22}, {12, 24},
                                 {18, 28},  {12, 33},  {6, 35},  {0, 36}, {-6, 35}, {-12, 33}};
    for (int k = 0; k < 12; ++k)
        p[48 + k] = {outer[k][0], outer[k][1]};
    const double inner[8][2] = {{-14, 28}, {-6, 26}, {0, 26}, {6, 26}, {14, 28}, {6, 31}, {0, 31}, {-6, 31}};
    for (int k = 0; k < 8; ++k)
        p[60 + k] = {inner[k][0], inner[k][1]};

    const std::vector<int>& flip = mirrorPermutation68();
    cv::Mat shape(3 * kPoints, 1, CV_64F);
    for (int i = 0; i < kPoints; ++i) {
        // Each pair is handled once, at its lower index, and both partners are written then.
        // Without the skip, the partner would draw new noise and overwrite the pair.
        const int j = flip[i];
        if (j < i)
            continue;
        // A point on the midline is its own partner, so it gets no sideways noise and stays at x
        // 0.
        const double dx = (i == j) ? 0.0 : rng.uniform(-1.0, 1.0), dy = rng.uniform(-1.0, 1.0);
        const double x = p[i].x + dx, y = p[i].y + dy;
        // Depth grows with the distance from the midline: about -8 at x 0 and 16.3 at x 45, so the
        // ends of the jaw lie further back than the middle of the face.
        double z = 0.012 * x * x - 8.0 + rng.uniform(-1.0, 1.0);
        // The nose stands out of that curve: the bridge runs from -12 at point 27 to -24 at the
        // tip, point 30, and points 31 to 35 lie at -14. These depths carry no noise.
        if (i >= 27 && i <= 35)
            z = (i <= 30) ? -12.0 - 4.0 * (i - 27) : -14.0;
        shape.at<double>(i) = x;
        shape.at<double>(kPoints + i) = y;
        shape.at<double>(2 * kPoints + i) = z;
        // The partner moves by -dx, which keeps its x the exact negative of the first point's; y
        // and z are shared.
        shape.at<double>(j) = (i == j) ? 0.0 : p[j].x - dx;
        shape.at<double>(kPoints + j) = y;
        shape.at<double>(2 * kPoints + j) = z;
    }
    return shape;
}

// Rotates the shape, drops the depth, then scales and shifts it, so distance from the camera has
// no effect on size. The angles go to eulerToRotation in the order pitch, yaw, roll. Without
// rotation and with s = 2, a point at (45, -5) lands at (tx + 90, ty - 10).
cv::Mat project(const cv::Mat& shape3D, double s, double a, double b, double c, double tx, double ty)
{
    cv::Mat r;
    eulerToRotation(a, b, c, r);
    cv::Mat out(2 * kPoints, 1, CV_64F);
    for (int i = 0; i < kPoints; ++i) {
        const double p[3] = {shape3D.at<double>(i), shape3D.at<double>(kPoints + i), shape3D.at<double>(2 * kPoints + i)};
        for (int row = 0; row < 2; ++row)
            out.at<double>(row * kPoints + i) =
                (row ? ty : tx) + s * (r.at<double>(row, 0) * p[0] + r.at<double>(row, 1) * p[1] + r.at<double>(row, 2) * p[2]);
    }
    return out;
}

// Negating x alone would leave left landmarks on the right side, so each point also takes the
// place of its mirror partner. The mirror axis is x = 0, so the results have negative x; that does
// no harm where no picture belongs to the shape.
cv::Mat mirror2D(const cv::Mat& shape)
{
    const std::vector<int>& flip = mirrorPermutation68();
    cv::Mat out(shape.size(), CV_64F);
    for (int i = 0; i < kPoints; ++i) {
        out.at<double>(i) = -shape.at<double>(flip[i]);
        out.at<double>(kPoints + i) = shape.at<double>(kPoints + flip[i]);
    }
    return out;
}

// shapes and yaws run in parallel: entry 2k is a drawn face and 2k + 1 its mirror image.
struct SyntheticSet {
    cv::Mat base;
    cv::Mat mode; // one symmetric deformation (mouth opening, 3n x 1)
    std::vector<cv::Mat> shapes;
    std::vector<double> yaws;
};

// Faces of one identity (identitySeed) with a mouth-opening deformation,
// seen under random poses (poseSeed; yaw up to 34 degrees, small pitch and
// roll), each followed by its mirror image.
SyntheticSet syntheticFaces(int count, unsigned identitySeed, unsigned poseSeed)
{
    // Two generators keep the face apart from its poses: the same identity seed with another pose
    // seed gives new views of the same face, which is how the unseen shapes are made.
    cv::RNG identity(identitySeed), rng(poseSeed);
    SyntheticSet set;
    set.base = syntheticFace3D(identity);
    set.mode = cv::Mat::zeros(3 * kPoints, 1, CV_64F);
    // The lower lip, outer and inner, moves down as the factor grows. The set contains the mirror
    // partner of each of its points, so the mirrored shapes still fit the same symmetric
    // deformation.
    for (int i : {55, 56, 57, 58, 59, 65, 66, 67})
        set.mode.at<double>(kPoints + i) = 1.0;
    for (int k = 0; k < count; ++k) {
        const cv::Mat s3 = set.base + set.mode * rng.uniform(-4.0, 4.0);
        const double yaw = rng.uniform(-0.6, 0.6);
        const cv::Mat shape = project(s3, rng.uniform(1.5, 3.0), rng.uniform(-0.15, 0.15), yaw,
                                      rng.uniform(-0.2, 0.2), rng.uniform(100.0, 300.0), rng.uniform(100.0, 300.0));
        set.shapes.push_back(shape);
        set.yaws.push_back(yaw);
        set.shapes.push_back(mirror2D(shape));
        // A mirrored face looks the other way, so its yaw changes sign.
        set.yaws.push_back(-yaw);
    }
    return set;
}

// The mean distance between matching landmarks, in the units of the shapes. Both columns must have
// the same number of rows, with at least one landmark.
double meanPointError(const cv::Mat& a, const cv::Mat& b)
{
    const int n = a.rows / 2;
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += std::hypot(a.at<double>(i) - b.at<double>(i), a.at<double>(n + i) - b.at<double>(n + i));
    return sum / n;
}

bool isDirectory(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Read as binary so that two files can be compared byte for byte; a file that cannot be opened
// gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// The learnt model must reproduce shapes it never saw and use the pose
// conventions of ShapeModel: yaw of the generating pose comes back with its
// sign (nose towards -Z), the mean is symmetric and frontal.
TEST(ShapeModelBuilder, LearnsPosesAndShapesOfSyntheticFaces)
{
    // 80 faces and their mirror images make 160 training shapes.
    const SyntheticSet training = syntheticFaces(80, 3, 4);
    ShapeModelOptions options;
    options.iterations = 4;
    options.threads = 2;
    options.eyeDistance = 40.0;
    std::ostringstream progress;
    const BuiltShapeModel built = buildShapeModel(training.shapes, options, progress);

    ASSERT_EQ(built.mean.rows, 3 * kPoints);
    ASSERT_GE(built.basis.cols, 1);
    // Orthonormal modes, variances in descending order.
    const cv::Mat gram = built.basis.t() * built.basis;
    EXPECT_LT(cv::norm(gram - cv::Mat::eye(gram.size(), CV_64F), cv::NORM_INF), 1e-9);
    for (int j = 1; j < built.eigenvalues.rows; ++j)
        EXPECT_GE(built.eigenvalues.at<double>(j - 1), built.eigenvalues.at<double>(j));
    // The projections cannot tell a large face from a large scale, so the eye distance given in
    // the options fixes the size of the mean.
    EXPECT_NEAR(eyeCornerDistance(frontalProjection(built.mean)), 40.0, 1e-6);
    EXPECT_LT(built.summary.asymmetry, 1e-6);
    // The tip of the nose must be nearer the camera than the end of the jaw. Without perspective,
    // a face with its depth reversed and its turns reversed gives the same projections, so a good
    // fit alone would not reveal the wrong sign.
    EXPECT_LT(built.mean.at<double>(2 * kPoints + 30), built.mean.at<double>(2 * kPoints + 0));

    ShapeModel model = makeShapeModel(built.basis, built.eigenvalues, built.mean);
    const SyntheticSet unseen = syntheticFaces(10, 3, 99); // same identity, new poses and mouths
    for (size_t k = 0; k < unseen.shapes.size(); ++k) {
        cv::Mat local, global;
        const double error = modelFitError(model, unseen.shapes[k], local, global);
        EXPECT_LT(error, 0.01) << "shape " << k;
        // Element 2 of the global parameters is the yaw in radians, after scale and pitch. The
        // tolerance of 0.06 is about 3.4 degrees, small against the range of 34, so a wrong sign
        // fails for all but nearly frontal faces.
        EXPECT_NEAR(global.at<double>(2), unseen.yaws[k], 0.06) << "shape " << k;
    }
}

// The annotations put the origin at the corner of the top-left pixel: a point
// at a pixel's centre must land on the centre of the mirrored pixel.
TEST(FaceData, MirrorKeepsPointsOnTheirPixels)
{
    AnnotatedFace face;
    face.grey = cv::Mat::zeros(4, 10, CV_8U);
    face.grey.at<unsigned char>(2, 1) = 255;
    face.shape = cv::Mat::zeros(2 * kPoints, 1, CV_64F);
    face.shape.at<double>(36) = 1.5; // centre of column 1; point 36 becomes point 45
    face.shape.at<double>(kPoints + 36) = 2.5;
    // With a width of 10 the point goes to 10 - 1.5 = 8.5, the centre of column 8, where the
    // bright pixel must be as well. Using width - 1, as for pixel indices, would give 7.5 and
    // shift the landmark by a whole pixel.
    const AnnotatedFace mirrored = mirrorFace(face);
    EXPECT_EQ(mirrored.grey.at<unsigned char>(2, 8), 255);
    EXPECT_DOUBLE_EQ(mirrored.shape.at<double>(45), 8.5);
    EXPECT_DOUBLE_EQ(mirrored.shape.at<double>(kPoints + 45), 2.5);
}

TEST(ViewBuilder, TurnedViewsHideTheFarSideOfTheJaw)
{
    cv::RNG rng(5);
    const cv::Mat mean = syntheticFace3D(rng);
    ViewOptions options;
    std::vector<cv::Mat> poses;
    // In degrees these are about -29, -26, 0, 3, 26 and 29. The turned ones are closer to the
    // views at 20 degrees than to those at 40, so the six poses fill three views with two faces
    // each.
    for (double yaw : {-0.5, -0.45, 0.0, 0.05, 0.45, 0.5})
        poses.push_back((cv::Mat_<double>(6, 1) << 1.0, 0.0, yaw, 0.0, 0.0, 0.0));
    // Two faces are exactly what each filled view gets, so these views stay and the empty ones go.
    options.minFaces = 2;
    std::vector<int> faceView;
    const ViewSet views = buildViews(mean, poses, options, faceView);
    ASSERT_EQ(views.yaws.size(), 3u);
    EXPECT_EQ(faceView, (std::vector<int>{1, 1, 0, 0, 2, 2}));
    EXPECT_EQ(cv::countNonZero(views.visibility[0]), kPoints);
    for (int v = 1; v < 3; ++v) {
        ASSERT_EQ(views.visibility[v].rows, kPoints);
        EXPECT_EQ(kPoints - cv::countNonZero(views.visibility[v]), options.hiddenJawPoints);
        // Every hidden point lies deeper (further from the camera) in the
        // turned pose than its visible mirror partner.
        cv::Mat r;
        eulerToRotation(0.0, views.yaws[v], 0.0, r);
        for (int i = 0; i < kPoints; ++i) {
            if (views.visibility[v].at<int>(i))
                continue;
            EXPECT_LE(i, 16) << "only jaw points are hidden";
            const int j = mirrorPermutation68()[i];
            // The third row of the rotation gives the turned point's z. The nose points to -Z,
            // towards the camera, so a larger value is further away.
            auto depth = [&](int p) {
                return r.at<double>(2, 0) * mean.at<double>(p) + r.at<double>(2, 1) * mean.at<double>(kPoints + p) +
                       r.at<double>(2, 2) * mean.at<double>(2 * kPoints + p);
            };
            EXPECT_GT(depth(i), depth(j)) << "view " << v << " point " << i;
            // A pair must not lose both of its points: the near side stays visible.
            EXPECT_NE(views.visibility[v].at<int>(j), 0);
        }
    }
}

TEST(ViewBuilder, FarViewsHideTheirOwnCountAndViewsWithoutFacesGo)
{
    cv::RNG rng(5);
    const cv::Mat mean = syntheticFace3D(rng);
    ViewOptions options; // views 0, +-20, +-40, +-60, +-75 by default
    options.minFaces = 2;
    options.hiddenJawPointsFar = 8;
    std::vector<cv::Mat> poses;
    // Two poses each lie near 0, -40 and 60 degrees; 63 is still closer to 60 than to 75. The
    // remaining default views get no face and fall below minFaces.
    for (double degrees : {0.0, 2.0, -38.0, -42.0, 58.0, 63.0})
        poses.push_back((cv::Mat_<double>(6, 1) << 1.0, 0.0, degrees * CV_PI / 180.0, 0.0, 0.0, 0.0));
    std::vector<int> faceView;
    const ViewSet views = buildViews(mean, poses, options, faceView);
    // The views no face comes near are left out; the others keep their order.
    ASSERT_EQ(views.yaws.size(), 3u);
    EXPECT_NEAR(views.yaws[1] * 180.0 / CV_PI, -40.0, 1e-9);
    EXPECT_NEAR(views.yaws[2] * 180.0 / CV_PI, 60.0, 1e-9);
    // The numbers refer to the views that are left, not to the default list: -40 degrees becomes
    // view 1 and 60 becomes view 2.
    EXPECT_EQ(faceView, (std::vector<int>{0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(kPoints - cv::countNonZero(views.visibility[1]), options.hiddenJawPoints);
    EXPECT_EQ(kPoints - cv::countNonZero(views.visibility[2]), options.hiddenJawPointsFar);
}

TEST(MeshBuilder, TriangulationCoversTheFaceAndLeavesTheMouthOpen)
{
    cv::RNG rng(11);
    const cv::Mat reference = frontalProjection(syntheticFace3D(rng));
    const cv::Mat triangles = triangulateFace(reference);
    ASSERT_EQ(triangles.cols, 3);
    ASSERT_GT(triangles.rows, 50);
    std::vector<std::vector<cv::Point2f>> polygons;
    auto point = [&](int i) { return cv::Point2f(float(reference.at<double>(i)), float(reference.at<double>(kPoints + i))); };
    std::vector<int> used(kPoints, 0);
    for (int t = 0; t < triangles.rows; ++t) {
        std::vector<cv::Point2f> tri;
        int inner = 0;
        for (int k = 0; k < 3; ++k) {
            const int i = triangles.at<int>(t, k);
            ASSERT_GE(i, 0);
            ASSERT_LT(i, kPoints);
            used[i] = 1;
            // Counts corners on the inner lips. Two are fine, as in a triangle between the outer
            // and inner lip line; three would span the opening.
            inner += (i >= 60) ? 1 : 0;
            tri.push_back(point(i));
        }
        EXPECT_LT(inner, 3) << "triangle " << t << " fills the mouth opening";
        polygons.push_back(tri);
    }
    for (int i = 0; i < kPoints; ++i)
        EXPECT_TRUE(used[i] || (i >= 60 && i <= 67)) << "landmark " << i << " is in no triangle";
    // Sample the outline's interior: every point outside the inner lips lies in a triangle.
    const std::vector<cv::Point2f> outline = faceOutline(reference);
    std::vector<cv::Point2f> innerLips;
    for (int i = 60; i < 68; ++i)
        innerLips.push_back(point(i));
    // The outline's box is walked in steps of one unit, testing the middle of each cell.
    cv::Rect box = cv::boundingRect(outline);
    int uncovered = 0, inside = 0;
    for (int y = box.y; y < box.y + box.height; ++y)
        for (int x = box.x; x < box.x + box.width; ++x) {
            const cv::Point2f p(x + 0.5f, y + 0.5f);
            // With the last argument true the test gives a signed distance, positive inside.
            // Points less than 1 inside the outline, or in the mouth opening or within 1 of it,
            // are left out so that rounding at a border is not taken for a hole.
            if (cv::pointPolygonTest(outline, p, true) < 1.0 || cv::pointPolygonTest(innerLips, p, true) > -1.0)
                continue;
            ++inside;
            bool covered = false;
            // Without distances the result is 1 inside, 0 on an edge and -1 outside. Counting 0 as
            // covered keeps a point on the edge shared by two triangles from looking like a gap.
            for (const auto& tri : polygons)
                covered = covered || cv::pointPolygonTest(tri, p, false) >= 0;
            uncovered += covered ? 0 : 1;
        }
    // Without enough sampled points, a count of zero uncovered ones would prove nothing.
    EXPECT_GT(inside, 100);
    EXPECT_EQ(uncovered, 0);
}

TEST(MeshBuilder, ConnectivityFollowsTheContours)
{
    const cv::Mat con = faceConnectivity();
    ASSERT_EQ(con.rows, 2);
    // A connection counts in either direction, so the test does not depend on which end is stored
    // first.
    auto has = [&](int a, int b) {
        for (int k = 0; k < con.cols; ++k)
            if ((con.at<int>(0, k) == a && con.at<int>(1, k) == b) || (con.at<int>(0, k) == b && con.at<int>(1, k) == a))
                return true;
        return false;
    };
    // The joined pairs include the ones that close a contour, such as 41-36 for an eye and 59-48
    // for the outer lips. The others are neighbours in number that belong to different parts, such
    // as 16-17, and the nose line's ends 27-30, which must not be closed.
    const struct { int a, b; bool joined; } cases[] = {
        {0, 1, true},   {15, 16, true}, {16, 17, false}, {21, 22, false}, {26, 27, false},
        {30, 31, false}, {35, 36, false}, {41, 36, true}, {47, 42, true},  {59, 48, true},
        {67, 60, true},  {59, 60, false}, {27, 30, false}, {29, 30, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(has(c.a, c.b), c.joined) << c.a << "-" << c.b;
}

// The fitted initial shape, put into each rectangle by the tracker's own
// placement, lands on shapes that were generated from one template by
// rectangle-relative placement.
TEST(Placement, FitRecoversTheShapesThroughTheTrackersPlacement)
{
    cv::RNG rng(7);
    // The template is in fractions of the rectangle's side, so one template fits rectangles of any
    // size.
    const cv::Mat templateShape = frontalProjection(syntheticFace3D(rng), 1.0 / 100.0); // about 0.8 wide
    std::vector<cv::Mat> shapes;
    std::vector<cv::Rect> rects;
    for (int k = 0; k < 20; ++k) {
        const cv::Rect r(rng.uniform(0, 200), rng.uniform(0, 200), 0, 0);
        const int side = rng.uniform(60, 220);
        const cv::Rect rect(r.x, r.y, side, side);
        // Whole-number halves: a side of 61 puts the centre 30 from the corner, not 30.5. The
        // limit of 0.02 below is far smaller than that half pixel, so the tracker's placement has
        // to round in the same way.
        const int cx = rect.x + rect.width / 2, cy = rect.y + rect.height / 2;
        cv::Mat s(2 * kPoints, 1, CV_64F);
        for (int i = 0; i < kPoints; ++i) {
            // The offsets of 0.02 and 0.1 of the side move the face off the rectangle's centre, so
            // the fit must recover a shift as well as a size.
            s.at<double>(i) = cx + side * (templateShape.at<double>(i) + 0.02);
            s.at<double>(kPoints + i) = cy + side * (templateShape.at<double>(kPoints + i) + 0.1);
        }
        shapes.push_back(s);
        rects.push_back(rect);
    }
    const PlacementFit fit = fitPlacement(shapes, rects, 0.01);
    ASSERT_EQ(fit.initialShape.rows, 2 * kPoints);
    double maxAbs = 0;
    cv::minMaxLoc(cv::abs(fit.initialShape), nullptr, &maxAbs);
    EXPECT_LT(maxAbs, 0.02) << "the initial shape must stay tiny beside the 1.0 added to a";

    // This tracker has no model file. The test fills in the initial shape, the four placement
    // numbers and the size of the shape before it calls placeInitialShape.
    LandmarkTracker tracker;
    tracker.starts.initialShape = fit.initialShape;
    for (int k = 0; k < 4; ++k)
        tracker.starts.placement[k] = fit.placement[k];
    tracker.shape.create(2 * kPoints, 1, CV_64F);
    for (size_t k = 0; k < shapes.size(); ++k) {
        tracker.placeInitialShape(rects[k]);
        EXPECT_LT(meanPointError(tracker.shape, shapes[k]), 0.02) << "face " << k;
        // The builder's own placement function must agree with the tracker's almost exactly, or
        // the fit would be tuned to a placement that tracking does not use.
        EXPECT_LT(meanPointError(placedShape(fit.initialShape, fit.placement, rects[k]), tracker.shape), 1e-9);
    }
}

TEST(Placement, PaddingKeepsTheFrameCentredIn640x480)
{
    // A frame that fits keeps its size and is not enlarged, as 320 x 240 shows; 512 x 512 is too
    // high and shrinks by 480/512 to 480 x 480.
    const struct { int cols, rows; cv::Size inner; } cases[] = {
        {640, 360, {640, 360}}, {512, 512, {480, 480}}, {320, 240, {320, 240}}};
    for (const auto& c : cases) {
        cv::Mat frame(c.rows, c.cols, CV_8U, cv::Scalar(200));
        const cv::Mat padded = padInto640x480(frame);
        ASSERT_EQ(padded.size(), cv::Size(640, 480));
        // The picture is 200 throughout and the padding 0, so the number of nonzero pixels is the
        // area the picture takes up, for example 230400 for the square one.
        EXPECT_EQ(cv::countNonZero(padded), c.inner.area()) << c.cols << "x" << c.rows;
        EXPECT_EQ(padded.at<unsigned char>(240, 320), 200);
    }
}

// The checker's negatives must be clearly off the face and its jittered
// positives clearly on it, or the classifier learns the wrong boundary.
TEST(CheckerTrainer, PerturbationsSeparateGoodFitsFromLostOnes)
{
    cv::RNG shapeRng(13);
    // The offset moves the face away from the origin, so a turn or scaling about the origin would
    // not pass for one about the face's centre.
    const cv::Mat shape = frontalProjection(syntheticFace3D(shapeRng), 2.0) + 200.0;
    double minX, maxX;
    cv::minMaxLoc(shape.rowRange(0, kPoints), &minX, &maxX);
    const double size = maxX - minX; // the face is wider than tall here
    cv::RNG rng(21);
    for (int k = 0; k < 300; ++k) {
        const bool small = k % 2 == 0;
        // Recovers the change as one similarity from the original to the perturbed shape; a and b
        // are the scale times the cosine and sine of the angle, which gives the next line.
        const Similarity s = estimateSimilarity(shape, perturbedShape(shape, rng, small));
        const double scale = std::hypot(s.a, s.b), angle = std::fabs(std::atan2(s.b, s.a));
        // Movement of the shape's centre.
        double cx = 0, cy = 0;
        for (int i = 0; i < kPoints; ++i) {
            cx += shape.at<double>(i) / kPoints;
            cy += shape.at<double>(kPoints + i) / kPoints;
        }
        // The shift is measured at the centre of the shape, since tx and ty also contain the
        // effect of turning and scaling about the origin. Scaling by 1.1 about a centre at 200
        // gives tx = -20, yet the centre has not moved.
        const double shift = std::hypot(s.a * cx - s.b * cy + s.tx - cx, s.b * cx + s.a * cy + s.ty - cy) / size;
        // The limits apply differently: a small change must stay within all three bounds, while a
        // large one has to pass just one of them.
        if (small) {
            EXPECT_LT(std::fabs(scale - 1.0), 0.041);
            EXPECT_LT(angle, 0.051);
            EXPECT_LT(shift, 0.043);
        } else {
            // Off the face by a fifth of its size, a quarter in scale or 15 degrees at least.
            EXPECT_TRUE(shift > 0.19 || std::fabs(scale - 1.0) > 0.24 || angle > 14.9 * CV_PI / 180.0)
                << "draw " << k << ": shift " << shift << " scale " << scale << " angle " << angle;
        }
    }
}

class TrainerOnData : public ::testing::Test {
protected:
    void SetUp() override
    {
        helen = std::string(LQ_DATA_DIR) + "/faces/helen-train";
        // Skipping in SetUp also keeps the test body from running, so a machine without the photos
        // reports skipped tests, not failures.
        if (!isDirectory(helen))
            GTEST_SKIP() << "face data not found at " << helen;
    }
    // Builds made with this differ only in the folder and the number of threads. The fixed seed
    // and the equal settings are what make a byte comparison of their files meaningful.
    TrainingConfig smallConfig(const std::string& out, int threads)
    {
        TrainingConfig config;
        config.dataFolders = {helen};
        config.outDir = out;
        config.seed = 5;
        config.maxFaces = 16;
        config.maxValidation = 5;
        config.threads = threads;
        config.shape.iterations = 2;
        config.patchSize = 9;
        config.searchSize = 7;
        config.featureTypes = {0};
        config.evaluateFaces = 0;
        config.refiner.training.levels = 2;
        config.refiner.training.trees = 20;
        config.refiner.training.features = 100;
        config.refiner.data.fits.startsPerFace = 2;
        config.refiner.data.transplants = 2;
        return config;
    }
    std::string outDir(const std::string& name)
    {
        const std::string dir = std::string(LQ_BINARY_DIR) + "/trainer_test_" + name;
        // A folder that is already there is left as it is with its files; the parent folder must
        // exist.
        mkdir(dir.c_str(), 0755);
        return dir;
    }
    std::string helen;
};

// A handful of faces, small settings: the files load through LandmarkTracker
// and the tracker follows a held-out photo loosely; the build does not depend
// on the number of threads.
TEST_F(TrainerOnData, SmallBuildLoadsTracksAndIsDeterministic)
{
    const std::string one = outDir("one"), three = outDir("three");
    std::ostringstream log1, log3;
    ASSERT_EQ(runTraining(smallConfig(one, 1), log1), 0) << log1.str();
    ASSERT_EQ(runTraining(smallConfig(three, 3), log3), 0) << log3.str();
    // Compares the files byte for byte, so even a last digit that depends on the order in which
    // threads add up numbers would fail.
    for (const char* file : {"/face2.tracker.data", "/face.con.data", "/face.tri.data"})
        EXPECT_EQ(readFile(one + file), readFile(three + file)) << file << " differs between 1 and 3 threads";

    FrameTracker loaded(one + "/face2.tracker.data");
    // A reference into loaded, not a copy, so loaded must stay alive while it is used.
    const LandmarkTracker& tracker = loaded.tracker();
    EXPECT_EQ(tracker.fitter.shapeModel.pointCount(), kPoints);
    ASSERT_FALSE(tracker.refiner.empty()) << "the build trains the refiner";
    EXPECT_EQ(tracker.refiner.levels.size(), 2u);
    EXPECT_GE(tracker.fitter.patchExperts.size(), 1u);
    const cv::Mat con = IO::readConnectivity(one + "/face.con.data");
    const cv::Mat tri = IO::readTriangulation(one + "/face.tri.data");
    EXPECT_GT(con.cols, 60);
    EXPECT_GT(tri.rows, 50);

    // Held-out photos (validation split); at least one of the first few must
    // be detected and tracked within a loose bound.
    std::vector<AnnotatedFace> all = loadFaceFolder(helen), training, validation;
    splitFaces(all, training, validation);
    // Starts well above the bound, so the test also fails when there is no held-out photo or when
    // none of them is tracked.
    double best = 1.0;
    for (int k = 0; k < 5 && k < static_cast<int>(validation.size()); ++k) {
        // The still picture is tracked over several frames, and the last one, in which the tracker
        // has had the most time to settle, is compared.
        const std::vector<StillFrame> frames = trackStill(loaded, validation[k].grey);
        best = std::min(best, stillFrameError(frames.back(), validation[k].shape));
    }
    EXPECT_LT(best, 0.12);
}

// Training only the refiner of a built model gives the file the whole build
// writes.
TEST_F(TrainerOnData, RefinerAloneGivesTheWholeBuildsModel)
{
    const std::string whole = outDir("whole"), alone = outDir("refiner-alone");
    std::ostringstream log;
    ASSERT_EQ(runTraining(smallConfig(whole, 2), log), 0) << log.str();
    {
        // The block ends before the refiner is trained, which closes the stream; the file is then
        // complete when runRefinerTraining needs it.
        LandmarkTracker model(whole + "/face2.tracker.data");
        // An empty refiner replaces the trained one, so the equality at the end can come only from
        // training it again.
        model.setRefiner(ShapeRefiner());
        std::ofstream out(alone + "/face2.tracker.data", std::ios::binary | std::ios::trunc);
        IO::prepareOutput(out);
        model.writeSection(out);
    }
    // Same seed and settings as the whole build, so the refiner must see the same data and random
    // numbers although the earlier steps are not run.
    ASSERT_EQ(runRefinerTraining(smallConfig(alone, 2), log), 0) << log.str();
    EXPECT_EQ(readFile(alone + "/face2.tracker.data"), readFile(whole + "/face2.tracker.data"));
}

// Photos without a human face: the training split alone (every fifth in name
// order held out), each with its mirror image; on an animal photo on which
// the face detector network puts a box, the fits from it.
TEST(NegativeFits, TrainingSplitWithMirrorImagesAndFitsFromTheDetectorsBoxes)
{
    const std::string dir = std::string(LQ_BINARY_DIR) + "/trainer_test_negatives";
    mkdir(dir.c_str(), 0755);
    // Of eleven pictures the fifth and the tenth, numbers 4 and 9, are held out. Nine remain,
    // which makes 18 entries with the mirror images. The grey value 10 * k tells which picture an
    // entry came from, and PNG keeps it exactly.
    for (int k = 0; k < 11; ++k) {
        cv::Mat picture(40, 60, CV_8U, cv::Scalar(10 * k));
        picture.col(0).setTo(255); // the left edge marks which side is which
        // The two digits make the name order equal the number order; without them, 10 would sort
        // before 2.
        cv::imwrite(dir + "/" + cv::format("%02d.png", k), picture);
    }
    // A file that is no picture must neither be loaded nor shift the count of five.
    std::ofstream(dir + "/notes.txt") << "not a picture";
    int heldOut = 0;
    const std::vector<AnnotatedFace> photos = negativePhotos(dir, &heldOut);
    EXPECT_EQ(heldOut, 2);
    ASSERT_EQ(photos.size(), 18u);
    const int kept[] = {0, 1, 2, 3, 5, 6, 7, 8, 10};
    for (size_t k = 0; k < 9; ++k) {
        // A photo and its mirror image stand next to each other, so photo k of the kept ones is at
        // 2k and its mirror at 2k + 1.
        const AnnotatedFace& photo = photos[2 * k];
        const AnnotatedFace& mirrored = photos[2 * k + 1];
        EXPECT_EQ(photo.name, dir + cv::format("/%02d.png", kept[k]));
        EXPECT_EQ(photo.grey.at<uchar>(20, 30), 10 * kept[k]);
        EXPECT_EQ(photo.grey.at<uchar>(20, 0), 255);
        // The pictures are 60 wide, so the bright edge moves from column 0 to column 59.
        EXPECT_EQ(mirrored.grey.at<uchar>(20, 59), 255) << "mirrored";
        EXPECT_TRUE(photo.shape.empty());
    }

    const std::string animal = std::string(LQ_DATA_DIR) + "/negatives/animals/src_cat_pixabay_cat_000276.jpg";
    const cv::Mat grey = cv::imread(animal, cv::IMREAD_GRAYSCALE);
    // imread gives an empty matrix for a file it cannot read. By this point the checks on the
    // split have already run; skipping drops only the part that needs the photo.
    if (grey.empty())
        GTEST_SKIP() << "animal photo " << animal << " not found";
    const std::string model = std::string(LQ_SOURCE_DIR) + "/lib/face2.tracker.data";
    // A tracker is built just to ask whether its face search has the network, because the number
    // of fits expected below depends on the network's box.
    if (!FrameTracker(model).tracker().faceSearch.usesCnn())
        GTEST_SKIP() << "the face detector network is not installed (scripts/install-deps.sh)";
    AnnotatedFace photo;
    photo.grey = grey;
    const std::vector<NegativeFit> fits =
        fitsOnNegatives([&] { return std::make_unique<FrameTracker>(model); }, {photo}, 1);
    ASSERT_GE(fits.size(), 5u) << "the five starts from the network's box";
    for (const NegativeFit& fit : fits) {
        // The index of the photo in the list passed in, which holds one.
        EXPECT_EQ(fit.photo, 0);
        EXPECT_EQ(fit.shape.rows, 2 * kPoints);
        EXPECT_GE(fit.view, 0);
    }
}

TEST_F(TrainerOnData, MissingFolderAndBadArgumentsGiveClearExitCodes)
{
    const std::string program = std::string(LQ_BINARY_DIR) + "/tools/train/lindquaver-train";
    // A stream that cannot open the file tests as false.
    if (!std::ifstream(program))
        GTEST_SKIP() << "lindquaver-train not built";
    const std::string out = outDir("args");
    // Code 0 is for help, 1 for arguments that are missing or malformed, and 2 for folders that
    // cannot be used or lack what is needed. Most cases start from the complete set of data
    // folder, output folder and seed and spoil one thing, so the code can be traced to it.
    const struct { std::string args; int code; } cases[] = {
        {"--help", 0},
        {"--out-dir " + out + " --seed 1", 1},                      // no data
        {"--data " + helen + " --seed 1", 1},                       // no output folder
        {"--data " + helen + " --out-dir " + out, 1},               // no seed
        {"--data " + helen + " --out-dir " + out + " --seed x", 1}, // bad number
        {"--data " + helen + " --out-dir " + out + " --seed 1 --bogus", 1},
        {"--data /nonexistent/faces --out-dir " + out + " --seed 1", 2},
        {"--data " + helen + " --out-dir /nonexistent/out --seed 1", 2},
        {"--data " + out + " --out-dir " + out + " --seed 1", 2}, // a folder without faces
        {"--data " + helen + " --out-dir " + out + " --seed 1 --negatives", 1},
        {"--data " + helen + " --out-dir " + out + " --seed 1 --negatives /nonexistent/animals", 2},
        {"--data " + helen + " --out-dir " + out + " --seed 1 --negative-copies 0", 1},
        // A folder in the 3D convention needs its faces' yaws (poses.tsv).
        {"--data " + helen + " --out-dir " + out + " --seed 1 --data-projected " + helen, 2},
        {"--data " + helen + " --out-dir " + out + " --seed 1 --data-projected /nonexistent/aflw", 2},
        {"--data " + helen + " --out-dir " + out + " --seed 1 --data-projected", 1},
        {"--data " + helen + " --out-dir " + out + " --seed 1 --projected-shape-from x", 1},
        {"--data " + helen + " --out-dir " + out + " --seed 1 --projected-shape-weight 0", 1},
        {"--data " + helen + " --out-dir " + out + " --seed 1 --turned-refiner 95,40", 1},
        {"--data " + helen + " --out-dir " + out + " --seed 1 --turned-refiner 50", 1},
        {"--data " + helen + " --out-dir " + out + " --seed 1 --checker-yaws 30,x", 1},
    };
    for (const auto& c : cases) {
        // The shell runs the program with its output thrown away. std::system returns a wait
        // status, so it must be a normal exit before WEXITSTATUS means anything.
        const int status = std::system((program + " " + c.args + " > /dev/null 2>&1").c_str());
        ASSERT_TRUE(WIFEXITED(status)) << c.args;
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.args;
    }
}
