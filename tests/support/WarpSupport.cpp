/*
 * Builds a square's landmarks and triangles, makes a warp from them and puts that warp into a
 * failure checker. Shapes hold all x values first, then all y values, so point k is at rows k and
 * k + n. The triangles are index triples into that point order, so the two must change together.
 */
#include "WarpSupport.h"

cv::Mat squareShape(double x0, double y0, double side)
{
    const double x[5] = {x0, x0 + side, x0 + side, x0, x0 + side / 2};
    const double y[5] = {y0, y0, y0 + side, y0 + side, y0 + side / 2};
    cv::Mat shape(10, 1, CV_64F);
    for (int k = 0; k < 5; ++k) {
        shape.at<double>(k, 0) = x[k];
        shape.at<double>(k + 5, 0) = y[k];
    }
    return shape;
}

cv::Mat squareTriangles()
{
    return (cv::Mat_<int>(4, 3) << 0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4);
}

PiecewiseAffineWarp makeSquareWarp(double x0, double y0, double side)
{
    return PiecewiseAffineWarp::fromReference(squareShape(x0, y0, side), squareTriangles());
}

FailureChecker makeSquareChecker(double bias, const cv::Mat& weights)
{
    FailureChecker checker;
    // The warp comes first because its pixel count sizes the weights and the texture vector.
    checker.warp = makeSquareWarp();
    checker.bias = bias;
    const int count = checker.warp.pixelCount;
    if (weights.empty()) {
        checker.weights = cv::Mat(count, 1, CV_64F);
        for (int k = 0; k < count; ++k)
            checker.weights.at<double>(k, 0) = k % 2 ? -1.0 : 1.0;
    } else {
        CV_Assert(weights.type() == CV_64F && weights.total() == static_cast<size_t>(count));
        checker.weights = weights.clone();
    }
    checker.texture = cv::Mat(checker.warp.mask.size(), CV_8U);
    checker.textureVector = cv::Mat(count, 1, CV_64F);
    return checker;
}

cv::Mat shiftedShape(const cv::Mat& shape, double dx, double dy)
{
    // A plain Mat copy would share the data and move the caller's shape too.
    cv::Mat moved = shape.clone();
    const int n = shape.rows / 2;
    for (int k = 0; k < n; ++k) {
        moved.at<double>(k, 0) += dx;
        moved.at<double>(k + n, 0) += dy;
    }
    return moved;
}
