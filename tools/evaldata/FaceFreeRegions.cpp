/*
 * Turns a face's position into frames that do not show it. A shape is reduced to a pixel box, the
 * box is grown by margins, the picture around it is cut into full strips, and a chosen strip is
 * scaled onto a black frame. The functions share no state and hand plain rectangles on to each
 * other; boxes may reach past the picture until the strips are clipped.
 */
#include "FaceFreeRegions.h"

#include "Metrics.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

// Margins round up, so they are never smaller than asked: width 101 with side 0.25 gives 26 pixels
// on each side, 153 in all.
cv::Rect growKeepOut(const cv::Rect& face, double side, double above, double below)
{
    const int left = static_cast<int>(std::ceil(side * face.width));
    const int top = static_cast<int>(std::ceil(above * face.height));
    const int bottom = static_cast<int>(std::ceil(below * face.height));
    return cv::Rect(face.x - left, face.y - top, face.width + 2 * left, face.height + top + bottom);
}

std::vector<cv::Rect> stripsAround(const cv::Size& size, const cv::Rect& keepOut, const std::vector<cv::Rect>& others,
                                   int minSide, int sides)
{
    const cv::Rect picture(0, 0, size.width, size.height);
    // Clamping handles a box that sticks out: in a picture 640 wide, x -20 with width 200 gives x0
    // 0 and x1 180, so the left strip is empty and the right one 460 wide.
    const int x0 = std::clamp(keepOut.x, 0, size.width), x1 = std::clamp(keepOut.x + keepOut.width, 0, size.width);
    const int y0 = std::clamp(keepOut.y, 0, size.height), y1 = std::clamp(keepOut.y + keepOut.height, 0, size.height);
    const std::vector<cv::Rect> candidates = {cv::Rect(0, 0, x0, size.height), cv::Rect(x1, 0, size.width - x1, size.height),
                                              cv::Rect(0, 0, size.width, y0), cv::Rect(0, y1, size.width, size.height - y1)};
    const int side[] = {kLeftStrip, kRightStrip, kStripAbove, kStripBelow};
    std::vector<cv::Rect> strips;
    for (size_t k = 0; k < candidates.size(); ++k) {
        const cv::Rect r = candidates[k] & picture;
        if ((sides & side[k]) == 0 || std::min(r.width, r.height) < minSide)
            continue;
        const bool meetsOther =
            std::any_of(others.begin(), others.end(), [&](const cv::Rect& o) { return (r & o).area() > 0; });
        if (!meetsOther)
            strips.push_back(r);
    }
    std::stable_sort(strips.begin(), strips.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.area() > b.area(); });
    return strips;
}

cv::Mat fitIntoFrame(const cv::Mat& region, const cv::Size& frame, double maxScale, double* scale)
{
    // The tightest limit wins: a 100 x 400 region in a 640 x 480 frame with maxScale 2.5 gets
    // min(2.5, 6.4, 1.2) = 1.2, so 120 x 480, placed at x 260.
    const double s = std::min({maxScale, static_cast<double>(frame.width) / region.cols,
                               static_cast<double>(frame.height) / region.rows});
    const cv::Size target(std::clamp(static_cast<int>(std::lround(region.cols * s)), 1, frame.width),
                          std::clamp(static_cast<int>(std::lround(region.rows * s)), 1, frame.height));
    cv::Mat scaled;
    cv::resize(region, scaled, target, 0, 0, s < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::Mat out(frame, region.type(), cv::Scalar::all(0));
    scaled.copyTo(out(cv::Rect((frame.width - target.width) / 2, (frame.height - target.height) / 2, target.width,
                               target.height)));
    if (scale)
        *scale = s;
    return out;
}

// The + 1 takes in the last pixel: x from 10.2 to 20.5 gives x 10 and width 12, pixels 10 to 21.
cv::Rect shapeBox(const cv::Mat& shape)
{
    const cv::Rect2d b = shapeBounds(shape);
    const int x = static_cast<int>(std::floor(b.x)), y = static_cast<int>(std::floor(b.y));
    return cv::Rect(x, y, static_cast<int>(std::ceil(b.x + b.width)) - x + 1,
                    static_cast<int>(std::ceil(b.y + b.height)) - y + 1);
}
