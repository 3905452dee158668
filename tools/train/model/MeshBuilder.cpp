/*
 * Turns a 68-landmark 2D shape into a face triangulation and lists the edges along its contours. A
 * shape is one column of doubles, all x values first and then all y values. triangulateFace runs a
 * Delaunay subdivision, drops triangles by the polygon from faceOutline and by the inner lip
 * indices, then brings corners and rows into a fixed order. faceConnectivity works from the
 * landmark numbering alone and reads no shape.
 */
#include "model/MeshBuilder.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

// The brows are walked backwards so that the 27 points form one loop without crossing; the closing
// edge from 17 to 0 is implied. Needs CV_64F data with at least 27 points, which is not checked
// here.
std::vector<cv::Point2f> faceOutline(const cv::Mat& shape2D)
{
    const int n = shape2D.rows / 2;
    std::vector<cv::Point2f> outline;
    auto point = [&](int i) {
        return cv::Point2f(static_cast<float>(shape2D.at<double>(i)), static_cast<float>(shape2D.at<double>(n + i)));
    };
    for (int i = 0; i <= 16; ++i)
        outline.push_back(point(i));
    for (int i = 26; i >= 17; --i)
        outline.push_back(point(i));
    return outline;
}

cv::Mat triangulateFace(const cv::Mat& shape2D)
{
    const int n = shape2D.rows / 2;
    if (n != 68)
        throw std::runtime_error("the face mesh needs the 68-point markup");
    std::vector<cv::Point2f> points(n);
    float minX = 1e30f, minY = 1e30f, maxX = -1e30f, maxY = -1e30f;
    for (int i = 0; i < n; ++i) {
        points[i] = cv::Point2f(static_cast<float>(shape2D.at<double>(i)), static_cast<float>(shape2D.at<double>(n + i)));
        minX = std::min(minX, points[i].x);
        minY = std::min(minY, points[i].y);
        maxX = std::max(maxX, points[i].x);
        maxY = std::max(maxY, points[i].y);
    }
    // Subdiv2D rejects points outside its rectangle, so the bounds are widened by a fifth of the
    // larger side; the added 1 keeps the rectangle non-empty when all points coincide.
    const float margin = 0.2f * std::max(maxX - minX, maxY - minY) + 1.0f;
    cv::Subdiv2D subdiv(cv::Rect(static_cast<int>(minX - margin), static_cast<int>(minY - margin),
                                 static_cast<int>(maxX - minX + 2 * margin), static_cast<int>(maxY - minY + 2 * margin)));
    std::vector<int> vertexOfPoint(n);
    for (int i = 0; i < n; ++i)
        vertexOfPoint[i] = subdiv.insert(points[i]);
    std::vector<cv::Vec6f> triangles;
    subdiv.getTriangleList(triangles);

    // getTriangleList returns corner coordinates, not indices, so corners are matched back within
    // 1e-3. Points closer together than that resolve to the lowest index.
    auto indexOf = [&](float x, float y) {
        for (int i = 0; i < n; ++i)
            if (std::abs(points[i].x - x) < 1e-3f && std::abs(points[i].y - y) < 1e-3f)
                return i;
        return -1;
    };
    const std::vector<cv::Point2f> outline = faceOutline(shape2D);
    std::vector<cv::Vec3i> kept;
    for (const cv::Vec6f& t : triangles) {
        const int a = indexOf(t[0], t[1]), b = indexOf(t[2], t[3]), c = indexOf(t[4], t[5]);
        if (a < 0 || b < 0 || c < 0)
            continue; // a corner of the enclosing triangle
        const cv::Point2f centroid = (points[a] + points[b] + points[c]) / 3.0f;
        // Delaunay fills the convex hull, while the outline is concave in places. A centroid
        // exactly on the outline gives 0 and is kept.
        if (cv::pointPolygonTest(outline, centroid, false) < 0)
            continue;
        auto innerLip = [](int i) { return i >= 60 && i <= 67; };
        if (innerLip(a) && innerLip(b) && innerLip(c))
            continue;
        cv::Vec3i tri(a, b, c);
        // Counter-clockwise in image coordinates (y down) for a stable order.
        const cv::Point2f e1 = points[b] - points[a], e2 = points[c] - points[a];
        // Swapping two corners reverses the winding. Corners (0,0), (0,1), (1,0) give 0*0 - 1*1 =
        // -1 and are swapped.
        if (e1.x * e2.y - e1.y * e2.x < 0)
            std::swap(tri[1], tri[2]);
        kept.push_back(tri);
    }
    // Sorted so that the file does not depend on Subdiv2D's traversal order.
    for (cv::Vec3i& t : kept) {
        // Rotating the smallest index to the front keeps the winding: (5, 2, 9) becomes (2, 9, 5).
        int r = 0;
        for (int k = 1; k < 3; ++k)
            if (t[k] < t[r])
                r = k;
        t = cv::Vec3i(t[r], t[(r + 1) % 3], t[(r + 2) % 3]);
    }
    std::sort(kept.begin(), kept.end(), [](const cv::Vec3i& x, const cv::Vec3i& y) {
        return std::lexicographical_compare(&x[0], &x[0] + 3, &y[0], &y[0] + 3);
    });
    cv::Mat out(static_cast<int>(kept.size()), 3, CV_32S);
    for (size_t i = 0; i < kept.size(); ++i)
        for (int k = 0; k < 3; ++k)
            out.at<int>(static_cast<int>(i), k) = kept[i][k];
    return out;
}

cv::Mat faceConnectivity()
{
    std::vector<std::pair<int, int>> pairs;
    auto chain = [&](int from, int to, bool closed) {
        for (int i = from; i < to; ++i)
            pairs.emplace_back(i, i + 1);
        if (closed)
            pairs.emplace_back(to, from);
    };
    chain(0, 16, false);  // jaw
    chain(17, 21, false); // right brow
    chain(22, 26, false); // left brow
    chain(27, 30, false); // nose bridge
    chain(31, 35, false); // nose base
    chain(36, 41, true);  // right eye
    chain(42, 47, true);  // left eye
    chain(48, 59, true);  // outer lips
    chain(60, 67, true);  // inner lips
    // The chains give 63 edges; a closed one such as 36..41 adds 41-36 to its five steps.
    cv::Mat out(2, static_cast<int>(pairs.size()), CV_32S);
    for (size_t i = 0; i < pairs.size(); ++i) {
        out.at<int>(0, static_cast<int>(i)) = pairs[i].first;
        out.at<int>(1, static_cast<int>(i)) = pairs[i].second;
    }
    return out;
}
