#pragma once
// The variants behind sampleRotatedWindow, for tests that hold each of them
// to cvGetQuadrangleSubPix bit for bit.

#include "KernelChoice.h"

#include <opencv2/core.hpp>

// Kernel::Avx2 needs AVX2 (throws cv::Exception without it); images too large
// for its 32-bit offsets go to the plain kernel whatever the choice. All
// variants give the same bits.
void sampleRotatedWindow(const cv::Mat& image, double a, double b, double x, double y,
                         cv::Mat& window, Kernel kernel);
