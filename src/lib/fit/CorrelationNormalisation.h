#pragma once
// The last step of a normalised correlation coefficient, shared by the patch
// experts and the template search: a placement's cross-correlation with the
// template, less the means, over both spreads, exactly as OpenCV's
// TM_CCOEFF_NORMED matcher finishes it (the tracker's results hinge on the
// last bits of these scores, so both must finish it the same way). Its
// vector form is in CorrelationNormalisationAvx2.h.

#include <algorithm>
#include <cfloat>
#include <cmath>

// correlation: the sum of template x window over the placement;
// windowSum, windowSquares: the window's sum and sum of squares;
// templMean, templNorm: the template's mean and its norm about the mean;
// invArea: 1 / (template rows x columns).
inline float normalisedCorrelation(double correlation, double windowSum, double windowSquares,
                                   double templMean, double templNorm, double invArea)
{
    // OpenCV's correlation is stored as float before the means are taken out.
    double num = static_cast<float>(correlation);
    num -= windowSum * templMean;
    const double windowMean2 = windowSum * windowSum * invArea;
    const double diff2 = std::max(windowSquares - windowMean2, 0.0);
    // Windows without variance: the matcher's own tolerance.
    const double t = diff2 <= std::min(0.5, 10 * FLT_EPSILON * windowSquares) ? 0.0 : std::sqrt(diff2) * templNorm;
    if (std::fabs(num) < t)
        num /= t;
    else if (std::fabs(num) < t * 1.125)
        num = num > 0 ? 1.0 : -1.0;
    else
        num = 0.0;
    return static_cast<float>(num);
}
