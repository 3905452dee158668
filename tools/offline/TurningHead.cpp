/*
 * Lifts an annotated face to a 3D mesh once, in the constructor, and redraws the photo from that
 * mesh for each yaw asked for. Both steps place the points through project, so an index means the
 * same point in source_, in a rendered target and in triangles_: landmarks first, then the rings,
 * then the border. render changes no member, so frames can be made in any order.
 */
#include "TurningHead.h"

#include "model/Rotations.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

// Outline of the face in the 68-point markup: the jaw from ear to ear, then
// the brows back from the left to the right.
const int kOutline[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17};

// The sign follows the order of the corners; render compares it before and after the turn to find
// triangles that show their back.
double signedArea(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c)
{
    return 0.5 * ((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y));
}

} // namespace

TurningHead::TurningHead(ShapeModel& model, const cv::Mat& grey, const cv::Mat& annotated) : grey_(grey.clone())
{
    // kOutline and the fixed indices below (0, 8, 16, 19, 24) hold only for the 68-point markup.
    CV_Assert(grey.type() == CV_8UC1 && annotated.type() == CV_64F && annotated.cols == 1 &&
              annotated.rows == 2 * model.pointCount() && model.pointCount() == 68);
    landmarks_ = model.pointCount();
    cv::Mat local, global, shape3D;
    model.estimateParameters(annotated, local, global);
    model.computeShape3D(local, shape3D);
    for (int k = 0; k < 6; ++k)
        pose_[k] = global.at<double>(k);
    const int n = landmarks_;
    for (int i = 0; i < n; ++i)
        head_.emplace_back(shape3D.at<double>(i), shape3D.at<double>(n + i), shape3D.at<double>(2 * n + i));

    // The rings: the outline pushed out from the face's centre, the forehead
    // raised, and further back as a head's side lies.
    cv::Point3d centre(0, 0, 0);
    for (int i = 0; i < n; ++i)
        centre += head_[static_cast<size_t>(i)];
    centre *= 1.0 / n;
    // The rings are sized from the face itself, as the model frame has its own unit. A grow of
    // 1.25 puts the ring 0.225 face widths back, 1.7 puts it 0.63 back.
    const double width = cv::norm(head_[0] - head_[16]);
    const double browToChin = head_[8].y - 0.5 * (head_[19].y + head_[24].y);
    for (const double grow : {1.25, 1.7}) {
        const double back = (grow - 1.0) * 0.9 * width;
        for (const int i : kOutline) {
            const cv::Point3d p = head_[static_cast<size_t>(i)];
            cv::Point3d q = centre + grow * (p - centre);
            // y grows downwards, so subtracting raises the point: by 0.2 of the brow-to-chin
            // height on the inner ring and 0.56 on the outer.
            if (i >= 17)
                q.y -= (grow - 1.0) * 0.8 * browToChin; // the forehead and the hair above the brows
            // Depth starts again from p.z, not from the grown q.z, so the push outwards does not
            // change it.
            q.z = p.z + back;
            head_.push_back(q);
        }
    }
    // The picture's border, fixed: corners and points between.
    const float w = static_cast<float>(grey.cols), h = static_cast<float>(grey.rows);
    // Each pass adds one point per side, walking round the picture, so each corner occurs once: 16
    // points in all. For a width of 640 the top edge gets x = 0, 160, 320 and 480.
    for (int k = 0; k < 4; ++k) {
        const float f = k / 4.0f;
        border_.emplace_back(f * w, 0.0f);
        border_.emplace_back(w, f * h);
        border_.emplace_back((1.0f - f) * w, h);
        border_.emplace_back(0.0f, (1.0f - f) * h);
    }

    std::vector<double> depth;
    // Projected at the fitted yaw, source_ holds the model's fit in the photo, which can differ
    // slightly from the annotation.
    project(pose_[2], source_, depth);
    // Delaunay triangles of the points as they lie in the photo (points
    // outside the picture are kept inside a larger rectangle).
    cv::Rect2f bounds(-w, -h, 3 * w, 3 * h);
    // Subdiv2D raises an error for a point outside its rectangle, and the rings of a large face
    // can leave the picture.
    for (const cv::Point2f& p : source_)
        bounds |= cv::Rect2f(p.x - 1, p.y - 1, 2, 2);
    cv::Subdiv2D subdivision(cv::Rect(cvFloor(bounds.x), cvFloor(bounds.y), cvCeil(bounds.width) + 1,
                                      cvCeil(bounds.height) + 1));
    for (const cv::Point2f& p : source_)
        subdivision.insert(p);
    std::vector<cv::Vec6f> list;
    subdivision.getTriangleList(list);
    // The subdivision returns corner coordinates, not indices, so each corner is looked up by
    // position; where two points coincide the first one is taken.
    auto indexOf = [&](float x, float y) {
        for (size_t k = 0; k < source_.size(); ++k)
            if (std::fabs(source_[k].x - x) < 1e-3f && std::fabs(source_[k].y - y) < 1e-3f)
                return static_cast<int>(k);
        return -1;
    };
    for (const cv::Vec6f& t : list) {
        const cv::Vec3i tri(indexOf(t[0], t[1]), indexOf(t[2], t[3]), indexOf(t[4], t[5]));
        if (tri[0] < 0 || tri[1] < 0 || tri[2] < 0)
            continue; // a corner of the subdivision's own outer triangle
        // A degenerate triangle carries no texture.
        if (std::fabs(signedArea(source_[tri[0]], source_[tri[1]], source_[tri[2]])) < 1e-3)
            continue;
        triangles_.push_back(tri);
    }
}

double TurningHead::photoYaw() const { return pose_[2] * 180.0 / CV_PI; }

void TurningHead::project(double yaw, std::vector<cv::Point2f>& points, std::vector<double>& depth) const
{
    cv::Mat r;
    eulerToRotation(pose_[1], yaw, pose_[3], r);
    points.clear();
    depth.clear();
    const double s = pose_[0];
    for (const cv::Point3d& p : head_) {
        const double x = r.at<double>(0, 0) * p.x + r.at<double>(0, 1) * p.y + r.at<double>(0, 2) * p.z;
        const double y = r.at<double>(1, 0) * p.x + r.at<double>(1, 1) * p.y + r.at<double>(1, 2) * p.z;
        const double z = r.at<double>(2, 0) * p.x + r.at<double>(2, 1) * p.y + r.at<double>(2, 2) * p.z;
        // Depth does not enter the position: the projection is a scaled orthographic one, with a
        // single scale for all points.
        points.emplace_back(static_cast<float>(s * x + pose_[4]), static_cast<float>(s * y + pose_[5]));
        depth.push_back(z);
    }
    // The border gets no depth entry, so depth is shorter than points; render's depthOf covers the
    // gap.
    points.insert(points.end(), border_.begin(), border_.end());
}

void TurningHead::render(double yawDegrees, cv::Mat& picture, cv::Mat& points) const
{
    std::vector<cv::Point2f> target;
    std::vector<double> depth;
    project(yawDegrees * CV_PI / 180.0, target, depth);
    const size_t headPoints = head_.size();
    auto depthOf = [&](int k) { return static_cast<size_t>(k) < headPoints ? depth[static_cast<size_t>(k)] : 1e9; };

    // Far triangles first (depth grows away from the camera); a border
    // triangle counts as far as its farthest corner.
    std::vector<size_t> order(triangles_.size());
    std::iota(order.begin(), order.end(), 0);
    std::vector<double> key(triangles_.size());
    for (size_t t = 0; t < triangles_.size(); ++t) {
        const cv::Vec3i& tri = triangles_[t];
        // The maximum shows whether a border corner is present: such a triangle keeps 1e9 and is
        // drawn before the others, which are sorted by their mean depth.
        key[t] = std::max({depthOf(tri[0]), depthOf(tri[1]), depthOf(tri[2])});
        if (key[t] < 1e9)
            key[t] = (depthOf(tri[0]) + depthOf(tri[1]) + depthOf(tri[2])) / 3.0;
    }
    // Border triangles all share one key; the stable sort keeps them in mesh order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key[a] > key[b]; });

    // Pixels that no triangle covers keep the photo's content. Textures are read from grey_, so
    // triangles already drawn never feed into later ones.
    picture = grey_.clone();
    cv::Mat patch, mask;
    for (const size_t t : order) {
        const cv::Vec3i& tri = triangles_[t];
        const cv::Point2f from[3] = {source_[tri[0]], source_[tri[1]], source_[tri[2]]};
        const cv::Point2f to[3] = {target[tri[0]], target[tri[1]], target[tri[2]]};
        const double before = signedArea(from[0], from[1], from[2]);
        const double after = signedArea(to[0], to[1], to[2]);
        if (before * after <= 0.0)
            continue; // turned away from the camera
        const cv::Rect box = cv::boundingRect(std::vector<cv::Point2f>(to, to + 3)) & cv::Rect(0, 0, picture.cols, picture.rows);
        if (box.width <= 0 || box.height <= 0)
            continue;
        // Corners relative to the clipped box; they may be negative where the triangle leaves the
        // picture.
        cv::Point2f local[3];
        for (int k = 0; k < 3; ++k)
            local[k] = to[k] - cv::Point2f(static_cast<float>(box.x), static_cast<float>(box.y));
        const cv::Mat warp = cv::getAffineTransform(from, local);
        cv::warpAffine(grey_, patch, warp, box.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        mask = cv::Mat::zeros(box.size(), CV_8U);
        cv::Point corners[3];
        // The mask is drawn with 4 fractional bits, hence the factor 16: 10.5 becomes 168. Whole
        // pixels would shift the triangle edges.
        for (int k = 0; k < 3; ++k)
            corners[k] = cv::Point(cvRound(local[k].x * 16), cvRound(local[k].y * 16));
        cv::fillConvexPoly(mask, corners, 3, cv::Scalar(255), cv::LINE_8, 4);
        patch.copyTo(picture(box), mask);
    }

    const int n = landmarks_;
    points.create(2 * n, 1, CV_64F);
    for (int i = 0; i < n; ++i) {
        points.at<double>(i) = target[static_cast<size_t>(i)].x;
        points.at<double>(n + i) = target[static_cast<size_t>(i)].y;
    }
}
