/*
 * Reduces each shape to its bounding box and judges overlap, edge and movement from that alone; a
 * shape without a finite box counts as past the edge and as jumped, never as sharing a face.
 */
#include "track/ShapeBoxes.h"

#include "detect/FoundFace.h"

#include <algorithm>
#include <cmath>

bool boundsOf(const cv::Mat& shape, cv::Rect2d& box)
{
    const int n = shape.rows / 2;
    if (n < 1)
        return false;
    double minX, maxX, minY, maxY;
    cv::minMaxLoc(shape.rowRange(0, n), &minX, &maxX);
    cv::minMaxLoc(shape.rowRange(n, 2 * n), &minY, &maxY);
    box = cv::Rect2d(minX, minY, maxX - minX, maxY - minY);
    // An infinite coordinate makes the area infinite or NaN; box is already overwritten then.
    return std::isfinite(box.area());
}

bool sameFace(const cv::Mat& a, const cv::Mat& b)
{
    cv::Rect2d boxA, boxB;
    return boundsOf(a, boxA) && boundsOf(b, boxB) && boxesShare(boxA, boxB, kSameFaceShare);
}

bool reachesPastEdge(const cv::Mat& shape, cv::Size frame)
{
    cv::Rect2d box;
    // In a 640 wide frame, a right side at 640 counts as past, 639.5 does not.
    return !boundsOf(shape, box) || box.x < 0.0 || box.y < 0.0 || box.x + box.width >= frame.width ||
           box.y + box.height >= frame.height;
}

bool jumped(const cv::Rect2d& before, const cv::Mat& shape)
{
    cv::Rect2d after;
    if (!boundsOf(shape, after))
        return true;
    const double dx = (after.x + 0.5 * after.width) - (before.x + 0.5 * before.width);
    const double dy = (after.y + 0.5 * after.height) - (before.y + 0.5 * before.height);
    // A 100 x 120 box allows 36 pixels of centre movement, so (30, 20), about 36.06, is a jump.
    return std::hypot(dx, dy) > kJumpShare * std::max(before.width, before.height);
}
