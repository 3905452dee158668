#pragma once
// Normalised correlation coefficient of a CV_32F template over every
// placement in a CV_32F image, for the patch experts: the values of
// cv::matchTemplate with TM_CCOEFF_NORMED, computed directly in double
// precision and finished as OpenCV finishes them (CorrelationNormalisation.h).
// Meant for the experts' small windows, where it is much faster than
// OpenCV's transform-based matching, and allocates nothing once the work
// rows have grown to the image's size.

#include "simd/KernelChoice.h"

#include <opencv2/core.hpp>

// What the correlation needs of a CV_32F template, derived once and kept
// while the template's values stay the same (update compares them).
struct CorrelationTemplate {
    // Re-derives everything when templ's size or values differ from source.
    void update(const cv::Mat& templ);

    cv::Mat source; // copy of the template the rest was derived from
    double mean = 0.0;
    double norm = 0.0; // spread scaled as the normalisation uses it
    bool flat = true;  // no spread: every placement scores 1
};

// The scores of every placement into `scores` (CV_32F, set to the
// placements' size); `sums` is grow-only work storage (CV_64F).
void correlationCoefficient(const cv::Mat& image, const cv::Mat& templ, cv::Mat& scores,
                            cv::Mat& sums);
// The same with the template's statistics derived beforehand; `kernel`
// picks the variant (all give the same bits; throws cv::Exception for one
// this processor lacks).
void correlationCoefficient(const cv::Mat& image, const CorrelationTemplate& templ,
                            cv::Mat& scores, cv::Mat& sums, Kernel kernel = Kernel::Fastest);
