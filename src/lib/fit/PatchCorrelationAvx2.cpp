// The AVX2 variants of the patch correlation's loops.

#include "fit/CorrelationNormalisationAvx2.h"
#include "fit/PatchCorrelationKernels.h"
#include "simd/VectorKernel.h"

#include <cstring>

#if defined(LQ_X86_KERNELS)

namespace {

// R rows of placements, two vectors of four placements per row, each sum
// added to once per template pixel: the plain loop's products and sums in
// its order.
template <int R>
LQ_TARGET("avx2")
LQ_ALWAYS_INLINE void correlateRowsAvx2(const double* values, size_t stride, const float* templ,
                                        size_t templStride, int h, int w, CorrelationBlock& out)
{
    static_assert(kCorrelationBlockColumns == 8, "two vectors of four placements per row");
    __m256d left[R], right[R];
    for (int i = 0; i < R; ++i)
        left[i] = right[i] = _mm256_setzero_pd();
    for (int r = 0; r < h; ++r) {
        const float* t = templ + r * templStride;
        for (int c = 0; c < w; ++c) {
            const __m256d weights = _mm256_set1_pd(static_cast<double>(t[c]));
            for (int i = 0; i < R; ++i) {
                const double* p = values + (r + i) * stride + c;
                left[i] = _mm256_add_pd(left[i], _mm256_mul_pd(weights, _mm256_loadu_pd(p)));
                right[i] = _mm256_add_pd(right[i], _mm256_mul_pd(weights, _mm256_loadu_pd(p + 4)));
            }
        }
    }
    for (int i = 0; i < R; ++i) {
        _mm256_storeu_pd(out[i], left[i]);
        _mm256_storeu_pd(out[i] + 4, right[i]);
    }
}

// Four window sums from the integral rows above (s0) and below (s1), w apart.
LQ_TARGET("avx2")
inline __m256d boxSumsAvx2(const double* s0, const double* s1, int w)
{
    return _mm256_add_pd(
        _mm256_sub_pd(_mm256_sub_pd(_mm256_loadu_pd(s0), _mm256_loadu_pd(s0 + w)),
                      _mm256_loadu_pd(s1)),
        _mm256_loadu_pd(s1 + w));
}

} // namespace

LQ_TARGET("avx2")
void correlateBlockAvx2(const double* values, size_t stride, const float* templ,
                        size_t templStride, int h, int w, int blockRows, CorrelationBlock& out)
{
    switch (blockRows) {
    case 1: correlateRowsAvx2<1>(values, stride, templ, templStride, h, w, out); break;
    case 2: correlateRowsAvx2<2>(values, stride, templ, templStride, h, w, out); break;
    case 3: correlateRowsAvx2<3>(values, stride, templ, templStride, h, w, out); break;
    case 4: correlateRowsAvx2<4>(values, stride, templ, templStride, h, w, out); break;
    case 5: correlateRowsAvx2<5>(values, stride, templ, templStride, h, w, out); break;
    case 6: correlateRowsAvx2<6>(values, stride, templ, templStride, h, w, out); break;
    default:
        correlateRowsAvx2<kCorrelationBlockRows>(values, stride, templ, templStride, h, w, out);
        break;
    }
}

// Four placements at a time. All kCorrelationBlockColumns lanes are computed
// (the work rows are wide enough to read), `count` stored.
LQ_TARGET("avx2")
void finishBlockRowAvx2(const double (&correlation)[kCorrelationBlockColumns], const double* s0,
                        const double* s1, int W, int w, int count, double templMean,
                        double templNorm, double invArea, float* out)
{
    float finished[kCorrelationBlockColumns];
    for (int k = 0; k < kCorrelationBlockColumns; k += 4)
        _mm_storeu_ps(finished + k,
                      normalisedCorrelationAvx2(_mm256_loadu_pd(correlation + k),
                                                boxSumsAvx2(s0 + k, s1 + k, w),
                                                boxSumsAvx2(s0 + W + k, s1 + W + k, w),
                                                templMean, templNorm, invArea));
    std::memcpy(out, finished, static_cast<size_t>(count) * sizeof(float));
}

// The plain loop compiled for AVX2.
LQ_TARGET("avx2") void addRowAboveAvx2(const double* above, double* row, int cols, int W)
{
    addRowAbove(above, row, cols, W);
}

#endif
