/*
 * Compares the overlay drawing, pixel by pixel, with pictures built from the same OpenCV
 * primitives. A case gives points, triangles, connections and visibility as plain lists; the
 * helpers turn them into the matrix layouts that drawOverlay takes, and a callback draws the
 * expected lines and rings on a copy of the same background. Later primitives cover earlier ones,
 * so the order in a callback is part of what is checked. The last test leaves out the
 * triangulation argument and sets it through SharedState instead.
 */
#include "Overlay.h"
#include "SharedState.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// OpenCV's channel order is blue, green, red.
const cv::Scalar black(0, 0, 0), blue(255, 0, 0), red(0, 0, 255);

// A shape is one column with all x values first and then all y values. With three points, the y of
// point 1 is in row 3 + 1 = 4.
cv::Mat shapeOf(const std::vector<cv::Point2d>& points)
{
    const int n = static_cast<int>(points.size());
    cv::Mat shape(2 * n, 1, CV_64F);
    for (int i = 0; i < n; ++i) {
        shape.at<double>(i) = points[i].x;
        shape.at<double>(n + i) = points[i].y;
    }
    return shape;
}

cv::Mat intColumn(const std::vector<int>& values)
{
    // An empty list still gives a matrix of type int with no rows. Otherwise the values are
    // copied, so the matrix does not point into the caller's vector.
    return values.empty() ? cv::Mat(0, 1, CV_32S) : cv::Mat(values, true);
}

// One column per connection: row 0 holds the first index and row 1 the second.
cv::Mat connectionsOf(const std::vector<std::pair<int, int>>& pairs)
{
    cv::Mat connectivity(2, static_cast<int>(pairs.size()), CV_32S);
    for (size_t i = 0; i < pairs.size(); ++i) {
        connectivity.at<int>(0, static_cast<int>(i)) = pairs[i].first;
        connectivity.at<int>(1, static_cast<int>(i)) = pairs[i].second;
    }
    return connectivity;
}

// One row per triangle, unlike the connections, which take a column each.
cv::Mat trianglesOf(const std::vector<cv::Vec3i>& triangles)
{
    cv::Mat triangulation(static_cast<int>(triangles.size()), 3, CV_32S);
    for (size_t t = 0; t < triangles.size(); ++t)
        for (int k = 0; k < 3; ++k)
            triangulation.at<int>(static_cast<int>(t), k) = triangles[t][k];
    return triangulation;
}

void line(cv::Mat& image, cv::Point a, cv::Point b, const cv::Scalar& colour)
{
    // Thickness, line type and shift must be the ones the overlay uses, or the exact comparison
    // fails.
    cv::line(image, a, b, colour, 1, cv::LINE_8, 0);
}

void ring(cv::Mat& image, cv::Point centre)
{
    cv::circle(image, centre, 2, red, 1, cv::LINE_8, 0);
}

struct OverlayCase {
    const char* name;
    std::vector<cv::Point2d> points;
    std::vector<cv::Vec3i> triangles;
    std::vector<std::pair<int, int>> connections;
    std::vector<int> visibility;
    std::function<void(cv::Mat&)> expected; // the primitives that must appear, in order
};

} // namespace

TEST(DrawOverlay, DrawsVisibleMeshConnectionsAndLandmarks)
{
    const cv::Point p0(20, 20), p1(60, 25), p2(40, 60);
    // Truncation gives p0, p1 and p2; rounding would turn (60.5, 25.99) into a point with y 26
    // instead of 25.
    const std::vector<cv::Point2d> three = {{20.9, 20.2}, {60.5, 25.99}, {40.0, 60.7}};
    const std::vector<OverlayCase> cases = {
        {"coordinates are truncated, not rounded", {{10.9, 20.7}}, {}, {}, {1},
         [](cv::Mat& im) { ring(im, {10, 20}); }},
        {"edges a-b, a-c, c-b, then connections, then landmarks on top", three, {{0, 1, 2}}, {{0, 1}, {2, 1}}, {1, 1, 1},
         [&](cv::Mat& im) {
             line(im, p0, p1, black); line(im, p0, p2, black); line(im, p2, p1, black);
             line(im, p0, p1, blue); line(im, p2, p1, blue);
             ring(im, p0); ring(im, p1); ring(im, p2);
         }},
        {"one invisible corner hides the triangle and its connections", three, {{0, 1, 2}}, {{0, 1}, {1, 2}},
         {1, 1, 0},
         [&](cv::Mat& im) { line(im, p0, p1, blue); ring(im, p0); ring(im, p1); }},
        {"any non-zero visibility counts, negative included", three, {{0, 1, 2}}, {}, {-5, 2, 7},
         [&](cv::Mat& im) {
             line(im, p0, p1, black); line(im, p0, p2, black); line(im, p2, p1, black);
             ring(im, p0); ring(im, p1); ring(im, p2);
         }},
        {"indices outside the shape are skipped", three, {{0, 1, 3}, {-1, 0, 1}, {0, 1, 1000000}},
         {{0, 3}, {-2, 1}, {1, 2}}, {1, 1, 1},
         [&](cv::Mat& im) { line(im, p1, p2, blue); ring(im, p0); ring(im, p1); ring(im, p2); }},
        {"a visibility vector shorter than the shape hides the rest", three, {{0, 1, 2}}, {{0, 1}, {1, 2}}, {1, 1},
         [&](cv::Mat& im) { line(im, p0, p1, blue); ring(im, p0); ring(im, p1); }},
        {"no visibility at all draws nothing", three, {{0, 1, 2}}, {{0, 1}}, {}, [](cv::Mat&) {}},
        {"empty triangulation and connectivity draw landmarks only", three, {}, {}, {1, 1, 1},
         [&](cv::Mat& im) { ring(im, p0); ring(im, p1); ring(im, p2); }},
        {"points outside the image are clipped", {{-50.0, 40.0}, {200.0, 40.0}}, {}, {{0, 1}}, {1, 1},
         [](cv::Mat& im) { line(im, {-50, 40}, {200, 40}, blue); ring(im, {-50, 40}); ring(im, {200, 40}); }},
    };
    for (const OverlayCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Differs from black, blue and red, so a missing or extra primitive changes pixels.
        const cv::Mat background(80, 100, CV_8UC3, cv::Scalar(90, 160, 200));
        cv::Mat drawn = background.clone();
        cv::Mat expected = background.clone();
        c.expected(expected);
        const cv::Mat shape = shapeOf(c.points);
        const cv::Mat shapeBefore = shape.clone();
        drawOverlay(drawn, shape, connectionsOf(c.connections), intColumn(c.visibility), trianglesOf(c.triangles));
        // The largest channel difference is 0 only if every pixel agrees.
        EXPECT_EQ(0.0, cv::norm(drawn, expected, cv::NORM_INF));
        EXPECT_EQ(0.0, cv::norm(shape, shapeBefore, cv::NORM_INF)) << "the shape is read only";
    }
}

// Calls drawOverlay without a triangulation, which must then come from SharedState.
TEST(DrawOverlay, ReadsTheProcessWideTriangulation)
{
    SharedState::setTriangulation(trianglesOf({{0, 1, 2}}));
    const cv::Mat shape = shapeOf({{10, 10}, {50, 10}, {30, 40}});
    cv::Mat drawn(60, 60, CV_8UC3, cv::Scalar::all(255));
    // A clone is needed, as plain assignment would share the pixels and both drawings would land
    // in one image.
    cv::Mat expected = drawn.clone();
    line(expected, {10, 10}, {50, 10}, black);
    line(expected, {10, 10}, {30, 40}, black);
    line(expected, {30, 40}, {50, 10}, black);
    for (cv::Point p : {cv::Point(10, 10), cv::Point(50, 10), cv::Point(30, 40)})
        ring(expected, p);
    drawOverlay(drawn, shape, cv::Mat(2, 0, CV_32S), intColumn({1, 1, 1}));
    EXPECT_EQ(0.0, cv::norm(drawn, expected, cv::NORM_INF));
    // The triangulation is shared by the process, so it is emptied for later tests.
    SharedState::setTriangulation(cv::Mat());
}
