#pragma once
// What the plain and the vector variants of sampleRotatedWindow
// (WindowSampling.h) share: the image, the mapping of window pixels to
// image points, and the rule by which OpenCV's cvGetQuadrangleSubPix turns
// one image point into a window value.

#include <opencv2/core.hpp>

#include <climits>
#include <cstddef>

// The 8-bit image.
struct SourceImage {
    const unsigned char* data;
    size_t step;
    int cols, rows;
};

// Window pixel (c, r) samples the image at (a11 c + a12 r + a13, a21 c + a22 r + a23).
struct WindowMapping {
    double a11, a12, a13, a21, a22, a23;
};

// cvFloor on x86-64: truncation (to INT_MIN out of the int range, like
// cvttsd2si), less one where that rounded up, wrapping around.
inline int floorLikeOpenCV(double v)
{
    const int t = v > -2147483649.0 && v < 2147483648.0 ? static_cast<int>(v) : INT_MIN;
    return static_cast<int>(static_cast<unsigned>(t) - (static_cast<double>(t) > v ? 1u : 0u));
}

// The weights and the sum in OpenCV's order, rows p0 and p1 at columns ix
// and ix + 1, a and b the fractions.
inline float blendPixels(const unsigned char* p0, const unsigned char* p1, int ix, float a, float b)
{
    const float a1 = 1.f - a, b1 = 1.f - b;
    const float w00 = a1 * b1, w01 = a * b1, w10 = a1 * b, w11 = a * b;
    return p0[ix] * w00 + p0[ix + 1] * w01 + p1[ix] * w10 + p1[ix + 1] * w11;
}

// The window value at image point (xs, ys): bilinear; past the last row or
// column the nearest one, both rows the same, a column blended with the row
// weights alone.
inline float samplePixel(const SourceImage& s, double xs, double ys)
{
    const int ix = floorLikeOpenCV(xs), iy = floorLikeOpenCV(ys);
    const float a = static_cast<float>(xs - ix), b = static_cast<float>(ys - iy);
    const unsigned char *p0, *p1;
    if (static_cast<unsigned>(iy) < static_cast<unsigned>(s.rows - 1)) {
        p0 = s.data + s.step * static_cast<size_t>(iy);
        p1 = p0 + s.step;
    } else {
        p0 = p1 = s.data + s.step * static_cast<size_t>(iy < 0 ? 0 : s.rows - 1);
    }
    if (static_cast<unsigned>(ix) < static_cast<unsigned>(s.cols - 1))
        return blendPixels(p0, p1, ix, a, b);
    const int c = ix < 0 ? 0 : s.cols - 1;
    return p0[c] * (1.f - b) + p1[c] * b;
}

// Kernel::Avx2 (WindowSamplingAvx2.cpp): the window for a CV_8U image whose
// bytes lie within 32-bit offsets.
void sampleRotatedWindowAvx2(const SourceImage& s, const WindowMapping& t, cv::Mat& window);
