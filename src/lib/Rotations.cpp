#include "Rotations.h"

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

void alignShape3DTo2D(const cv::Mat& shape2D, const cv::Mat& shape3D, double& scale, double& a,
                      double& b, double& c, double& tx, double& ty)
{
    const int n = shape2D.rows / 2;
    CV_Assert(n > 0 && shape3D.rows >= 3 * n);
    cv::Mat X = cv::Mat(shape2D.rowRange(0, 2 * n).clone().reshape(1, 2).t()); // n x 2
    cv::Mat S = cv::Mat(shape3D.rowRange(0, 3 * n).clone().reshape(1, 3).t()); // n x 3
    double centre2D[2], centre3D[3];
    for (int k = 0; k < 2; ++k) {
        centre2D[k] = cv::sum(X.col(k))[0] / n;
        X.col(k) -= centre2D[k];
    }
    for (int k = 0; k < 3; ++k) {
        centre3D[k] = cv::sum(S.col(k))[0] / n;
        S.col(k) -= centre3D[k];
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

    const cv::Mat StS = S.t() * S;
    cv::Mat StSEigen;
    cv::eigen(StS, StSEigen);
    cv::Mat StSInverse;
    if (!cv::invert(StS, StSInverse, cv::DECOMP_CHOLESKY) ||
        !(StSEigen.at<double>(2) > kRankTolerance * StSEigen.at<double>(0))) {
        fallback();
        return;
    }
    const cv::Mat M = StSInverse * S.t() * X; // 3 x 2

    cv::Mat MtM = M.t() * M;
    cv::SVD svd(MtM, cv::SVD::MODIFY_A);
    const double w0 = svd.w.at<double>(0), w1 = svd.w.at<double>(1);
    if (!(w1 > kRankTolerance * w0) || !std::isfinite(w0)) {
        fallback();
        return;
    }
    svd.w.at<double>(0) = 1.0 / std::sqrt(w0);
    svd.w.at<double>(1) = 1.0 / std::sqrt(w1);

    cv::Mat T(3, 3, CV_64F);
    cv::Mat top = T.rowRange(0, 2);
    cv::Mat(svd.u * cv::Mat::diag(svd.w) * svd.vt * M.t()).copyTo(top);
    const double s = 0.5 * cv::sum(top.mul(M.t()))[0];
    double* r0 = T.ptr<double>(0);
    double* r1 = T.ptr<double>(1);
    double* r2 = T.ptr<double>(2);
    r2[0] = r0[1] * r1[2] - r0[2] * r1[1];
    r2[1] = r0[2] * r1[0] - r0[0] * r1[2];
    r2[2] = r0[0] * r1[1] - r0[1] * r1[0];
    double angleA = 0.0, angleB = 0.0, angleC = 0.0;
    rotationToEuler(T, angleA, angleB, angleC);
    T *= s;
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

