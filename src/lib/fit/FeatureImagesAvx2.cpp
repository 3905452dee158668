// The AVX2 variants of the feature images: the plain rows compiled for AVX2.

#include "fit/FeatureImagesKernels.h"
#include "simd/VectorKernel.h"

#if defined(LQ_X86_KERNELS)

LQ_TARGET("avx2") void gradientRowsAvx2(const cv::Mat& image, cv::Mat& feature)
{
    gradientRows(image, feature);
}

LQ_TARGET("avx2") void binaryPatternRowsAvx2(const cv::Mat& image, cv::Mat& feature)
{
    binaryPatternRows(image, feature);
}

#endif
