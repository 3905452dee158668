/*
 * Both feature images share one preparation step, which sizes and zeroes the output and settles
 * the variant; the matching row kernel then fills the interior.
 */
#include "fit/FeatureImages.h"

#include "fit/FeatureImagesKernels.h"
#include "fit/FillRows.h"

namespace {

// `feature` at the image's size with zero borders; returns the variant to run.
Kernel prepareFeature(const cv::Mat& image, cv::Mat& feature, Kernel kernel)
{
    const Kernel variant = variantToRun(kernel);
    feature.create(image.rows, image.cols, CV_32F);
    // The row kernels write interior pixels only, so the zero border comes from here. It also
    // means that feature must not share image's data.
    fillRows(feature, 0.0);
    return variant;
}

} // namespace

void gradientImage(const cv::Mat& image, cv::Mat& feature, Kernel kernel)
{
    switch (prepareFeature(image, feature, kernel)) {
#if defined(LQ_X86_KERNELS)
    case Kernel::Avx2: gradientRowsAvx2(image, feature); break;
#endif
    default: gradientRows(image, feature); break;
    }
}

void binaryPatternImage(const cv::Mat& image, cv::Mat& feature, Kernel kernel)
{
    switch (prepareFeature(image, feature, kernel)) {
#if defined(LQ_X86_KERNELS)
    case Kernel::Avx2: binaryPatternRowsAvx2(image, feature); break;
#endif
    default: binaryPatternRows(image, feature); break;
    }
}
