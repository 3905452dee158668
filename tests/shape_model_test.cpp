/*
 * Checks the shape model and its rotation helpers by building poses and shapes with known answers
 * and comparing what comes back. Landmarks are stacked in one column, X values first, then Y, then
 * Z, and a 2D shape is the same without Z; a pose is a column of scale, three angles and two
 * translations. Most tests project a synthetic model through such a pose, then align, estimate,
 * differentiate or update and compare with a hand-written formula. Calls that work on the last
 * shape depend on a projection made just before them. The last test repeats the per-frame calls on
 * prepared storage and counts allocations.
 */
#include "AllocationCounter.h"
#include "ErrorLines.h"
#include "IO.h"
#include "ModelError.h"
#include "model/Rotations.h"
#include "model/ShapeModel.h"
#include "model/ShapeModelKernels.h"
#include "SyntheticModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;

cv::Mat column(std::initializer_list<double> values)
{
    // The flag makes cv::Mat copy the numbers. Without it the matrix would point into the
    // temporary vector, whose storage is gone when the function returns.
    return cv::Mat(std::vector<double>(values), true);
}

// Row 0 is the scale, rows 1 to 3 the angles about x, y and z, rows 4 and 5 the translation. The
// first six Jacobian columns and the first six rows of an update step follow the same order.
cv::Mat pose(double s, double a, double b, double c, double tx, double ty)
{
    return column({s, a, b, c, tx, ty});
}

// Rx(a) * Ry(b) * Rz(c) from the elementary rotations.
cv::Mat referenceRotation(double a, double b, double c)
{
    const cv::Mat rx = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, std::cos(a), -std::sin(a), 0,
                        std::sin(a), std::cos(a));
    const cv::Mat ry = (cv::Mat_<double>(3, 3) << std::cos(b), 0, std::sin(b), 0, 1, 0,
                        -std::sin(b), 0, std::cos(b));
    const cv::Mat rz = (cv::Mat_<double>(3, 3) << std::cos(c), -std::sin(c), 0, std::sin(c),
                        std::cos(c), 0, 0, 0, 1);
    // The product turns a point about z first, then y, then x. The order matters as soon as two
    // angles are nonzero, so this is the convention that eulerToRotation is held to.
    return rx * ry * rz;
}

// Rotation by `angle` about `axis` (Rodrigues' formula).
cv::Mat axisAngleRotation(const cv::Vec3d& axis, double angle)
{
    // The formula needs a unit axis, so (1, 1, 0) becomes about (0.707, 0.707, 0). A zero axis
    // would divide by zero; callers must pass a nonzero one.
    const cv::Mat u = cv::Mat(axis / cv::norm(axis));
    // The skew matrix of u: multiplying it by a vector v gives the cross product of u and v.
    const cv::Mat cross = (cv::Mat_<double>(3, 3) << 0, -u.at<double>(2), u.at<double>(1),
                           u.at<double>(2), 0, -u.at<double>(0), -u.at<double>(1),
                           u.at<double>(0), 0);
    return cv::Mat::eye(3, 3, CV_64F) * std::cos(angle) + (1 - std::cos(angle)) * u * u.t() +
           std::sin(angle) * cross;
}

// The largest absolute difference of two elements. cv::norm throws when sizes or types differ, so
// a result of the wrong shape cannot pass as a small difference.
double maxDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

// GoogleTest builds a new fixture for each test, so a test that changes the model or zeroLocal
// does not affect the next one.
class ShapeModelTest : public testing::Test {
protected:
    static constexpr int n = 10;
    static constexpr int m = 3;
    // Three modes with variances 25, 9 and 4, that is standard deviations of 5, 3 and 2 along the
    // basis columns.
    ShapeModel model = makeSyntheticShapeModel(n, {25.0, 9.0, 4.0}, 11);
    cv::Mat zeroLocal = cv::Mat::zeros(m, 1, CV_64F);

    // The three readers hide the stacked layout: with n = 10, point 3 has its X in row 3, its Y in
    // row 13 and its Z in row 23.
    double meanX(int i) const { return model.mean.at<double>(i); }
    double meanY(int i) const { return model.mean.at<double>(n + i); }
    double meanZ(int i) const { return model.mean.at<double>(2 * n + i); }
};

} // namespace

// ---------------------------------------------------------------------------
// Section reading and writing

TEST_F(ShapeModelTest, SyntheticModelHasOrthonormalModes)
{
    EXPECT_EQ(model.pointCount(), n);
    EXPECT_EQ(model.modeCount(), m);
    // The transposed basis times the basis is the identity when the columns have length 1 and are
    // perpendicular to one another.
    EXPECT_LT(maxDifference(model.basis.t() * model.basis, cv::Mat::eye(m, m, CV_64F)), 1e-12);
}

TEST_F(ShapeModelTest, WriteThenReadGivesTheSameModel)
{
    std::ostringstream out;
    IO::prepareOutput(out);
    model.writeSection(out);
    // The extra number is a sentinel. If the reader took one token too many or too few, the
    // readInt at the end would not find 77.
    std::istringstream in(out.str() + " 77");
    ShapeModel copy;
    copy.readSection(in);
    // The bound is exactly zero, so the text must carry enough digits to restore every double; a
    // rounded decimal would already fail here.
    EXPECT_EQ(maxDifference(copy.basis, model.basis), 0.0);
    EXPECT_EQ(maxDifference(copy.eigenvalues, model.eigenvalues), 0.0);
    EXPECT_EQ(maxDifference(copy.mean, model.mean), 0.0);
    EXPECT_EQ(IO::readInt(in), 77) << "reader must stop right after the mean";
}

TEST(ShapeModelSection, AnyTagAndEitherEigenvalueLayoutIsAccepted)
{
    // 2 landmarks, 1 mode; eigenvalues as a row or as a column.
    const std::string body = " 6 1 6 1 0 0 0 0 0\n%EIGEN%\n 6 1 6 1 2 3 4 5 6\n";
    // The number before the first matrix is free: negative, zero and the largest 32-bit int must
    // all be read without changing the result.
    for (const char* tag : {"-7", "0", "13", "2147483647"})
        for (const char* eigen : {"1 1 6 4", "1 2 6 4 9", "2 1 6 4 9"}) {
            // After the tag come three matrices, basis, eigenvalues and mean, each as rows,
            // columns, OpenCV type and values. Type 6 is CV_64F, so "1 2 6 4 9" is a row holding 4
            // and 9. The mean's 6 rows are 2 points with three coordinates.
            std::string text = std::string(tag) + body;
            text.replace(text.find("%EIGEN%"), 7, eigen);
            std::istringstream in(text);
            ShapeModel model;
            model.readSection(in);
            EXPECT_EQ(model.pointCount(), 2) << text;
            EXPECT_EQ(model.modeCount(), 1) << text;
            cv::Mat local = column({7.0});
            model.clampLocalParameters(local, 3.0);
            // The limit is 3 * sqrt(4) = 6, so 7 is cut to 6. Had the reader used the second
            // stored value, 9, the limit would be 9 and the 7 would stay.
            EXPECT_EQ(local.at<double>(0), 6.0) << "first stored eigenvalue belongs to mode 0";
        }
}

TEST(ShapeModelSection, InconsistentMatricesAreRejected)
{
    struct Case {
        const char* what;
        const char* text;
    };
    // Each text is complete and readable as numbers, with one thing inconsistent. In the type
    // position 5 is CV_32F and 4 is CV_32S. In the last case the basis has 2 columns but just 1
    // eigenvalue is given, so the second mode would have no variance.
    const Case cases[] = {
        {"float basis", "1 6 1 5 1 0 0 0 0 0  1 1 6 4  6 1 6 1 2 3 4 5 6"},
        {"float eigenvalues", "1 6 1 6 1 0 0 0 0 0  1 1 5 4  6 1 6 1 2 3 4 5 6"},
        {"integer mean", "1 6 1 6 1 0 0 0 0 0  1 1 6 4  6 1 4 1 2 3 4 5 6"},
        {"mean rows not a multiple of 3", "1 5 1 6 1 0 0 0 0  1 1 6 4  5 1 6 1 2 3 4 5"},
        {"empty mean", "1 0 0 6  0 0 6  0 0 6"},
        {"mean of two columns", "1 6 1 6 1 0 0 0 0 0  1 1 6 4  6 2 6 1 2 3 4 5 6 7 8 9 0 1 2"},
        {"basis rows differ from mean", "1 3 1 6 1 0 0  1 1 6 4  6 1 6 1 2 3 4 5 6"},
        {"fewer eigenvalues than modes", "1 6 2 6 1 0 0 0 0 0 0 1 0 0 0 0  1 1 6 4  6 1 6 1 2 3 4 5 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.text);
        ShapeModel model;
        const std::string line = modelErrorOf([&] { model.readSection(in); });
        EXPECT_TRUE(isMalformedLine(line, "src/lib/model/ShapeModel.cpp")) << line;
        // The reader therefore has to check the matrices before the model takes them over; storing
        // the mean first and checking later would fail here.
        EXPECT_TRUE(model.mean.empty()) << "a rejected section leaves the model unfilled";
    }
}

TEST(ShapeModelSection, TruncatedSectionIsReportedByTheStreamReader)
{
    // The mean announces 6 values and the stream ends after 3. Everything before that point is
    // consistent, so it is the missing numbers that must raise the error.
    std::istringstream in("1 6 1 6 1 0 0 0 0 0  1 1 6 4  6 1 6 1 2 3");
    ShapeModel model;
    const std::string line = modelErrorOf([&] { model.readSection(in); });
    EXPECT_TRUE(isMalformedLine(line)) << line;
}

// ---------------------------------------------------------------------------
// Projection

TEST_F(ShapeModelTest, IdentityParametersProjectTheMean)
{
    // Both outputs start out unsuitable: local has 2 rows instead of 3 and holds nonzero values,
    // global is empty. identityParameters has to size them as well as fill them.
    cv::Mat local = column({1, 2}), global;
    model.identityParameters(local, global);
    EXPECT_EQ(maxDifference(local, zeroLocal), 0.0);
    EXPECT_EQ(maxDifference(global, pose(1, 0, 0, 0, 0, 0)), 0.0);
    cv::Mat shape;
    model.computeShape2D(local, global, shape);
    // With scale 1, no turn and no shift, projecting means dropping Z, so the result is the first
    // 2n rows of the mean.
    EXPECT_LT(maxDifference(shape, model.mean.rowRange(0, 2 * n)), 1e-12);
}

TEST_F(ShapeModelTest, ProjectionOfSimplePoses)
{
    const double a = 0.3, b = -0.4;
    struct Case {
        const char* what;
        cv::Mat global;
        std::function<cv::Point2d(double, double, double)> expected;
    };
    // At most one angle is nonzero in a case, so the expected point can be written down without
    // relying on the order in which the rotations are multiplied. The functions receive X, Y and Z
    // of a mean point.
    const Case cases[] = {
        {"scale then translate", pose(2, 0, 0, 0, 5, -7),
         [](double X, double Y, double) { return cv::Point2d(5 + 2 * X, -7 + 2 * Y); }},
        {"quarter turn about z", pose(1, 0, 0, kPi / 2, 0, 0),
         [](double X, double Y, double) { return cv::Point2d(-Y, X); }},
        {"about x", pose(1.5, a, 0, 0, 3, 4),
         [a](double X, double Y, double Z) {
             // The second row of Rx is (0, cos a, -sin a), which brings depth into the image y. X
             // is untouched by this turn.
             return cv::Point2d(3 + 1.5 * X, 4 + 1.5 * (std::cos(a) * Y - std::sin(a) * Z));
         }},
        {"about y", pose(1.5, 0, b, 0, 3, 4),
         [b](double X, double Y, double Z) {
             // The first row of Ry is (cos b, 0, sin b). The plus sign before the sine differs
             // from the turn about x, and b is negative here, so a swapped sign shows.
             return cv::Point2d(3 + 1.5 * (std::cos(b) * X + std::sin(b) * Z), 4 + 1.5 * Y);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cv::Mat shape;
        model.computeShape2D(zeroLocal, c.global, shape);
        for (int i = 0; i < n; ++i) {
            const cv::Point2d p = c.expected(meanX(i), meanY(i), meanZ(i));
            EXPECT_NEAR(shape.at<double>(i), p.x, 1e-10);
            EXPECT_NEAR(shape.at<double>(n + i), p.y, 1e-10);
        }
    }
}

TEST_F(ShapeModelTest, LocalParametersMoveAlongTheModes)
{
    const cv::Mat local = column({2.0, -1.5, 0.5});
    cv::Mat shape3D;
    model.computeShape3D(local, shape3D);
    // The model is linear: the 3D shape is the mean plus the basis columns weighted by the local
    // parameters. The second half of the test ties the projection to this same 3D shape.
    EXPECT_LT(maxDifference(shape3D, model.mean + model.basis * local), 1e-12);
    cv::Mat shape2D;
    model.computeShape2D(local, pose(1, 0, 0, 0, 0, 0), shape2D);
    EXPECT_LT(maxDifference(shape2D, shape3D.rowRange(0, 2 * n)), 1e-12);
}

TEST_F(ShapeModelTest, ProjectionOutputIsReusedOrReplaced)
{
    const cv::Mat global = pose(1.2, 0.1, 0.2, 0.3, 4, 5);
    cv::Mat reference;
    model.computeShape2D(zeroLocal, global, reference);
    cv::Mat right(2 * n, 1, CV_64F);
    // Comparing the data pointer before and after shows whether the call wrote into the given
    // buffer or replaced it, which equal values alone would not reveal.
    const uchar* storage = right.data;
    model.computeShape2D(zeroLocal, global, right);
    EXPECT_EQ(right.data, storage) << "an output of the right size and type is written in place";
    // The three outputs have a column too many, the wrong element type and no storage. The
    // assertions on size and type come before the comparison because maxDifference throws on a
    // mismatch.
    for (cv::Mat wrong : {cv::Mat(2 * n, 2, CV_64F), cv::Mat(2 * n, 1, CV_32F), cv::Mat()}) {
        model.computeShape2D(zeroLocal, global, wrong);
        ASSERT_EQ(wrong.rows, 2 * n);
        ASSERT_EQ(wrong.cols, 1);
        ASSERT_EQ(wrong.type(), CV_64F);
        EXPECT_EQ(maxDifference(wrong, reference), 0.0);
    }
}

// ---------------------------------------------------------------------------
// Rotations

TEST(Rotation, EulerAnglesOfSimpleRotations)
{
    cv::Mat r;
    eulerToRotation(0, 0, 0, r);
    // Exact equality is fair here, since cos(0) is exactly 1 and sin(0) exactly 0.
    EXPECT_EQ(maxDifference(r, cv::Mat::eye(3, 3, CV_64F)), 0.0);
    eulerToRotation(0, 0, kPi / 2, r);
    const cv::Mat expected = (cv::Mat_<double>(3, 3) << 0, -1, 0, 1, 0, 0, 0, 0, 1);
    // A tolerance is needed because kPi / 2 is rounded: its cosine comes out near 6e-17, not 0.
    EXPECT_LT(maxDifference(r, expected), 1e-15);
}

TEST(Rotation, EulerRoundTripOverTheAngleRanges)
{
    cv::Mat r;
    // The grid has 21 values per angle and stays inside the range where the angles are unique: a
    // and c within a half turn, b up to 1.55, just short of pi / 2 = 1.5708. At b = pi / 2 the
    // turns about x and z can no longer be told apart. The upper bounds lie a little past the last
    // value so that accumulated rounding does not drop it.
    for (double a = -3.1; a < 3.15; a += 0.31)
        for (double b = -1.55; b < 1.56; b += 0.155)
            for (double c = -3.1; c < 3.15; c += 0.31) {
                eulerToRotation(a, b, c, r);
                ASSERT_LT(maxDifference(r, referenceRotation(a, b, c)), 1e-14);
                double a2 = 0, b2 = 0, c2 = 0;
                rotationToEuler(r, a2, b2, c2);
                ASSERT_NEAR(a2, a, 1e-10) << a << " " << b << " " << c;
                ASSERT_NEAR(b2, b, 1e-10) << a << " " << b << " " << c;
                ASSERT_NEAR(c2, c, 1e-10) << a << " " << b << " " << c;
            }
}

TEST(Rotation, AnglesOfHalfTurnsAreFiniteAndReproduceTheRotation)
{
    // 1 + trace is 0 at a half turn; just short of one both ways of reading
    // the angles are exercised.
    const cv::Vec3d axes[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, -2, 3}};
    // For an angle of pi - d, 1 + trace is about d * d: roughly 1e-18, 1e-10 and 4e-6 for the
    // three smaller angles. The first of these is lost in the rounding of the trace.
    for (const cv::Vec3d& axis : axes)
        for (double angle : {kPi, kPi - 1e-9, kPi - 1e-5, kPi - 2e-3}) {
            const cv::Mat r = axisAngleRotation(axis, angle);
            double a = 0, b = 0, c = 0;
            rotationToEuler(r, a, b, c);
            ASSERT_TRUE(std::isfinite(a) && std::isfinite(b) && std::isfinite(c));
            cv::Mat back;
            eulerToRotation(a, b, c, back);
            // The rotations are compared, not the angles, because different angle triples can
            // describe the same rotation.
            EXPECT_LT(maxDifference(back, r), 1e-9) << axis << " " << angle;
        }
    cv::Mat broken(3, 3, CV_64F, cv::Scalar(std::nan("")));
    // The angles start at 1 so that the zeros checked below must have been written by the call.
    double a = 1, b = 1, c = 1;
    rotationToEuler(broken, a, b, c);
    EXPECT_TRUE(a == 0 && b == 0 && c == 0);
}

TEST(Rotation, OrthonormalizeGivesTheNearestProperRotation)
{
    cv::Mat rotation;
    eulerToRotation(0.3, -0.7, 1.9, rotation);
    struct Case {
        const char* what;
        cv::Mat input;
        cv::Mat expected;
    };
    // For diag(3, 2, -1) the nearest orthogonal matrix is diag(1, 1, -1), a reflection. To get a
    // proper rotation, the direction with the smallest singular value, 1, has to be flipped, which
    // gives the identity.
    const Case cases[] = {
        {"rotation", rotation.clone(), rotation},
        {"2 I", 2 * cv::Mat::eye(3, 3, CV_64F), cv::Mat::eye(3, 3, CV_64F)},
        {"diag(3, 2, -1)", cv::Mat::diag(column({3, 2, -1})), cv::Mat::eye(3, 3, CV_64F)},
    };
    for (const Case& c : cases) {
        // orthonormalizeRotation works in place, and copying a cv::Mat shares its data. The clone
        // keeps the table's input as it was.
        cv::Mat m = c.input.clone();
        orthonormalizeRotation(m);
        EXPECT_LT(maxDifference(m, c.expected), 1e-12) << c.what;
    }
    // A perturbed rotation comes back proper and close to where it started.
    cv::Mat noisy = rotation + (cv::Mat_<double>(3, 3) << 1, -2, 3, 0, 2, -1, 3, 1, -2) * 1e-3;
    orthonormalizeRotation(noisy);
    EXPECT_LT(maxDifference(noisy * noisy.t(), cv::Mat::eye(3, 3, CV_64F)), 1e-12);
    // Orthogonality alone would also admit a reflection, whose determinant is -1; the two checks
    // together mean a proper rotation.
    EXPECT_NEAR(cv::determinant(noisy), 1.0, 1e-12);
    EXPECT_LT(maxDifference(noisy, rotation), 5e-3);
}

// ---------------------------------------------------------------------------
// Alignment

struct Pose {
    // The fields stand in the row order of a pose column, which expectPose relies on. Six doubles
    // leave no padding, so two poses can also be compared byte by byte.
    double s, a, b, c, tx, ty;
};

void expectPose(const Pose& actual, const cv::Mat& expected, double tolerance)
{
    const double values[6] = {actual.s, actual.a, actual.b, actual.c, actual.tx, actual.ty};
    for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(values[k], expected.at<double>(k), tolerance) << "pose row " << k;
}

Pose align(const cv::Mat& shape2D, const cv::Mat& shape3D)
{
    Pose p{};
    alignShape3DTo2D(shape2D, shape3D, p.s, p.a, p.b, p.c, p.tx, p.ty);
    return p;
}

TEST_F(ShapeModelTest, AlignmentRecoversTheProjectingPose)
{
    // The angles keep to the ranges where they are unique, with b between -pi / 2 and pi / 2.
    // Otherwise the alignment could return an equal rotation with other angles and fail the
    // comparison.
    const cv::Mat poses[] = {pose(1, 0, 0, 0, 0, 0), pose(1.3, 0.2, -0.3, 0.4, 120, 80),
                             pose(0.4, -1.0, 1.2, -2.5, -30, 15), pose(3, 2.8, -1.4, 3.0, 0, 7)};
    for (const cv::Mat& global : poses) {
        SCOPED_TRACE(cv::format("pose %g %g %g %g", global.at<double>(0), global.at<double>(1),
                                global.at<double>(2), global.at<double>(3)));
        cv::Mat shape;
        model.computeShape2D(zeroLocal, global, shape);
        // The copies must be clones. Plain assignment would share the storage, and the checks
        // below would compare the matrices with themselves.
        const cv::Mat shapeBefore = shape.clone(), meanBefore = model.mean.clone();
        expectPose(align(shape, model.mean), global, 1e-9);
        EXPECT_EQ(maxDifference(shape, shapeBefore), 0.0) << "inputs are not modified";
        EXPECT_EQ(maxDifference(model.mean, meanBefore), 0.0) << "inputs are not modified";
    }
}

TEST_F(ShapeModelTest, AlignmentFollowsTranslationAndScaleOfThe2DShape)
{
    cv::Mat shape;
    model.computeShape2D(zeroLocal, pose(1.1, 0.3, 0.2, -0.6, 40, 50), shape);
    const Pose base = align(shape, model.mean);
    cv::Mat moved = shape.clone();
    // The first n rows are x and the rest y, so this shifts the shape by (13, -6). The translation
    // alone must take that up, while doubling the shape must double scale and translation and
    // leave the angles.
    moved.rowRange(0, n) += 13.0;
    moved.rowRange(n, 2 * n) -= 6.0;
    expectPose(align(moved, model.mean),
               pose(base.s, base.a, base.b, base.c, base.tx + 13, base.ty - 6), 1e-9);
    expectPose(align(shape * 2, model.mean),
               pose(2 * base.s, base.a, base.b, base.c, 2 * base.tx, 2 * base.ty), 1e-9);
}

TEST_F(ShapeModelTest, DegenerateAlignmentStaysFinite)
{
    cv::Mat shape;
    model.computeShape2D(zeroLocal, pose(1.1, 0.3, 0.2, -0.6, 40, 50), shape);
    cv::Mat flat = model.mean.clone();
    flat.rowRange(2 * n, 3 * n).setTo(5.0); // all Z equal
    cv::Mat tilted = model.mean.clone();    // a tilted plane
    // The depth becomes a linear function of X and Y, so the points lie in a plane that is not
    // parallel to the image. Assigning an expression to a row range writes through into tilted;
    // assigning a plain cv::Mat would merely rebind the temporary header.
    tilted.rowRange(2 * n, 3 * n) = 0.5 * model.mean.rowRange(0, n) - 0.25 * model.mean.rowRange(n, 2 * n);
    cv::Mat line = shape.clone();
    line.rowRange(n, 2 * n) = 2.0 * shape.rowRange(0, n) + 1.0;
    const cv::Mat point = cv::Mat(2 * n, 1, CV_64F, cv::Scalar(7.0));
    struct Case {
        const char* what;
        cv::Mat shape2D, shape3D;
    };
    const Case cases[] = {{"planar 3D", shape, flat},
                          {"tilted planar 3D", shape, tilted},
                          {"collinear 2D", line, model.mean},
                          {"single 2D point", point, model.mean}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Pose p = align(c.shape2D, c.shape3D);
        for (double v : {p.s, p.a, p.b, p.c, p.tx, p.ty})
            EXPECT_TRUE(std::isfinite(v));
        EXPECT_GT(p.s, 0.0);
    }
    // The fallback keeps the centroid where the 2D shape has it.
    const Pose p = align(point, model.mean);
    EXPECT_EQ(p.a, 0.0);
    // The projected centroid is tx + s * mean X when the angles are zero, as depth then has no
    // part in it. Both points of view must agree on 7, the coordinate shared by all the 2D points.
    EXPECT_NEAR(p.tx + p.s * cv::mean(model.mean.rowRange(0, n))[0], 7.0, 1e-9);
    EXPECT_NEAR(p.ty + p.s * cv::mean(model.mean.rowRange(n, 2 * n))[0], 7.0, 1e-9);
}

TEST_F(ShapeModelTest, ShallowShapeIsNotTakenForPlanar)
{
    // Depth squashed to a thousandth: the spread's smallest eigenvalue is a
    // millionth of its largest, far above the planar limit, and the pose is
    // still there to be found.
    cv::Mat shallow = model.mean.clone();
    shallow.rowRange(2 * n, 3 * n) *= 1e-3;
    const double s = 1.3, tx = 120, ty = 80;
    // The projection is written out by hand because computeShape2D projects the model's own mean,
    // not the flattened copy.
    const cv::Mat r = referenceRotation(0.2, -0.3, 0.4);
    cv::Mat shape(2 * n, 1, CV_64F);
    for (int i = 0; i < n; ++i) {
        const cv::Mat point = (cv::Mat_<double>(3, 1) << shallow.at<double>(i), shallow.at<double>(n + i),
                               shallow.at<double>(2 * n + i));
        const cv::Mat image = r.rowRange(0, 2) * point;
        shape.at<double>(i) = tx + s * image.at<double>(0);
        shape.at<double>(n + i) = ty + s * image.at<double>(1);
    }
    // The tolerance is a thousand times wider than in the other alignment tests: the depth part of
    // the pose is read from coordinates a thousand times smaller, so rounding weighs that much
    // more.
    expectPose(align(shape, shallow), pose(s, 0.2, -0.3, 0.4, tx, ty), 1e-6);
}

TEST_F(ShapeModelTest, KeptWorkAreasGiveTheResultsOfAFreshAlignment)
{
    // One alignment object through shapes of two point counts, a degenerate
    // one among them: each result is a fresh alignment's, bit for bit.
    cv::Mat shape;
    model.computeShape2D(zeroLocal, pose(1.1, 0.3, 0.2, -0.6, 40, 50), shape);
    cv::Mat flat = model.mean.clone();
    flat.rowRange(2 * n, 3 * n).setTo(5.0);
    // Four points: 4 * 2 rows in 2D and 4 * 3 in 3D.
    cv::Mat few2D(8, 1, CV_64F), few3D(12, 1, CV_64F);
    cv::randu(few2D, -50.0, 50.0);
    cv::randu(few3D, -20.0, 20.0);
    struct Case {
        const char* what;
        cv::Mat shape2D, shape3D;
    };
    // The order is the test. Going from ten points to four and back, with a planar shape in
    // between, would expose values left over from an earlier call or work areas kept at the wrong
    // size.
    const Case cases[] = {{"projected mean", shape, model.mean}, {"four points", few2D, few3D},
                          {"planar 3D", shape, flat}, {"projected mean again", shape, model.mean},
                          {"four points again", few2D, few3D}};
    ShapeAlignment kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pose fresh{}, reused{};
        alignShape3DTo2D(c.shape2D, c.shape3D, fresh.s, fresh.a, fresh.b, fresh.c, fresh.tx, fresh.ty);
        kept.align(c.shape2D, c.shape3D, reused.s, reused.a, reused.b, reused.c, reused.tx, reused.ty);
        // Comparing bytes is stricter than comparing values: it also tells 0.0 from -0.0.
        EXPECT_EQ(std::memcmp(&fresh, &reused, sizeof fresh), 0);
    }
}

// ---------------------------------------------------------------------------
// Parameter estimation and clamping

TEST_F(ShapeModelTest, EstimateRecoversPoseOfTheProjectedMeanInTwoIterations)
{
    const cv::Mat poses[] = {pose(1, 0, 0, 0, 0, 0), pose(1.3, 0.2, -0.3, 0.4, 120, 80),
                             pose(0.5, -0.6, 0.9, -1.7, 300, -20)};
    for (const cv::Mat& global : poses) {
        cv::Mat shape;
        model.computeShape2D(zeroLocal, global, shape);
        // Both outputs are wrong on purpose, local with 4 rows of nines and estimated as a row of
        // floats. The call must replace them, and the nines must not act as starting values.
        cv::Mat local = column({9, 9, 9, 9}), estimated(1, 6, CV_32F);
        model.estimateParameters(shape, local, estimated);
        ASSERT_EQ(estimated.rows, 6);
        ASSERT_EQ(estimated.cols, 1);
        ASSERT_EQ(estimated.type(), CV_64F);
        ASSERT_EQ(local.rows, m);
        EXPECT_LT(maxDifference(estimated, global), 1e-9);
        EXPECT_LT(cv::norm(local, cv::NORM_INF), 1e-9);
        // The projected mean needs no shape parameters, so the pose alone explains it and the
        // search must end after exactly two rounds.
        EXPECT_EQ(model.estimateIterations(), 2);
    }
}

TEST_F(ShapeModelTest, EstimateFindsShapeAndPoseTogether)
{
    const cv::Mat trueLocal = column({4.0, -2.0, 1.5});
    const cv::Mat global = pose(1.4, 0.25, -0.35, 0.2, 60, 90);
    cv::Mat shape;
    model.computeShape2D(trueLocal, global, shape);
    cv::Mat local, estimated;
    model.estimateParameters(shape, local, estimated);
    // Here the pose depends on the shape parameters and the other way round, so two rounds are not
    // enough. The result is approached step by step, which is why the bounds below are 1e-2 and
    // not 1e-9.
    EXPECT_GT(model.estimateIterations(), 2);
    EXPECT_LE(model.estimateIterations(), 100);
    cv::Mat fitted;
    model.computeShape2D(local, estimated, fitted);
    EXPECT_LT(maxDifference(fitted, shape), 1e-2);
    EXPECT_LT(maxDifference(local, trueLocal), 1e-2);
}

TEST_F(ShapeModelTest, EstimateFromGivenParameters)
{
    const cv::Mat trueLocal = column({4.0, -2.0, 1.5});
    const cv::Mat global = pose(1.4, 0.25, -0.35, 0.2, 60, 90);
    cv::Mat shape;
    model.computeShape2D(trueLocal, global, shape);

    // From zero with the full budget it is estimateParameters, bit for bit.
    cv::Mat coldLocal, coldGlobal;
    model.estimateParameters(shape, coldLocal, coldGlobal);
    const int coldRounds = model.estimateIterations();
    cv::Mat fromZero = cv::Mat::zeros(m, 1, CV_64F), fromZeroGlobal;
    model.estimateParametersFrom(shape, fromZero, fromZeroGlobal, 100);
    EXPECT_EQ(model.estimateIterations(), coldRounds);
    EXPECT_EQ(cv::norm(fromZero, coldLocal, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(fromZeroGlobal, coldGlobal, cv::NORM_INF), 0.0);

    // From nearby parameters, two rounds come closer than two from zero,
    // and the round budget holds.
    cv::Mat near = trueLocal + column({0.3, -0.2, 0.1}), nearGlobal;
    // near carries the starting values in and the result out, while nearGlobal goes in empty: the
    // pose is found from the shape and the local parameters.
    model.estimateParametersFrom(shape, near, nearGlobal, 2);
    EXPECT_EQ(model.estimateIterations(), 2);
    cv::Mat far = cv::Mat::zeros(m, 1, CV_64F), farGlobal;
    model.estimateParametersFrom(shape, far, farGlobal, 2);
    cv::Mat nearShape, farShape;
    model.computeShape2D(near, nearGlobal, nearShape);
    model.computeShape2D(far, farGlobal, farShape);
    // Both runs get two rounds, so the difference comes from the start alone: one begins (0.3,
    // -0.2, 0.1) away from the true parameters, the other (4, -2, 1.5).
    EXPECT_LT(maxDifference(nearShape, shape), 0.5 * maxDifference(farShape, shape));
}

TEST_F(ShapeModelTest, EstimateOnCollinearPointsStaysFinite)
{
    cv::Mat shape(2 * n, 1, CV_64F);
    for (int i = 0; i < n; ++i) {
        shape.at<double>(i) = 10.0 * i;
        shape.at<double>(n + i) = 3.0 * i + 2.0;
    }
    cv::Mat local, global;
    model.estimateParameters(shape, local, global);
    // checkRange without limits is false if an element is NaN or infinite. The points lie on one
    // line, y = 0.3 x + 2, which does not determine a pose, so finite numbers are what is asked
    // for.
    EXPECT_TRUE(cv::checkRange(local));
    EXPECT_TRUE(cv::checkRange(global));
}

TEST(ClampLocalParameters, LimitsEachModeToItsStandardDeviations)
{
    // Modes with eigenvalues 4, 4, 4, 4, 4, 0, 0, 0, 4 (the 0 modes force zero).
    const std::vector<double> eigen = {4, 4, 4, 4, 4, 0, 0, 0, 4};
    // Six points give 18 rows, enough for nine perpendicular modes.
    ShapeModel model = makeSyntheticShapeModel(6, eigen);
    struct Case {
        double in, out;
    };
    const double nan = std::nan("");
    // Entry j is fed to mode j, so this list and the eigenvalues must stay in step. Eigenvalue 4
    // gives the limit 3 * 2 = 6, with 6 and -6 themselves allowed; the entries for 2, -2 and 0
    // fall on the modes with eigenvalue 0.
    const Case cases[] = {{7, 6}, {-7, -6}, {6, 6}, {5.9, 5.9}, {-6, -6}, {2, 0}, {-2, 0},
                          {0, 0}, {nan, nan}};
    cv::Mat local(static_cast<int>(eigen.size()), 1, CV_64F);
    for (size_t j = 0; j < eigen.size(); ++j)
        local.at<double>(static_cast<int>(j)) = cases[j].in;
    model.clampLocalParameters(local, 3.0);
    for (size_t j = 0; j < eigen.size(); ++j) {
        const double v = local.at<double>(static_cast<int>(j));
        // A NaN is unequal even to itself, so it needs its own check.
        if (std::isnan(cases[j].out))
            EXPECT_TRUE(std::isnan(v)) << "a NaN is left alone";
        else
            EXPECT_EQ(v, cases[j].out) << "mode " << j << " from " << cases[j].in;
    }
}

// ---------------------------------------------------------------------------
// Jacobians and parameter updates

TEST_F(ShapeModelTest, JacobiansAtTheIdentityPose)
{
    // The caller provides Jacobians in their final size and type; unlike the shape outputs, they
    // are not resized by the call.
    cv::Mat rigid(2 * n, 6, CV_64F), full(2 * n, 6 + m, CV_64F);
    const cv::Mat global = pose(1, 0, 0, 0, 0, 0);
    model.rigidJacobian(zeroLocal, global, rigid);
    model.fullJacobian(zeroLocal, global, full);
    EXPECT_EQ(maxDifference(full.colRange(0, 6), rigid), 0.0);
    for (int i = 0; i < n; ++i) {
        const double X = meanX(i), Y = meanY(i), Z = meanZ(i);
        // At this pose the projected point is (X, Y). A small turn about y moves x by Z and one
        // about z moves it by -Y; for y, the turns about x and z give -Z and X. Columns 0, 4 and 5
        // are scale and translation.
        const double expectedX[6] = {X, 0, Z, -Y, 1, 0};
        const double expectedY[6] = {Y, -Z, 0, X, 0, 1};
        for (int k = 0; k < 6; ++k) {
            EXPECT_NEAR(rigid.at<double>(i, k), expectedX[k], 1e-12) << i << "," << k;
            EXPECT_NEAR(rigid.at<double>(n + i, k), expectedY[k], 1e-12) << i << "," << k;
        }
        for (int j = 0; j < m; ++j) {
            // With the identity pose a mode moves the image point by its own X and Y rows of the
            // basis.
            EXPECT_NEAR(full.at<double>(i, 6 + j), model.basis.at<double>(i, j), 1e-12);
            EXPECT_NEAR(full.at<double>(n + i, 6 + j), model.basis.at<double>(n + i, j), 1e-12);
        }
    }
}

TEST(ShapeJacobian, MatchesFiniteDifferencesOfTheUpdate)
{
    const int n = 10, m = 3;
    ShapeModel model = makeSyntheticShapeModel(n, {30.0, 12.0, 5.0}, 2024);
    const cv::Mat local = column({3.0, -2.0, 1.0});
    const cv::Mat global = pose(1.3, 0.4, -0.5, 0.7, 35, -12);
    cv::Mat full(2 * n, 6 + m, CV_64F), rigid(2 * n, 6, CV_64F);
    model.fullJacobian(local, global, full);
    model.rigidJacobian(local, global, rigid);
    EXPECT_LT(maxDifference(full.colRange(0, 6), rigid), 1e-12);
    // A central difference has an error of the order of eps squared, so a step of 1e-6 leaves
    // rounding as the main error. That rounding grows with the values, hence the bound scaled by
    // the column's largest element.
    const double eps = 1e-6;
    for (int k = 0; k < 6 + m; ++k) {
        cv::Mat shapes[2];
        for (int side = 0; side < 2; ++side) {
            cv::Mat l = local.clone(), g = global.clone();
            cv::Mat delta = cv::Mat::zeros(6 + m, 1, CV_64F);
            delta.at<double>(k) = side ? eps : -eps;
            // The step goes through updateParameters instead of being added to the pose. Columns 1
            // to 3 are derivatives for a small rotation composed with the current one, which in
            // general is not the same as a change of the Euler angles.
            model.updateParameters(delta, l, g);
            model.computeShape2D(l, g, shapes[side]);
        }
        const cv::Mat numeric = (shapes[1] - shapes[0]) / (2 * eps);
        EXPECT_LT(maxDifference(numeric, full.col(k)), 1e-6 * (1 + cv::norm(full.col(k), cv::NORM_INF)))
            << "column " << k;
    }
}

TEST(ShapeJacobian, ShapesAndJacobianFollowTheirFormulasBitForBit)
{
    // The formulas summed plainly, in index order from 0.0, against the
    // model's blocked and vectorised loops and every variant of the
    // Jacobian rows: the same bits. Point counts that
    // do and do not fill the blocks of rows, modes that do and do not fill
    // the vectors.
    auto same = [](const cv::Mat& a, const cv::Mat& b) {
        // memcmp reads one unbroken block, so both matrices must be continuous, and size and type
        // are checked first to make the byte counts agree.
        return a.size() == b.size() && a.type() == b.type() && a.isContinuous() &&
               b.isContinuous() && std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
    };
    const int points[] = {10, 13, 68};
    // With 10 points the basis has 30 rows, so 30 perpendicular modes are the most that fit. A
    // larger count here would need more points.
    const int modes[] = {1, 3, 7, 30};
    // A fixed seed gives the same parameters on each run, so a failure can be repeated.
    cv::RNG rng(8);
    for (const int n : points) {
        for (const int m : modes) {
            SCOPED_TRACE(std::to_string(n) + " points, " + std::to_string(m) + " modes");
            std::vector<double> variances;
            for (int j = 0; j < m; ++j)
                variances.push_back(40.0 / (1 + j));
            ShapeModel model = makeSyntheticShapeModel(n, variances, 100 + n + m);
            cv::Mat local(m, 1, CV_64F);
            for (int j = 0; j < m; ++j)
                local.at<double>(j) = rng.uniform(-2.0, 2.0) * std::sqrt(variances[static_cast<size_t>(j)]);
            const cv::Mat global = pose(rng.uniform(0.5, 2.0), rng.uniform(-0.5, 0.5),
                                        rng.uniform(-0.8, 0.8), rng.uniform(-3.0, 3.0),
                                        rng.uniform(-50.0, 50.0), rng.uniform(-50.0, 50.0));

            cv::Mat S(3 * n, 1, CV_64F), expected2D(2 * n, 1, CV_64F);
            for (int r = 0; r < 3 * n; ++r) {
                // Floating-point addition depends on its order. The mode terms are summed first
                // and the mean is added to the finished sum; starting from the mean could change
                // the last bit.
                double sum = 0.0;
                for (int j = 0; j < m; ++j)
                    sum += model.basis.at<double>(r, j) * local.at<double>(j);
                S.at<double>(r) = model.mean.at<double>(r) + sum;
            }
            cv::Mat R;
            // The rotation must come from eulerToRotation. referenceRotation agrees with it to
            // about 1e-14, which is not enough for equal bits.
            eulerToRotation(global.at<double>(1), global.at<double>(2), global.at<double>(3), R);
            const double s = global.at<double>(0);
            for (int i = 0; i < n; ++i) {
                const double X = S.at<double>(i), Y = S.at<double>(n + i), Z = S.at<double>(2 * n + i);
                // The scale multiplies the finished sum here, whereas the Jacobian below
                // multiplies the rotation by it first. The two round differently, so they cannot
                // be merged.
                expected2D.at<double>(i) =
                    global.at<double>(4) +
                    s * (R.at<double>(0, 0) * X + R.at<double>(0, 1) * Y + R.at<double>(0, 2) * Z);
                expected2D.at<double>(n + i) =
                    global.at<double>(5) +
                    s * (R.at<double>(1, 0) * X + R.at<double>(1, 1) * Y + R.at<double>(1, 2) * Z);
            }
            cv::Mat shape3D, shape2D;
            model.computeShape3D(local, shape3D);
            EXPECT_TRUE(same(shape3D, S));
            model.computeShape2D(local, global, shape2D);
            EXPECT_TRUE(same(shape2D, expected2D));

            // Jacobian: the rotation's rows, the projection P = s R (two rows)
            // times each generator, and P times the basis rows, dotted as
            // a0 b0 + a1 b1 + a2 b2.
            const double generators[3][3][3] = {
                {{0, 0, 0}, {0, 0, -1}, {0, 1, 0}},
                {{0, 0, 1}, {0, 0, 0}, {-1, 0, 0}},
                {{0, -1, 0}, {1, 0, 0}, {0, 0, 0}},
            };
            double P[2][3], PG[3][2][3];
            for (int r = 0; r < 2; ++r)
                for (int k = 0; k < 3; ++k)
                    P[r][k] = s * R.at<double>(r, k);
            // The generators are the derivatives of small turns about x, y and z. For z the
            // product turns a row (p0, p1, p2) into (p1, -p0, 0); with the identity pose the x row
            // (1, 0, 0) becomes (0, -1, 0), which is the -Y of the identity test.
            for (int a = 0; a < 3; ++a)
                for (int r = 0; r < 2; ++r)
                    for (int c = 0; c < 3; ++c)
                        PG[a][r][c] = P[r][0] * generators[a][0][c] + P[r][1] * generators[a][1][c] +
                                      P[r][2] * generators[a][2][c];
            auto dot = [](const double* a, double b0, double b1, double b2) {
                return a[0] * b0 + a[1] * b1 + a[2] * b2;
            };
            cv::Mat expectedJ(2 * n, 6 + m, CV_64F);
            for (int i = 0; i < n; ++i) {
                const double X = S.at<double>(i), Y = S.at<double>(n + i), Z = S.at<double>(2 * n + i);
                double* rx = expectedJ.ptr<double>(i);
                double* ry = expectedJ.ptr<double>(n + i);
                // The derivative of s R X by s is R X, so the first column uses the rotation
                // without the scale.
                rx[0] = dot(R.ptr<double>(0), X, Y, Z);
                ry[0] = dot(R.ptr<double>(1), X, Y, Z);
                for (int a = 0; a < 3; ++a) {
                    rx[1 + a] = dot(PG[a][0], X, Y, Z);
                    ry[1 + a] = dot(PG[a][1], X, Y, Z);
                }
                rx[4] = 1.0;
                rx[5] = 0.0;
                ry[4] = 0.0;
                ry[5] = 1.0;
                for (int j = 0; j < m; ++j) {
                    const double bx = model.basis.at<double>(i, j), by = model.basis.at<double>(n + i, j),
                                 bz = model.basis.at<double>(2 * n + i, j);
                    rx[6 + j] = P[0][0] * bx + P[0][1] * by + P[0][2] * bz;
                    ry[6 + j] = P[1][0] * bx + P[1][1] * by + P[1][2] * bz;
                }
            }
            cv::Mat full(2 * n, 6 + m, CV_64F), rigid(2 * n, 6, CV_64F), ofLast(2 * n, 6 + m, CV_64F);
            model.fullJacobian(local, global, full);
            EXPECT_TRUE(same(full, expectedJ));
            model.rigidJacobian(local, global, rigid);
            // A range of columns has gaps between its rows. The clone packs them, as the bytewise
            // comparison needs.
            EXPECT_TRUE(same(rigid, cv::Mat(expectedJ.colRange(0, 6).clone())));
            // fullJacobianOfLastShape receives no local parameters: it uses the 3D shape left in
            // the model by this call, so nothing that computes another shape may come between the
            // two.
            model.computeShape2D(local, global, shape2D);
            model.fullJacobianOfLastShape(global, ofLast);
            EXPECT_TRUE(same(ofLast, expectedJ));

            // Every variant of the rows through the kernel choice.
            const cv::Mat productsOf[3] = {cv::Mat(2, 3, CV_64F, PG[0]), cv::Mat(2, 3, CV_64F, PG[1]),
                                           cv::Mat(2, 3, CV_64F, PG[2])};
            const cv::Mat* products[3] = {&productsOf[0], &productsOf[1], &productsOf[2]};
            // The parts hold raw pointers into S and the basis, both alive to the end of this
            // iteration. step1() is the distance between rows in elements, not in bytes.
            const JacobianParts parts{S.ptr<double>(), n, RigidRows(R, products),
                                      {P[0][0], P[0][1], P[0][2]}, {P[1][0], P[1][1], P[1][2]},
                                      model.basis.ptr<double>(), model.basis.step1(), m};
            for (const Kernel kernel : {Kernel::Plain, Kernel::Avx2, Kernel::Fastest}) {
                // A kernel the machine cannot run is left out rather than counted as a failure.
                if (!kernelAvailable(kernel))
                    continue;
                cv::Mat J(2 * n, 6 + m, CV_64F);
                writeJacobianRows(parts, J.ptr<double>(), J.step1(), kernel);
                EXPECT_TRUE(same(J, expectedJ)) << static_cast<int>(kernel);
            }
        }
    }
}

TEST_F(ShapeModelTest, ProjectionOfTheLastShapeAtAnotherPose)
{
    const cv::Mat local = column({2.0, -1.0, 0.5});
    const cv::Mat first = pose(1.1, 0.2, -0.1, 0.3, 5, 6), second = pose(0.9, -0.3, 0.4, -1.2, -7, 8);
    cv::Mat expected, shape;
    model.computeShape2D(local, second, expected);
    // shape now holds the projection at the first pose, and the model holds the 3D shape. If the
    // next call did nothing, the comparison with the second pose would fail.
    model.computeShape2D(local, first, shape);
    model.computeShape2DOfLastShape(second, shape);
    ASSERT_EQ(shape.size(), expected.size());
    EXPECT_EQ(std::memcmp(shape.data, expected.data, expected.total() * sizeof(double)), 0);

    // Not after a call that computes another 3D shape.
    cv::Mat full(2 * n, 6 + m, CV_64F);
    model.fullJacobian(zeroLocal, first, full);
    EXPECT_THROW(model.computeShape2DOfLastShape(second, shape), cv::Exception);
    // This projection makes the last shape valid again, so the exception checked below comes from
    // estimateParameters and not from the earlier fullJacobian.
    model.computeShape2D(local, first, shape);
    cv::Mat estimatedLocal, estimatedGlobal;
    model.estimateParameters(expected, estimatedLocal, estimatedGlobal);
    EXPECT_THROW(model.computeShape2DOfLastShape(second, shape), cv::Exception);
}

TEST_F(ShapeModelTest, JacobianOfWrongSizeIsRefused)
{
    // The first has seven columns instead of six; the second has the right size but holds floats.
    // Both must raise an exception instead of being replaced.
    cv::Mat rigid(2 * n, 7, CV_64F), full(2 * n, 6 + m, CV_32F);
    const cv::Mat global = pose(1, 0, 0, 0, 0, 0);
    EXPECT_THROW(model.rigidJacobian(zeroLocal, global, rigid), cv::Exception);
    EXPECT_THROW(model.fullJacobian(zeroLocal, global, full), cv::Exception);
}

TEST_F(ShapeModelTest, UpdateAddsScaleTranslationAndShape)
{
    cv::Mat local = column({1, 2, 3}), global = pose(1.2, 0.3, -0.2, 0.1, 10, 20);
    // The nine rows are scale, three turns, two translations and three modes. With the turns at
    // zero the rest is plain addition: 1.2 + 0.5 = 1.7, 10 - 4 = 6, 20 + 6 = 26.
    model.updateParameters(column({0.5, 0, 0, 0, -4, 6, 0.25, -0.5, 1}), local, global);
    EXPECT_LT(maxDifference(local, column({1.25, 1.5, 4})), 1e-15);
    EXPECT_LT(maxDifference(global, pose(1.7, 0.3, -0.2, 0.1, 6, 26)), 1e-12);
    model.updateParameters(cv::Mat::zeros(6 + m, 1, CV_64F), local, global);
    EXPECT_LT(maxDifference(global, pose(1.7, 0.3, -0.2, 0.1, 6, 26)), 1e-12);
}

TEST_F(ShapeModelTest, SmallRotationStepAtZeroAnglesMovesOnlyItsAngle)
{
    const double eps = 1e-4;
    for (int axis = 1; axis <= 3; ++axis) {
        cv::Mat local = zeroLocal.clone(), global = pose(1, 0, 0, 0, 0, 0);
        cv::Mat delta = cv::Mat::zeros(6 + m, 1, CV_64F);
        // The tolerance below, 1e-11, is far smaller than eps squared = 1e-8, so even a
        // second-order leak into the other two angles would be noticed.
        delta.at<double>(axis) = eps;
        model.updateParameters(delta, local, global);
        for (int k = 1; k <= 3; ++k)
            EXPECT_NEAR(global.at<double>(k), k == axis ? eps : 0.0, 1e-11)
                << "step about axis " << axis << ", angle " << k;
    }
}

TEST_F(ShapeModelTest, SimilarityComposesIntoThePose)
{
    const double phi = 0.01;
    struct Case {
        const char* what;
        double a, b, tx, ty;
        cv::Mat before, after;
    };
    // The similarity maps x to a x - b y + tx and y to b x + a y + ty. The pose's own translation
    // is mapped as well: scale 2 takes (10, 20) to (20, 40). In the small turn the angles about x
    // and y are zero, so phi simply adds to the third angle.
    const Case cases[] = {
        {"translation", 1, 0, 5, -3, pose(1.2, 0.3, -0.2, 0.1, 10, 20),
         pose(1.2, 0.3, -0.2, 0.1, 15, 17)},
        {"scale 2", 2, 0, 0, 0, pose(1.2, 0.3, -0.2, 0.1, 10, 20), pose(2.4, 0.3, -0.2, 0.1, 20, 40)},
        {"small turn", std::cos(phi), std::sin(phi), 0, 0, pose(1.2, 0, 0, 0.1, 10, 20),
         pose(1.2, 0, 0, 0.1 + phi, 10 * std::cos(phi) - 20 * std::sin(phi),
              10 * std::sin(phi) + 20 * std::cos(phi))},
        {"a = 0 gives scale 0", 0, 1, 0, 0, pose(1.2, 0, 0, 0, 10, 20), pose(0, 0, 0, kPi / 2, -20, 10)},
    };
    for (const Case& c : cases) {
        cv::Mat global = c.before.clone();
        model.applySimilarity(c.a, c.b, c.tx, c.ty, global);
        EXPECT_LT(maxDifference(global, c.after), 1e-12) << c.what << "\n" << global;
    }
}

TEST_F(ShapeModelTest, SimilarityMapsTheProjectedShape)
{
    const cv::Mat local = column({2, -1, 3});
    cv::Mat global = pose(1.1, 0.4, -0.3, 0.6, 25, -8);
    cv::Mat before, after;
    model.computeShape2D(local, global, before);
    const double a = 1.1, b = 0.4, tx = -7, ty = 12;
    model.applySimilarity(a, b, tx, ty, global);
    model.computeShape2D(local, global, after);
    // Mapping the projected points and projecting with the mapped pose must agree, for a tilted
    // head of points and a similarity that turns, scales and shifts at once. The local parameters
    // stay the same.
    for (int i = 0; i < n; ++i) {
        const double x = before.at<double>(i), y = before.at<double>(n + i);
        EXPECT_NEAR(after.at<double>(i), a * x - b * y + tx, 1e-10);
        EXPECT_NEAR(after.at<double>(n + i), b * x + a * y + ty, 1e-10);
    }
}

// ---------------------------------------------------------------------------
// Per-frame operations write into existing storage only.

TEST_F(ShapeModelTest, PerFrameOperationsDoNotAllocate)
{
    if (!allocationCountingSupported())
        GTEST_SKIP() << "allocation counting is not available in sanitizer builds";
    // Inputs and outputs get their final size before counting starts, since a first-time resize
    // inside the counted part would be an allocation.
    cv::Mat local = column({1, -1, 0.5}), global = pose(1.2, 0.2, -0.1, 0.3, 30, 40);
    cv::Mat shape(2 * n, 1, CV_64F), rigid(2 * n, 6, CV_64F), full(2 * n, 6 + m, CV_64F);
    cv::Mat delta = column({0.01, 0.001, -0.002, 0.003, 0.5, -0.5, 0.1, 0.1, -0.1});
    cv::Mat rotation(3, 3, CV_64F);
    // The estimate from a shape off the model's span, as from a refined fit.
    cv::Mat observed, estimatedLocal = local.clone(), estimatedGlobal(6, 1, CV_64F);
    model.computeShape2D(local, global, observed);
    observed.at<double>(0) += 0.5;
    ShapeAlignment alignment;
    // Reserving for n points up front lets the first align call in the loop run without growing
    // its work areas.
    alignment.reserve(n);
    const long count = countAllocations([&] {
        // Local and global parameters are updated in place, so each round works at a different
        // pose. The model's first estimate also falls inside the count, so it must not set up
        // storage on first use.
        for (int frame = 0; frame < 3; ++frame) {
            model.estimateParametersFrom(observed, estimatedLocal, estimatedGlobal, 2);
            model.estimateParameters(observed, estimatedLocal, estimatedGlobal);
            Pose p{};
            alignment.align(observed, model.mean, p.s, p.a, p.b, p.c, p.tx, p.ty);
            model.computeShape2D(local, global, shape);
            model.rigidJacobian(local, global, rigid);
            model.fullJacobian(local, global, full);
            model.updateParameters(delta, local, global);
            model.clampLocalParameters(local, 3.0);
            model.applySimilarity(1.01, 0.02, 1.0, -1.0, global);
            eulerToRotation(0.1, 0.2, 0.3, rotation);
            orthonormalizeRotation(rotation);
            double a, b, c;
            rotationToEuler(rotation, a, b, c);
        }
    });
    EXPECT_EQ(count, 0);
    // The counter itself works: an allocation is seen.
    EXPECT_GT(countAllocations([] { cv::Mat scratch(4, 4, CV_64F); }), 0);
}
