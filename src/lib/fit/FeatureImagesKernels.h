#pragma once
// The interior rows of the feature images (FeatureImages.h), written once:
// FeatureImages.cpp runs them as the plain variant, FeatureImagesAvx2.cpp
// compiles the same loops for AVX2, which vectorise them.

#include "simd/KernelChoice.h"

#include <opencv2/core.hpp>

// One inner row of the squared-gradient image (the first and last column
// stay as they are).
LQ_ALWAYS_INLINE void gradientRow(const float* above, const float* row, const float* below,
                                  int cols, float* out)
{
    for (int x = 1; x < cols - 1; ++x) {
        const float dx = row[x + 1] - row[x - 1];
        const float dy = below[x] - above[x];
        out[x] = dx * dx + dy * dy;
    }
}

// One inner row of the binary-pattern image. Written without branches, so
// that it vectorises.
LQ_ALWAYS_INLINE void binaryPatternRow(const float* above, const float* row, const float* below,
                                       int cols, float* out)
{
    for (int x = 1; x < cols - 1; ++x) {
        const float c = row[x];
        int code = 0;
        code += (c - above[x - 1] < 0.0f) ? 0 : 2;
        code += (c - above[x] < 0.0f) ? 0 : 4;
        code += (c - above[x + 1] < 0.0f) ? 0 : 8;
        code += (c - row[x - 1] < 0.0f) ? 0 : 16;
        code += (c - row[x + 1] < 0.0f) ? 0 : 32;
        code += (c - below[x - 1] < 0.0f) ? 0 : 64;
        code += (c - below[x] < 0.0f) ? 0 : 128;
        code += (c - below[x + 1] < 0.0f) ? 0 : 256;
        out[x] = static_cast<float>(code);
    }
}

// Every interior row of `feature` from `image` (both of the same size).
LQ_ALWAYS_INLINE void gradientRows(const cv::Mat& image, cv::Mat& feature)
{
    for (int y = 1; y < image.rows - 1; ++y)
        gradientRow(image.ptr<float>(y - 1), image.ptr<float>(y), image.ptr<float>(y + 1),
                    image.cols, feature.ptr<float>(y));
}

LQ_ALWAYS_INLINE void binaryPatternRows(const cv::Mat& image, cv::Mat& feature)
{
    for (int y = 1; y < image.rows - 1; ++y)
        binaryPatternRow(image.ptr<float>(y - 1), image.ptr<float>(y), image.ptr<float>(y + 1),
                         image.cols, feature.ptr<float>(y));
}

// Kernel::Avx2 (FeatureImagesAvx2.cpp).
void gradientRowsAvx2(const cv::Mat& image, cv::Mat& feature);
void binaryPatternRowsAvx2(const cv::Mat& image, cv::Mat& feature);
