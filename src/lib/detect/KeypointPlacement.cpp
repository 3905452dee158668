/*
 * Places the 68-point mean face on a picture from four keypoints: both eyes, nose and mouth. A
 * grid search over pitch and yaw turns the matching model points, drops their depth and fits them
 * to the seen ones with a least-squares similarity, which gives scale, roll and shift directly.
 * The turn with the smallest residual is then applied to the whole model.
 */
#include "detect/KeypointPlacement.h"

#include "detect/CnnFaceDetector.h"
#include "model/Rotations.h"

#include <cmath>

namespace {

const int kModelPoints = 68;
const double kPi = 3.14159265358979323846;

// Mean of model points [first, last] (3D, all X then all Y then all Z).
cv::Point3d centreOf(const cv::Mat& mean3D, int first, int last)
{
    cv::Point3d sum;
    for (int i = first; i <= last; ++i)
        sum += cv::Point3d(mean3D.at<double>(i), mean3D.at<double>(i + kModelPoints),
                           mean3D.at<double>(i + 2 * kModelPoints));
    return sum * (1.0 / (last - first + 1));
}

cv::Point2d project(const cv::Mat& r, const cv::Point3d& p)
{
    return cv::Point2d(r.at<double>(0, 0) * p.x + r.at<double>(0, 1) * p.y + r.at<double>(0, 2) * p.z,
                       r.at<double>(1, 0) * p.x + r.at<double>(1, 1) * p.y + r.at<double>(1, 2) * p.z);
}

// The similarity (a, b: scale times cosine and sine) mapping the centred
// points q onto the centred points p, and its squared residual.
double similarity(const std::array<cv::Point2d, 4>& q, const std::array<cv::Point2d, 4>& p, double& a, double& b)
{
    double qq = 0.0, dot = 0.0, cross = 0.0, pp = 0.0;
    for (size_t j = 0; j < q.size(); ++j) {
        qq += q[j].dot(q[j]);
        pp += p[j].dot(p[j]);
        dot += q[j].dot(p[j]);
        cross += q[j].x * p[j].y - q[j].y * p[j].x;
    }
    // With the turned model points all on one spot there is no scale to solve for; the infinite
    // residual keeps such a turn from being chosen.
    if (!(qq > 0.0))
        return HUGE_VAL;
    // Example: q of (1, 0) and (-1, 0) and p of (0, 2) and (0, -2), the other two at the origin,
    // give qq 2, dot 0 and cross 4. So a is 0 and b is 2, a quarter turn at scale 2, with residual
    // 8 - 16 / 2 = 0.
    a = dot / qq;
    b = cross / qq;
    return pp - (dot * dot + cross * cross) / qq;
}

template <size_t N>
std::array<cv::Point2d, N> centred(std::array<cv::Point2d, N> points, cv::Point2d& centre)
{
    centre = cv::Point2d();
    for (const cv::Point2d& p : points)
        centre += p;
    centre *= 1.0 / N;
    for (cv::Point2d& p : points)
        p -= centre;
    return points;
}

} // namespace

bool placeByKeypoints(const cv::Mat& mean3D, const std::array<cv::Point2d, 6>& keypoints, cv::Mat& shape, double* yaw)
{
    if (mean3D.rows != 3 * kModelPoints || mean3D.cols != 1 || mean3D.type() != CV_64F)
        return false;
    // These must stand in the same order as the keypoints in seen, since the fit pairs them by
    // index.
    const cv::Point3d model[4] = {centreOf(mean3D, 36, 41), centreOf(mean3D, 42, 47),
                                  (centreOf(mean3D, 30, 30) + centreOf(mean3D, 33, 33)) * 0.5,
                                  centreOf(mean3D, 48, 59)};
    std::array<cv::Point2d, 4> seen = {keypoints[CnnFace::EyeOnLeft], keypoints[CnnFace::EyeOnRight],
                                       keypoints[CnnFace::NoseTip], keypoints[CnnFace::Mouth]};
    for (const cv::Point2d& p : seen)
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            return false;
    cv::Point2d seenCentre;
    const std::array<cv::Point2d, 4> p = centred(seen, seenCentre);
    double spread = 0.0;
    for (const cv::Point2d& point : p)
        spread += point.dot(point);
    // Keypoints that all coincide fix neither scale nor roll.
    if (!(spread > 0.0))
        return false;

    // The model's four points turned by (pitch, yaw), and the similarity
    // onto the seen ones with its residual.
    cv::Mat rotation;
    cv::Point2d qCentre;
    double a = 0.0, b = 0.0;
    const auto fitAt = [&](double pitch, double turn) {
        eulerToRotation(pitch, turn, 0.0, rotation);
        std::array<cv::Point2d, 4> q;
        for (size_t j = 0; j < q.size(); ++j)
            q[j] = project(rotation, model[j]);
        return similarity(centred(q, qCentre), p, a, b);
    };
    double bestResidual = HUGE_VAL, bestYaw = 0.0, bestPitch = 0.0;
    for (int pitchStep = 0; pitchStep <= 8; ++pitchStep) {
        // 0, 5, -5, 10, -10, ...: of equal fits the smaller pitch comes first.
        const double pitchDegrees = (pitchStep + 1) / 2 * 5.0 * (pitchStep % 2 ? 1.0 : -1.0);
        // Yaw runs from -80 to 80 degrees in steps of 2.5 and pitch from -20 to 20 in steps of 5,
        // so 9 * 65 = 585 turns are tried.
        for (int yawStep = -32; yawStep <= 32; ++yawStep) {
            const double pitch = pitchDegrees * kPi / 180.0, turn = yawStep * 2.5 * kPi / 180.0;
            const double residual = fitAt(pitch, turn);
            // The margin grows with the keypoints' spread, so it means the same at any face size.
            // Fits closer than that count as equal and the one tried first stays.
            if (residual < bestResidual - 1e-9 * spread) {
                bestResidual = residual;
                bestYaw = turn;
                bestPitch = pitch;
            }
        }
    }
    if (!std::isfinite(bestResidual))
        return false;

    // fitAt leaves its results in rotation, qCentre, a and b, which still hold the last turn
    // tried; this brings back the best one's.
    fitAt(bestPitch, bestYaw);
    // shape and yaw are written only from here on, so a false return leaves both as they were.
    shape.create(2 * kModelPoints, 1, CV_64F);
    for (int i = 0; i < kModelPoints; ++i) {
        const cv::Point2d point =
            project(rotation, cv::Point3d(mean3D.at<double>(i), mean3D.at<double>(i + kModelPoints),
                                          mean3D.at<double>(i + 2 * kModelPoints))) -
            qCentre;
        // Subtracting the centre of the four fitted points, not of all 68, is what puts that
        // centre on seenCentre.
        shape.at<double>(i) = a * point.x - b * point.y + seenCentre.x;
        shape.at<double>(i + kModelPoints) = b * point.x + a * point.y + seenCentre.y;
    }
    if (yaw)
        *yaw = bestYaw;
    return true;
}
