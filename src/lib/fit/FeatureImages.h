#pragma once
// Feature images of the patch experts: from a CV_32F image into a CV_32F
// matrix `feature`, created with the image's size. The first and last row
// and column are 0; every interior pixel (y, x) takes
// - gradientImage: dx * dx + dy * dy with dx = I(y, x+1) - I(y, x-1) and
//   dy = I(y+1, x) - I(y-1, x), each in float (the squared central-difference
//   gradient magnitude);
// - binaryPatternImage: the sum of the weights 2, 4, ..., 256 of the
//   neighbours top-left, top, top-right, left, right, bottom-left, bottom,
//   bottom-right that the centre is not below (c - N not negative, so a NaN
//   difference counts), an even number from 0 to 510.
// `kernel` picks the variant (all give the same bits; throws cv::Exception
// for one this processor lacks).

#include "simd/KernelChoice.h"

#include <opencv2/core.hpp>

void gradientImage(const cv::Mat& image, cv::Mat& feature, Kernel kernel = Kernel::Fastest);
void binaryPatternImage(const cv::Mat& image, cv::Mat& feature, Kernel kernel = Kernel::Fastest);
