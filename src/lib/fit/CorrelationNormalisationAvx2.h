#pragma once
// normalisedCorrelation (CorrelationNormalisation.h) for four placements at
// once, for the AVX2 kernels of the patch correlation and the template
// search: the same IEEE operations on every lane (sums, products, quotients
// and roots round alike in both), the branches taken as blends, so each lane
// equals normalisedCorrelation bit for bit.

#include "simd/VectorKernel.h"

#include <cfloat>

#if defined(LQ_X86_KERNELS)
LQ_TARGET("avx2")
inline __m128 normalisedCorrelationAvx2(__m256d correlation, __m256d windowSum,
                                        __m256d windowSquares, double templMean,
                                        double templNorm, double invArea)
{
    const __m256d zero = _mm256_setzero_pd();
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    __m256d num = _mm256_cvtps_pd(_mm256_cvtpd_ps(correlation));
    num = _mm256_sub_pd(num, _mm256_mul_pd(windowSum, _mm256_set1_pd(templMean)));
    const __m256d windowMean2 =
        _mm256_mul_pd(_mm256_mul_pd(windowSum, windowSum), _mm256_set1_pd(invArea));
    // max(0, d) and min(x, 0.5) pick their operands as std::max(d, 0.0) and
    // std::min(0.5, x) do, NaN included.
    const __m256d diff2 = _mm256_max_pd(zero, _mm256_sub_pd(windowSquares, windowMean2));
    const __m256d limit =
        _mm256_min_pd(_mm256_mul_pd(_mm256_set1_pd(static_cast<double>(10 * FLT_EPSILON)),
                                    windowSquares),
                      _mm256_set1_pd(0.5));
    const __m256d t = _mm256_andnot_pd(
        _mm256_cmp_pd(diff2, limit, _CMP_LE_OQ),
        _mm256_mul_pd(_mm256_sqrt_pd(diff2), _mm256_set1_pd(templNorm)));
    const __m256d absolute = _mm256_and_pd(num, magnitude);
    const __m256d inside = _mm256_cmp_pd(absolute, t, _CMP_LT_OQ);
    const __m256d near =
        _mm256_cmp_pd(absolute, _mm256_mul_pd(t, _mm256_set1_pd(1.125)), _CMP_LT_OQ);
    const __m256d sign = _mm256_blendv_pd(_mm256_set1_pd(-1.0), _mm256_set1_pd(1.0),
                                          _mm256_cmp_pd(num, zero, _CMP_GT_OQ));
    __m256d result = _mm256_blendv_pd(zero, sign, near);
    result = _mm256_blendv_pd(result, _mm256_div_pd(num, t), inside);
    return _mm256_cvtpd_ps(result);
}
#endif
