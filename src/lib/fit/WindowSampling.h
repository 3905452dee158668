#pragma once
// Sampling of a rotated, scaled image window centred on a point: the one
// routine by which both the fitter and the patch-expert training turn an
// image into the reference frame, so that experts see at run time exactly the
// pixels they were trained on.

#include "simd/KernelChoice.h"

#include <opencv2/core.hpp>

// Fills `window` (CV_32F, its size is the window's size; it may be a region
// of a larger buffer) from the CV_8U image: window pixel (c, r) takes the
// image value at (a c' - b r' + x, b c' + a r' + y), c' = c - (W - 1) / 2,
// r' = r - (H - 1) / 2, bilinear, with border pixels replicated outside:
// the values of cvGetQuadrangleSubPix bit for bit. Other types go to
// cvGetQuadrangleSubPix itself. `kernel` picks the variant (throws
// cv::Exception for one this processor lacks); images too large for the
// vector kernel's 32-bit offsets take the plain one whatever the choice.
void sampleRotatedWindow(const cv::Mat& image, double a, double b, double x, double y,
                         cv::Mat& window, Kernel kernel = Kernel::Fastest);
