/*
 * Draws in three passes, triangles, connections, then circles, so that later ones paint over
 * earlier ones. Each pass asks Landmarks whether an index is usable before it takes the point. A
 * matrix of unexpected type or layout is no error: with a bad shape or visibility nothing is
 * drawn, while a bad triangulation or connectivity drops only its own pass.
 */
#include "Overlay.h"

#include "SharedState.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

const cv::Scalar meshColour(0, 0, 0);
const cv::Scalar connectionColour(255, 0, 0);
const cv::Scalar landmarkColour(0, 0, 255);

// Landmark positions and visibility, with every index checked.
class Landmarks {
public:
    // Keeps references, so both matrices must outlive this object. A layout that does not match
    // leaves its count at 0, which makes usable false for every index.
    Landmarks(const cv::Mat& shape, const cv::Mat& visibility)
        : shape(shape), visibility(visibility)
    {
        if (shape.type() == CV_64FC1 && shape.cols == 1)
            n = shape.rows / 2;
        if (visibility.type() == CV_32SC1 && (visibility.cols == 1 || visibility.rows == 1))
            visibleCount = static_cast<int>(visibility.total());
    }

    int count() const { return n; }

    // Accepts a column or a row vector; k must already be known to lie in 0..visibleCount-1.
    int visibleEntry(int k) const { return visibility.cols == 1 ? visibility.at<int>(k, 0) : visibility.at<int>(0, k); }

    // Visible and with a position that can be drawn.
    bool usable(int k) const
    {
        // The range tests must come first, as visibleEntry and the reads below rely on them.
        if (k < 0 || k >= n || k >= visibleCount || visibleEntry(k) == 0)
            return false;
        const double x = shape.at<double>(k, 0);
        // The y values follow all n x values: with n = 68, landmark 5 has its x in row 5 and its y
        // in row 73.
        const double y = shape.at<double>(n + k, 0);
        // Truncation to int is only defined for values that fit.
        return std::isfinite(x) && std::isfinite(y) && std::abs(x) < 1e9 && std::abs(y) < 1e9;
    }

    // Each coordinate truncated toward zero.
    cv::Point point(int k) const
    {
        // Call only after usable(k) returned true. 12.9 becomes 12, and -0.7 becomes 0.
        return cv::Point(static_cast<int>(shape.at<double>(k, 0)), static_cast<int>(shape.at<double>(n + k, 0)));
    }

private:
    const cv::Mat& shape;
    const cv::Mat& visibility;
    int n = 0;
    int visibleCount = 0;
};

} // namespace

void drawOverlay(cv::Mat& image, const cv::Mat& shape, const cv::Mat& connectivity, const cv::Mat& visibility,
                 const cv::Mat& triangulation)
{
    const Landmarks marks(shape, visibility);
    if (marks.count() == 0 || image.empty())
        return;

    if (triangulation.type() == CV_32SC1 && triangulation.cols >= 3) {
        for (int t = 0; t < triangulation.rows; ++t) {
            const int* row = triangulation.ptr<int>(t);
            const int a = row[0], b = row[1], c = row[2];
            // One unusable corner drops the whole triangle, including the edge between the other
            // two.
            if (!marks.usable(a) || !marks.usable(b) || !marks.usable(c))
                continue;
            cv::line(image, marks.point(a), marks.point(b), meshColour, 1, cv::LINE_8, 0);
            cv::line(image, marks.point(a), marks.point(c), meshColour, 1, cv::LINE_8, 0);
            cv::line(image, marks.point(c), marks.point(b), meshColour, 1, cv::LINE_8, 0);
        }
    }

    if (connectivity.type() == CV_32SC1 && connectivity.rows >= 2) {
        for (int i = 0; i < connectivity.cols; ++i) {
            const int a = connectivity.at<int>(0, i);
            const int b = connectivity.at<int>(1, i);
            // Column i holds one connection, drawn only when both ends are usable.
            if (marks.usable(a) && marks.usable(b))
                cv::line(image, marks.point(a), marks.point(b), connectionColour, 1, cv::LINE_8, 0);
        }
    }

    for (int k = 0; k < marks.count(); ++k)
        if (marks.usable(k))
            cv::circle(image, marks.point(k), 2, landmarkColour, 1, cv::LINE_8, 0);
}

void drawOverlay(cv::Mat& image, const cv::Mat& shape, const cv::Mat& connectivity, const cv::Mat& visibility)
{
    const cv::Mat triangulation = SharedState::triangulation();
    drawOverlay(image, shape, connectivity, visibility, triangulation);
}
