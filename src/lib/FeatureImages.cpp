/*
 * Produces two per-pixel float maps from an image, each through the same steps: settle the kernel
 * variant, size and zero the output, then run the matching row routine.
 */
#include "FeatureImages.h"

#include "FeatureImagesKernels.h"
#include "FillRows.h"

void gradientImage(const cv::Mat& image, cv::Mat& feature, Kernel kernel)
{
    const Kernel variant = variantToRun(kernel);
    feature.create(image.rows, image.cols, CV_32F);
    // create() keeps old contents when size and type already match, so stale values are cleared
    // here.
    fillRows(feature, 0.0);
    switch (variant) {
#if defined(LQ_X86_KERNELS)
    case Kernel::Avx2: gradientRowsAvx2(image, feature); break;
#endif
    default: gradientRows(image, feature); break;
    }
}

void binaryPatternImage(const cv::Mat& image, cv::Mat& feature, Kernel kernel)
{
    const Kernel variant = variantToRun(kernel);
    feature.create(image.rows, image.cols, CV_32F);
    fillRows(feature, 0.0);
    switch (variant) {
#if defined(LQ_X86_KERNELS)
    case Kernel::Avx2: binaryPatternRowsAvx2(image, feature); break;
#endif
    // Without LQ_X86_KERNELS this branch takes every variant, Avx2 included.
    default: binaryPatternRows(image, feature); break;
    }
}
