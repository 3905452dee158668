// Normal equations J^T J, J^T v: every kernel this processor runs against
// sums taken here in row order, bit for bit, over shapes that do and do not
// fill the kernels' tiles.

#include "fit/NormalEquations.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

struct NamedKernel {
    Kernel kernel;
    const char* name;
};

const NamedKernel kKernels[] = {
    {Kernel::Plain, "plain"},
    {Kernel::Avx2, "avx2"},
    {Kernel::Fastest, "fastest"},
};

// Each element summed over the rows in order, starting from 0.0.
void reference(const cv::Mat& J, const cv::Mat& v, cv::Mat& system, cv::Mat& rhs)
{
    const int u = J.cols;
    system.create(u, u, CV_64F);
    rhs.create(u, 1, CV_64F);
    for (int i = 0; i < u; ++i) {
        double b = 0.0;
        for (int L = 0; L < J.rows; ++L)
            b += J.at<double>(L, i) * v.at<double>(L);
        rhs.at<double>(i) = b;
        for (int j = i; j < u; ++j) {
            double s = 0.0;
            for (int L = 0; L < J.rows; ++L)
                s += J.at<double>(L, i) * J.at<double>(L, j);
            system.at<double>(i, j) = s;
            system.at<double>(j, i) = s;
        }
    }
}

// Values over many binary orders of magnitude, either sign, with exact
// (also negative) zeros, so that the roundings of any other order of
// operations would show.
void fill(cv::Mat& m, cv::RNG& rng)
{
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; ++c) {
            double value = rng.uniform(-1.0, 1.0) * std::ldexp(1.0, rng.uniform(-30, 30));
            const int kind = rng.uniform(0, 16);
            if (kind == 0)
                value = 0.0;
            else if (kind == 1)
                value = -0.0;
            m.at<double>(r, c) = value;
        }
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// First element of two equally sized matrices whose bits differ, or "".
std::string firstDifference(const cv::Mat& expected, const cv::Mat& actual)
{
    for (int r = 0; r < expected.rows; ++r)
        for (int c = 0; c < expected.cols; ++c)
            if (!sameBits(expected.at<double>(r, c), actual.at<double>(r, c)))
            {
                char text[128];
                std::snprintf(text, sizeof text, "(%d, %d): expected %.17g, got %.17g", r, c,
                              expected.at<double>(r, c), actual.at<double>(r, c));
                return text;
            }
    return "";
}

struct Shape {
    int rows, u;
};

// The fitter's systems (68 landmarks, 30 modes: 136 rows, 36 or 6 unknowns)
// and shapes around the tiles' edges: rows and unknowns not multiples of
// the tile, one unknown, no rows.
const Shape kShapes[] = {
    {136, 36}, {136, 6}, {137, 36}, {135, 37}, {1, 1},   {5, 1},   {7, 2},   {9, 3},  {3, 4},
    {4, 5},    {11, 7},  {2, 8},    {13, 9},   {17, 12}, {6, 13},  {21, 15}, {8, 16}, {19, 17},
    {10, 23},  {31, 31}, {12, 33},  {40, 41},  {0, 5},   {64, 70},
};

TEST(NormalEquations, EveryKernelSumsInRowOrderBitForBit)
{
    cv::RNG rng(20240611);
    for (const Shape& shape : kShapes) {
        // As the fitter has them: J the first columns of a wider matrix,
        // the system a region of a larger one, rhs the first rows of a column.
        const int spareColumns = 3;
        cv::Mat wide(shape.rows, shape.u + spareColumns, CV_64F);
        fill(wide, rng);
        // (A column range of a matrix with no rows has no columns either.)
        const cv::Mat J =
            shape.rows > 0 ? wide.colRange(0, shape.u) : cv::Mat(0, shape.u, CV_64F);
        cv::Mat v(shape.rows, 1, CV_64F);
        fill(v, rng);
        cv::Mat expectedSystem, expectedRhs;
        reference(J, v, expectedSystem, expectedRhs);

        for (const NamedKernel& k : kKernels) {
            if (!kernelAvailable(k.kernel))
                continue;
            SCOPED_TRACE(std::string(k.name) + " kernel, " + std::to_string(shape.rows) +
                         " x " + std::to_string(shape.u));
            const double sentinel = 12345.678;
            cv::Mat large(shape.u + 2, shape.u + 2, CV_64F, cv::Scalar(sentinel));
            cv::Mat gradient(shape.u + 2, 1, CV_64F, cv::Scalar(sentinel));
            cv::Mat system = large(cv::Rect(0, 0, shape.u, shape.u));
            cv::Mat rhs = gradient.rowRange(0, shape.u);
            normalEquations(J, v, system, rhs, k.kernel);
            EXPECT_EQ(firstDifference(expectedSystem, system), "");
            EXPECT_EQ(firstDifference(expectedRhs, rhs), "");
            // Nothing written outside the system and rhs.
            for (int r = 0; r < large.rows; ++r) {
                for (int c = 0; c < large.cols; ++c) {
                    if (r >= shape.u || c >= shape.u) {
                        ASSERT_EQ(large.at<double>(r, c), sentinel) << r << ", " << c;
                    }
                }
            }
            ASSERT_EQ(gradient.at<double>(shape.u), sentinel);
            ASSERT_EQ(gradient.at<double>(shape.u + 1), sentinel);
        }
    }
}

TEST(NormalEquations, ZerosInfinitiesAndOverflowFollowTheRowOrder)
{
    // Sums that start from 0.0 turn products that are all -0.0 into +0.0; products
    // of infinities and zeros and sums of opposite infinities give NaN, and
    // large products overflow: the same in every kernel only when each sum
    // takes the rows in order from 0.0.
    const double inf = std::numeric_limits<double>::infinity();
    const double big = std::numeric_limits<double>::max() / 4;
    const int rows = 9, u = 11;
    cv::Mat J(rows, u, CV_64F), v(rows, 1, CV_64F);
    cv::RNG rng(7);
    fill(J, rng);
    fill(v, rng);
    J.col(0).setTo(-0.0);
    J.col(1).setTo(1.5); // products -0.0 with column 0: their sum from 0.0 is +0.0
    J.at<double>(2, 3) = inf;
    J.at<double>(5, 3) = -inf;
    J.at<double>(4, 5) = inf;
    J.at<double>(4, 6) = 0.0;
    for (int L = 0; L < rows; ++L)
        J.at<double>(L, 9) = (L % 2 ? -big : big);
    v.at<double>(1) = -0.0;
    cv::Mat expectedSystem, expectedRhs;
    reference(J, v, expectedSystem, expectedRhs);
    ASSERT_TRUE(std::isnan(expectedSystem.at<double>(3, 3)) ||
                std::isinf(expectedSystem.at<double>(3, 3)));
    for (const NamedKernel& k : kKernels) {
        if (!kernelAvailable(k.kernel))
            continue;
        SCOPED_TRACE(k.name);
        cv::Mat system(u, u, CV_64F), rhs(u, 1, CV_64F);
        normalEquations(J, v, system, rhs, k.kernel);
        EXPECT_EQ(firstDifference(expectedSystem, system), "");
        EXPECT_EQ(firstDifference(expectedRhs, rhs), "");
        EXPECT_EQ(system.at<double>(0, 1), 0.0);
        EXPECT_FALSE(std::signbit(system.at<double>(0, 1)));
        EXPECT_FALSE(std::signbit(system.at<double>(1, 0)));
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Cholesky solve

namespace {

// The column-by-column algorithm on the lower triangle: L[i][j] for i > j
// is (A[i][j] minus its terms L[i][k] L[j][k], k < j, in order) times
// 1 / L[j][j]; then the substitutions, summed in index order.
bool referenceCholesky(cv::Mat& A, const cv::Mat& rhs, cv::Mat& x)
{
    const int u = A.rows;
    for (int j = 0; j < u; ++j) {
        const double d = A.at<double>(j, j);
        if (!(d > DBL_EPSILON) || !std::isfinite(d))
            return false;
        const double root = std::sqrt(d);
        const double inverse = 1.0 / root;
        A.at<double>(j, j) = root;
        for (int i = j + 1; i < u; ++i)
            A.at<double>(i, j) *= inverse;
        for (int i = j + 1; i < u; ++i)
            for (int k = j + 1; k <= i; ++k)
                A.at<double>(i, k) -= A.at<double>(i, j) * A.at<double>(k, j);
    }
    for (int i = 0; i < u; ++i) {
        double s = rhs.at<double>(i);
        for (int k = 0; k < i; ++k)
            s -= A.at<double>(i, k) * x.at<double>(k);
        x.at<double>(i) = s / A.at<double>(i, i);
    }
    for (int i = u - 1; i >= 0; --i) {
        double s = x.at<double>(i);
        for (int k = i + 1; k < u; ++k)
            s -= A.at<double>(k, i) * x.at<double>(k);
        x.at<double>(i) = s / A.at<double>(i, i);
    }
    return true;
}

// A symmetric positive definite system as the fitter forms it: normal
// equations of a random J plus a ridge, in the top left of a larger matrix.
void spdSystem(int u, cv::RNG& rng, cv::Mat& large, cv::Mat& system)
{
    cv::Mat J(3 * u + 2, u, CV_64F), v(3 * u + 2, 1, CV_64F), rhs(u, 1, CV_64F);
    rng.fill(J, cv::RNG::UNIFORM, -1.0, 1.0);
    v.setTo(0.0);
    large.create(u + 3, u + 3, CV_64F);
    large.setTo(-7.0);
    system = large(cv::Rect(0, 0, u, u));
    normalEquations(J, v, system, rhs, Kernel::Plain);
    for (int i = 0; i < u; ++i)
        system.at<double>(i, i) += rng.uniform(0.0, 2.0);
}

} // namespace

TEST(CholeskySolve, SameBitsAsTheColumnByColumnAlgorithm)
{
    cv::RNG rng(99);
    for (const int u : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 16, 17, 30, 36, 37, 64, 101}) {
        for (const NamedKernel& k : kKernels) {
            if (!kernelAvailable(k.kernel))
                continue;
            SCOPED_TRACE(std::to_string(u) + " unknowns, " + k.name);
            cv::Mat large, system;
            spdSystem(u, rng, large, system);
            cv::Mat rhs(u, 1, CV_64F), x(u, 1, CV_64F), expectedX(u, 1, CV_64F);
            fill(rhs, rng);
            cv::Mat expected = system.clone();
            ASSERT_TRUE(referenceCholesky(expected, rhs, expectedX));
            ASSERT_TRUE(solveCholeskyInPlace(system, rhs, x, k.kernel));
            EXPECT_EQ(firstDifference(expectedX, x), "");
            // The factor: L in the reference's lower triangle, L^T in the upper one here.
            cv::Mat expectedFactor = expected.clone(), factor = system.clone();
            for (int i = 0; i < u; ++i)
                for (int j = 0; j < u; ++j) {
                    if (j > i)
                        expectedFactor.at<double>(i, j) = 0.0;
                    factor.at<double>(i, j) = j > i ? 0.0 : system.at<double>(j, i);
                }
            EXPECT_EQ(firstDifference(expectedFactor, factor), "");
            // Nothing outside the system.
            for (int r = 0; r < large.rows; ++r)
                for (int c = 0; c < large.cols; ++c) {
                    if (r >= u || c >= u) {
                        ASSERT_EQ(large.at<double>(r, c), -7.0);
                    }
                }
        }
    }
}

TEST(CholeskySolve, SystemsThatAreNotPositiveDefiniteAreRefused)
{
    cv::RNG rng(5);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        int u, row;
        double diagonal; // the diagonal element at row, or the whole row when NaN
    };
    const Case cases[] = {
        {"zero first pivot", 9, 0, 0.0},
        {"negative pivot in the first four", 9, 2, -1.0},
        {"pivot that vanishes below the first four", 13, 9, 0.0},
        {"last pivot", 36, 35, -1e9},
        {"not finite", 10, 6, nan},
    };
    for (const Case& c : cases) {
        for (const NamedKernel& k : kKernels) {
            if (!kernelAvailable(k.kernel))
                continue;
            SCOPED_TRACE(std::string(c.name) + ", " + k.name);
            cv::Mat large, system;
            spdSystem(c.u, rng, large, system);
            if (std::isnan(c.diagonal)) {
                system.row(c.row).setTo(nan);
                system.col(c.row).setTo(nan);
            } else {
                // A diagonal below what the rows above take from it.
                system.at<double>(c.row, c.row) = c.diagonal;
            }
            cv::Mat rhs(c.u, 1, CV_64F, cv::Scalar(1.0)), x(c.u, 1, CV_64F);
            cv::Mat reference = system.clone(), referenceX = x.clone();
            EXPECT_FALSE(referenceCholesky(reference, rhs, referenceX));
            EXPECT_FALSE(solveCholeskyInPlace(system, rhs, x, k.kernel));
        }
    }
}
