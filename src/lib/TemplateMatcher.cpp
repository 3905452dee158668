#include "TemplateMatcher.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

void TemplateMatcher::match(const cv::Mat& image, const cv::Mat& templ, cv::Mat& scores)
{
    CV_Assert(image.type() == CV_8UC1 && templ.type() == CV_8UC1 && !templ.empty() &&
              templ.rows <= image.rows && templ.cols <= image.cols);
    const int H = image.rows, W = image.cols, h = templ.rows, w = templ.cols;
    const int rows = H - h + 1, cols = W - w + 1;
    scores.create(rows, cols, CV_32F);

    // The template's mean and spread (exact sums of bytes).
    const double area = static_cast<double>(h) * w;
    double templSum = 0.0, templSquares = 0.0;
    for (int r = 0; r < h; ++r) {
        const uchar* t = templ.ptr<uchar>(r);
        for (int c = 0; c < w; ++c) {
            templSum += t[c];
            templSquares += static_cast<double>(t[c]) * t[c];
        }
    }
    const double templMean = templSum / area;
    const double templSdv = std::sqrt(std::max(templSquares / area - templMean * templMean, 0.0));
    double templNorm = templSdv * templSdv;
    if (templNorm < DBL_EPSILON) {
        scores.setTo(1.0); // a flat template matches everything equally
        return;
    }
    templNorm = std::sqrt(templNorm) * std::sqrt(area);

    // Integral sums of the image values and their squares (exact in double),
    // side by side, and the image's total for centring it.
    const int SW = W + 1;
    sums_.create(H + 1, 2 * SW, CV_64F);
    std::fill(sums_.ptr<double>(0), sums_.ptr<double>(0) + 2 * SW, 0.0);
    for (int y = 0; y < H; ++y) {
        const uchar* in = image.ptr<uchar>(y);
        const double* above = sums_.ptr<double>(y);
        double* row = sums_.ptr<double>(y + 1);
        double s = 0.0, q = 0.0;
        row[0] = row[SW] = 0.0;
        for (int x = 0; x < W; ++x) {
            s += in[x];
            q += static_cast<double>(in[x]) * in[x];
            row[x + 1] = above[x + 1] + s;
            row[SW + x + 1] = above[SW + x + 1] + q;
        }
    }
    const double imageMean = sums_.at<double>(H, W) / (static_cast<double>(H) * W);

    // Numerator: the correlation of the zero-mean template with the image.
    // Centring both keeps the values small, so the single-precision
    // transform loses little; the template's zero sum makes the image's own
    // offset irrelevant.
    frame_.create(H, W, CV_32F);
    image.convertTo(frame_, CV_32F, 1.0, -imageMean);
    templ_.create(H, W, CV_32F);
    for (int r = 0; r < H; ++r) {
        float* out = templ_.ptr<float>(r);
        std::fill(out, out + W, 0.0f);
        if (r >= h)
            continue;
        const uchar* t = templ.ptr<uchar>(r);
        for (int c = 0; c < w; ++c)
            out[c] = static_cast<float>(t[c] - templMean);
    }
    cv::dft(frame_, frameSpectrum_, 0, H);
    cv::dft(templ_, templSpectrum_, 0, h);
    cv::mulSpectrums(frameSpectrum_, templSpectrum_, product_, 0, true);
    cv::dft(product_, correlation_, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT, rows);

    // Normalisation as OpenCV's matcher does it, with its handling of
    // windows without variance.
    for (int y = 0; y < rows; ++y) {
        const float* corr = correlation_.ptr<float>(y);
        const double* s0 = sums_.ptr<double>(y);
        const double* s1 = sums_.ptr<double>(y + h);
        float* out = scores.ptr<float>(y);
        for (int x = 0; x < cols; ++x) {
            const double windowSum = s1[x + w] - s1[x] - s0[x + w] + s0[x];
            const double windowSquares = s1[SW + x + w] - s1[SW + x] - s0[SW + x + w] + s0[SW + x];
            double num = corr[x];
            const double diff2 = std::max(windowSquares - windowSum * windowSum / area, 0.0);
            const double t = diff2 <= std::min(0.5, 10 * FLT_EPSILON * windowSquares)
                                 ? 0.0
                                 : std::sqrt(diff2) * templNorm;
            if (std::fabs(num) < t)
                num /= t;
            else if (std::fabs(num) < t * 1.125)
                num = num > 0 ? 1.0 : -1.0;
            else
                num = 0.0;
            out[x] = static_cast<float>(num);
        }
    }
}
