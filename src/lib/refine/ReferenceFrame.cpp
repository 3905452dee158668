/*
 * Carries displacements and points between image pixels and the frame of a reference shape. Both
 * offset functions fit a similarity and use only its 2 x 2 linear part, one by inverting it, the
 * other by multiplying with it, so the fit's translation plays no part. An offset taken out and
 * put back keeps its image length only if both fits agree. mapShape works on points instead, so it
 * applies the translation too.
 */
#include "refine/ReferenceFrame.h"

#include <cmath>

void linearPart(const Similarity& s, double (&linear)[4])
{
    // The identity has determinant 1, so a fit of zeros or NaN does not reach the division by the
    // determinant in the callers.
    const bool degenerate = !std::isfinite(s.a) || !std::isfinite(s.b) || (s.a == 0.0 && s.b == 0.0);
    linear[0] = degenerate ? 1.0 : s.a;
    linear[1] = degenerate ? 0.0 : -s.b;
    linear[2] = degenerate ? 0.0 : s.b;
    linear[3] = degenerate ? 1.0 : s.a;
}

void referenceToImage(const cv::Mat& reference, const cv::Mat& shape, double (&linear)[4])
{
    linearPart(estimateSimilarity(reference, shape), linear);
}

void referenceOffset(const cv::Mat& reference, const cv::Mat& frameShape, const cv::Mat& to,
                     const cv::Mat& from, cv::Mat& offset)
{
    double m[4];
    referenceToImage(reference, frameShape, m);
    const double det = m[0] * m[3] - m[1] * m[2];
    const int n = frameShape.rows / 2;
    offset.create(2 * n, 1, CV_64F);
    const double* t = to.ptr<double>();
    const double* f = from.ptr<double>();
    double* o = offset.ptr<double>();
    for (int i = 0; i < n; ++i) {
        const double dx = t[i] - f[i], dy = t[n + i] - f[n + i];
        o[i] = (m[3] * dx - m[1] * dy) / det;
        o[n + i] = (-m[2] * dx + m[0] * dy) / det;
    }
}

void addReferenceOffset(const cv::Mat& reference, cv::Mat& shape, const cv::Mat& offset)
{
    double m[4];
    // Fitted before the loop, so every point moves by the map of the unchanged shape.
    referenceToImage(reference, shape, m);
    const int n = shape.rows / 2;
    double* s = shape.ptr<double>();
    const double* o = offset.ptr<double>();
    for (int i = 0; i < n; ++i) {
        const double dx = o[i], dy = o[n + i];
        s[i] += m[0] * dx + m[1] * dy;
        s[n + i] += m[2] * dx + m[3] * dy;
    }
}

void mapShape(cv::Mat& shape, const double (&map)[6], bool inverse)
{
    const int n = shape.rows / 2;
    double m[6] = {map[0], map[1], map[2], map[3], map[4], map[5]};
    if (inverse) {
        const double det = map[0] * map[4] - map[1] * map[3];
        m[0] = map[4] / det;
        m[1] = -map[1] / det;
        m[3] = -map[3] / det;
        m[4] = map[0] / det;
        // The inverse shift needs the inverted entries set above: scale 2 and shift 10 give m[0] =
        // 0.5 and m[2] = -5, which takes 30 back to 10.
        m[2] = -(m[0] * map[2] + m[1] * map[5]);
        m[5] = -(m[3] * map[2] + m[4] * map[5]);
    }
    double* xs = shape.ptr<double>();
    double* ys = xs + n;
    for (int i = 0; i < n; ++i) {
        const double x = xs[i], y = ys[i];
        xs[i] = m[0] * x + m[1] * y + m[2];
        ys[i] = m[3] * x + m[4] * y + m[5];
    }
}

