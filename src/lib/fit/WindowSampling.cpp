#include "fit/WindowSampling.h"

#include "fit/WindowSamplingKernels.h"

#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <climits>
#include <cstddef>

// The windows hold exactly the values of cvGetQuadrangleSubPix (OpenCV
// 4.6), on which the trained patch experts and the recorded results depend;
// its per-call overhead and scalar loop cost more than the fit's normal
// equations, so the code below repeats the arithmetic of its 8-bit to float
// path operation for operation: the matrix passed in float and widened to
// double, the translation moved to the window's corner, each row walked with
// x += A11, y += A21 in double, the coordinates floored the way cvFloor
// does, the weights in float from the double fractions, and its border rule.
// OpenCV also has an unchecked path for rows whose end points lie at least
// one pixel inside the image; it gives the same values as the checked one
// (the points in between lie between the end points), so every pixel here
// takes the checked formula. One exception: for images narrower or lower
// than 3 pixels that unchecked test wraps around and OpenCV reads outside
// the image (and may crash), where this code replicates the border.

namespace {

WindowMapping mappingOf(double a, double b, double x, double y, int width, int height)
{
    const float m[6] = {static_cast<float>(a), static_cast<float>(-b), static_cast<float>(x),
                        static_cast<float>(b), static_cast<float>(a), static_cast<float>(y)};
    WindowMapping t{m[0], m[1], m[2], m[3], m[4], m[5]};
    const double dx = (width - 1) * 0.5, dy = (height - 1) * 0.5;
    t.a13 -= t.a11 * dx + t.a12 * dy;
    t.a23 -= t.a21 * dx + t.a22 * dy;
    return t;
}

// Whether (xs, ys) has all four bilinear pixels inside the image (false for NaN).
inline bool insideForBilinear(const SourceImage& s, double xs, double ys)
{
    return xs >= 0 && xs < s.cols - 1 && ys >= 0 && ys < s.rows - 1;
}

// Points per chunk of a row in the plain kernel.
const int kPlainChunk = 32;

// Along a row the points move monotonically (each step adds the same
// increment, and rounding keeps the order), so a chunk whose first and last
// points are inside has all its points inside, where the floor is the
// truncation.
void samplePlain(const SourceImage& s, const WindowMapping& t, cv::Mat& window)
{
    double px[kPlainChunk], py[kPlainChunk];
    for (int r = 0; r < window.rows; ++r) {
        double xs = t.a12 * r + t.a13, ys = t.a22 * r + t.a23;
        float* out = window.ptr<float>(r);
        for (int c0 = 0; c0 < window.cols; c0 += kPlainChunk) {
            const int n = std::min(kPlainChunk, window.cols - c0);
            for (int k = 0; k < n; ++k) {
                px[k] = xs;
                py[k] = ys;
                xs += t.a11;
                ys += t.a21;
            }
            if (insideForBilinear(s, px[0], py[0]) && insideForBilinear(s, px[n - 1], py[n - 1])) {
                for (int k = 0; k < n; ++k) {
                    const int ix = static_cast<int>(px[k]), iy = static_cast<int>(py[k]);
                    const unsigned char* p0 = s.data + s.step * static_cast<size_t>(iy);
                    out[c0 + k] = blendPixels(p0, p0 + s.step, ix, static_cast<float>(px[k] - ix),
                                        static_cast<float>(py[k] - iy));
                }
            } else {
                for (int k = 0; k < n; ++k)
                    out[c0 + k] = samplePixel(s, px[k], py[k]);
            }
        }
    }
}

} // namespace

void sampleRotatedWindow(const cv::Mat& image, double a, double b, double x, double y,
                         cv::Mat& window, Kernel kernel)
{
    const Kernel variant = variantToRun(kernel);
    if (image.type() != CV_8UC1 || window.type() != CV_32FC1 || image.empty() || window.empty()) {
        // Other arguments are OpenCV's to accept or reject.
        float values[6] = {static_cast<float>(a), static_cast<float>(-b), static_cast<float>(x),
                           static_cast<float>(b), static_cast<float>(a), static_cast<float>(y)};
        CvMat matrix = cvMat(2, 3, CV_32F, values);
        CvMat source = cvMat(image);
        CvMat target = cvMat(window);
        cvGetQuadrangleSubPix(&source, &target, &matrix);
        return;
    }
    const SourceImage s{image.data, image.step, image.cols, image.rows};
    const WindowMapping t = mappingOf(a, b, x, y, window.cols, window.rows);
    // The vector kernel addresses the image with int32 offsets.
    const bool smallImage = s.step * static_cast<size_t>(s.rows) <= INT_MAX;
    switch (smallImage ? variant : Kernel::Plain) {
#if defined(LQ_X86_KERNELS)
    case Kernel::Avx2: sampleRotatedWindowAvx2(s, t, window); break;
#endif
    default: samplePlain(s, t, window); break;
    }
}
