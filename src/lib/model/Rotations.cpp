#include "model/Rotations.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace {

// Below this value of 1 + trace the quaternion route of rotationToEuler loses
// its precision (a rotation within about 0.06 degrees of a half turn).
const double kQuaternionLimit = 1e-6;

// Relative size of the smallest eigenvalue below which a point cloud counts as
// planar (3D) or collinear (2D) in alignShape3DTo2D.
const double kRankTolerance = 1e-12;

bool allFinite(std::initializer_list<double> values)
{
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

} // namespace

void eulerToRotation(double a, double b, double c, cv::Mat& rotation)
{
    rotation.create(3, 3, CV_64F);
    const double sa = std::sin(a), ca = std::cos(a);
    const double sb = std::sin(b), cb = std::cos(b);
    const double sc = std::sin(c), cc = std::cos(c);
    double* r0 = rotation.ptr<double>(0);
    double* r1 = rotation.ptr<double>(1);
    double* r2 = rotation.ptr<double>(2);
    r0[0] = cc * cb;
    r0[1] = -cb * sc;
    r0[2] = sb;
    r1[0] = cc * sb * sa + sc * ca;
    r1[1] = cc * ca - sc * sb * sa;
    r1[2] = -cb * sa;
    r2[0] = r0[1] * r1[2] - r0[2] * r1[1];
    r2[1] = r0[2] * r1[0] - r0[0] * r1[2];
    r2[2] = r0[0] * r1[1] - r0[1] * r1[0];
}

void rotationToEuler(const cv::Mat& rotation, double& a, double& b, double& c)
{
    CV_Assert(rotation.rows == 3 && rotation.cols == 3 && rotation.type() == CV_64F);
    const double* r0 = rotation.ptr<double>(0);
    const double* r1 = rotation.ptr<double>(1);
    const double* r2 = rotation.ptr<double>(2);
    const double onePlusTrace = 1.0 + r0[0] + r1[1] + r2[2];
    if (onePlusTrace > kQuaternionLimit) {
        const double q0 = 0.5 * std::sqrt(onePlusTrace);
        const double d = 4.0 * q0;
        const double q1 = (r2[1] - r1[2]) / d;
        const double q2 = (r0[2] - r2[0]) / d;
        const double q3 = (r1[0] - r0[1]) / d;
        // Rounding can push the sine a hair past 1 at b = +-pi/2.
        b = std::asin(std::clamp(2.0 * (q0 * q2 + q1 * q3), -1.0, 1.0));
        a = std::atan2(2.0 * (q0 * q1 - q2 * q3), q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3);
        c = std::atan2(2.0 * (q0 * q3 - q1 * q2), q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3);
    } else {
        // Near a half turn the quaternion's scalar part vanishes; read the
        // angles of Rx(a) Ry(b) Rz(c) straight off the matrix instead.
        b = std::asin(std::clamp(r0[2], -1.0, 1.0));
        a = std::atan2(-r1[2], r2[2]);
        c = std::atan2(-r0[1], r0[0]);
    }
    if (!allFinite({a, b, c}))
        a = b = c = 0.0;
}

void orthonormalizeRotation(cv::Mat& matrix)
{
    CV_Assert(matrix.rows == 3 && matrix.cols == 3 && matrix.type() == CV_64F);
    // Fixed-size operands keep this free of heap allocation (it runs in every
    // parameter update).
    cv::Matx33d a;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            a(i, j) = matrix.at<double>(i, j);
    cv::Matx31d w;
    cv::Matx33d u, vt;
    cv::SVD::compute(a, w, u, vt, cv::SVD::MODIFY_A);
    const cv::Matx33d q = u * vt;
    cv::Matx33d d = cv::Matx33d::eye();
    d(2, 2) = cv::determinant(q);
    const cv::Matx33d result = u * d * vt;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            matrix.at<double>(i, j) = result(i, j);
}

namespace {

// Largest and smallest eigenvalue of a symmetric 3 x 3 matrix, by cyclic
// Jacobi rotations on a fixed-size copy (cv::eigen allocates). Their ratio
// only decides whether a point cloud spans three dimensions.
void symmetricEigenvalueRange(const cv::Matx33d& m, double& largest, double& smallest)
{
    double a[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            a[i][j] = m(i, j);
    static const int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    // Convergence is quadratic: a handful of sweeps leave the off-diagonal
    // at zero or at rounding level; the limit only bounds non-finite input.
    for (int sweep = 0; sweep < 16; ++sweep) {
        if (!(std::abs(a[0][1]) + std::abs(a[0][2]) + std::abs(a[1][2]) > 0.0))
            break;
        for (const auto& pair : kPairs) {
            const int p = pair[0], q = pair[1], r = 3 - p - q;
            const double apq = a[p][q];
            if (apq == 0.0)
                continue;
            // The rotation that zeroes a[p][q]: t = tan of its angle, the
            // smaller root (a huge theta gives t = 0: a[p][q] is negligible).
            const double theta = (a[q][q] - a[p][p]) / (2.0 * apq);
            double t = 1.0 / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
            if (theta < 0.0)
                t = -t;
            const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
            a[p][p] -= t * apq;
            a[q][q] += t * apq;
            a[p][q] = a[q][p] = 0.0;
            const double arp = a[r][p], arq = a[r][q];
            a[r][p] = a[p][r] = c * arp - s * arq;
            a[r][q] = a[q][r] = s * arp + c * arq;
        }
    }
    largest = smallest = a[0][0];
    for (int k = 1; k < 3; ++k) {
        if (a[k][k] > largest || std::isnan(a[k][k]))
            largest = a[k][k];
        if (a[k][k] < smallest || std::isnan(a[k][k]))
            smallest = a[k][k];
    }
}

// d = a * b (with the transposition flags of cv::gemm): OpenCV's product,
// written into existing storage.
void multiplyInto(cv::InputArray a, cv::InputArray b, cv::InputOutputArray d, int flags = 0)
{
    cv::gemm(a, b, 1.0, cv::noArray(), 0.0, d, flags);
}

} // namespace

void alignShape3DTo2D(const cv::Mat& shape2D, const cv::Mat& shape3D, double& scale, double& a,
                      double& b, double& c, double& tx, double& ty)
{
    ShapeAlignment().align(shape2D, shape3D, scale, a, b, c, tx, ty);
}

void ShapeAlignment::reserve(int n)
{
    if (points2D_.rows == n)
        return;
    points2D_.create(n, 2, CV_64F);
    points3D_.create(n, 3, CV_64F);
    inverseTimesPoints3D_.create(3, n, CV_64F);
}

void ShapeAlignment::align(const cv::Mat& shape2D, const cv::Mat& shape3D, double& scale, double& a,
                           double& b, double& c, double& tx, double& ty)
{
    const int n = shape2D.rows / 2;
    CV_Assert(n > 0 && shape3D.rows >= 3 * n);
    CV_Assert(shape2D.type() == CV_64F && shape2D.cols == 1);
    CV_Assert(shape3D.type() == CV_64F && shape3D.cols == 1);
    reserve(n);
    // Points one to a row, as OpenCV's products below expect them.
    cv::Mat& X = points2D_;
    cv::Mat& S = points3D_;
    for (int i = 0; i < n; ++i) {
        double* x = X.ptr<double>(i);
        x[0] = shape2D.at<double>(i, 0);
        x[1] = shape2D.at<double>(n + i, 0);
        double* p = S.ptr<double>(i);
        for (int k = 0; k < 3; ++k)
            p[k] = shape3D.at<double>(k * n + i, 0);
    }
    double centre2D[2], centre3D[3];
    for (int k = 0; k < 2; ++k) {
        centre2D[k] = cv::sum(X.col(k))[0] / n;
        for (int i = 0; i < n; ++i)
            X.at<double>(i, k) -= centre2D[k];
    }
    for (int k = 0; k < 3; ++k) {
        centre3D[k] = cv::sum(S.col(k))[0] / n;
        for (int i = 0; i < n; ++i)
            S.at<double>(i, k) -= centre3D[k];
    }

    // A planar 3D shape or collinear 2D points leave the pose undetermined;
    // fall back to an unrotated pose that matches centroid and spread.
    auto fallback = [&]() {
        double spread2D = cv::norm(X, cv::NORM_L2SQR);
        double spread3D = cv::norm(S.colRange(0, 2), cv::NORM_L2SQR);
        double s = std::sqrt(spread2D / spread3D);
        if (!(std::isfinite(s) && s > 0.0))
            s = 1.0;
        scale = s;
        a = b = c = 0.0;
        tx = centre2D[0] - s * centre3D[0];
        ty = centre2D[1] - s * centre3D[1];
        if (!allFinite({tx, ty}))
            tx = ty = 0.0;
    };

    // M = (S^T S)^-1 S^T X, the least-squares map of the centred 3D points
    // onto the 2D ones (3 x 2).
    cv::Matx33d StS, StSInverse;
    multiplyInto(S, S, StS, cv::GEMM_1_T);
    double largest = 0.0, smallest = 0.0;
    symmetricEigenvalueRange(StS, largest, smallest);
    if (!cv::invert(StS, StSInverse, cv::DECOMP_CHOLESKY) || !(smallest > kRankTolerance * largest)) {
        fallback();
        return;
    }
    cv::Matx32d M;
    multiplyInto(StSInverse, S, inverseTimesPoints3D_, cv::GEMM_2_T);
    multiplyInto(inverseTimesPoints3D_, X, M);

    // The rows of the rotation: (M^T M)^-1/2 M^T, by the SVD of M^T M.
    cv::Matx22d MtM, u, vt;
    cv::Matx21d w;
    multiplyInto(M, M, MtM, cv::GEMM_1_T);
    cv::SVD::compute(MtM, w, u, vt, cv::SVD::MODIFY_A);
    const double w0 = w(0), w1 = w(1);
    if (!(w1 > kRankTolerance * w0) || !std::isfinite(w0)) {
        fallback();
        return;
    }
    const cv::Matx22d inverseRoot(1.0 / std::sqrt(w0), 0.0, 0.0, 1.0 / std::sqrt(w1));
    cv::Matx22d uD, uDvt;
    cv::Matx23d top, products;
    multiplyInto(u, inverseRoot, uD);
    multiplyInto(uD, vt, uDvt);
    multiplyInto(uDvt, M, top, cv::GEMM_2_T);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            products(i, j) = top(i, j) * M(j, i);
    const double s = 0.5 * cv::sum(products)[0];

    cv::Matx33d rotation;
    double* r0 = rotation.val;
    double* r1 = rotation.val + 3;
    double* r2 = rotation.val + 6;
    for (int j = 0; j < 3; ++j) {
        r0[j] = top(0, j);
        r1[j] = top(1, j);
    }
    r2[0] = r0[1] * r1[2] - r0[2] * r1[1];
    r2[1] = r0[2] * r1[0] - r0[0] * r1[2];
    r2[2] = r0[0] * r1[1] - r0[1] * r1[0];
    double angleA = 0.0, angleB = 0.0, angleC = 0.0;
    rotationToEuler(cv::Mat(3, 3, CV_64F, rotation.val), angleA, angleB, angleC);
    for (double& v : rotation.val)
        v *= s;
    const double offsetX =
        centre2D[0] - (r0[0] * centre3D[0] + r0[1] * centre3D[1] + r0[2] * centre3D[2]);
    const double offsetY =
        centre2D[1] - (r1[0] * centre3D[0] + r1[1] * centre3D[1] + r1[2] * centre3D[2]);
    if (!allFinite({s, offsetX, offsetY}) || !(s > 0.0)) {
        fallback();
        return;
    }
    scale = s;
    a = angleA;
    b = angleB;
    c = angleC;
    tx = offsetX;
    ty = offsetY;
}
