// The AVX2 variant of meanShiftSums: one map per lane, the three sums of each
// a chain of additions of its own, four chains side by side instead of one
// after the other (the additions' latency is what limits a single map).
// Lanes without a map repeat the first one and are dropped.

#include "fit/MeanShiftKernels.h"
#include "simd/VectorKernel.h"

#if defined(LQ_X86_KERNELS)

namespace {

// Four vectors of four doubles transposed: lane l of out[k] is lane k of in[l].
LQ_TARGET("avx2") inline void transpose4(const __m256d in[4], __m256d out[4])
{
    const __m256d lo01 = _mm256_unpacklo_pd(in[0], in[1]); // a0 b0 a2 b2
    const __m256d hi01 = _mm256_unpackhi_pd(in[0], in[1]); // a1 b1 a3 b3
    const __m256d lo23 = _mm256_unpacklo_pd(in[2], in[3]); // c0 d0 c2 d2
    const __m256d hi23 = _mm256_unpackhi_pd(in[2], in[3]); // c1 d1 c3 d3
    out[0] = _mm256_permute2f128_pd(lo01, lo23, 0x20);
    out[1] = _mm256_permute2f128_pd(hi01, hi23, 0x20);
    out[2] = _mm256_permute2f128_pd(lo01, lo23, 0x31);
    out[3] = _mm256_permute2f128_pd(hi01, hi23, 0x31);
}

// The terms of positions q .. q+n-1 (n <= 4) of one row of the four maps.
LQ_TARGET("avx2")
inline void addTerms(const double* const rows[4], int q, int n, __m256i mask, const double* kxT,
                     __m256d ky, __m256d rr, __m256d& s, __m256d& sx, __m256d& sy)
{
    __m256d in[4], p[4];
    for (int l = 0; l < 4; ++l)
        in[l] = n == 4 ? _mm256_loadu_pd(rows[l] + q) : _mm256_maskload_pd(rows[l] + q, mask);
    transpose4(in, p);
    for (int k = 0; k < n; ++k) {
        const __m256d kx = _mm256_load_pd(kxT + 4 * (q + k));
        const __m256d term = _mm256_mul_pd(p[k], _mm256_mul_pd(ky, kx));
        s = _mm256_add_pd(s, term);
        sx = _mm256_add_pd(sx, _mm256_mul_pd(term, _mm256_set1_pd(q + k)));
        sy = _mm256_add_pd(sy, _mm256_mul_pd(term, rr));
    }
}

} // namespace

LQ_TARGET("avx2")
void meanShiftSumsAvx2(const WeightedMap* maps, int count, int w, double* S, double* Sx,
                       double* Sy)
{
    const WeightedMap* m[kMeanShiftGroup];
    for (int l = 0; l < kMeanShiftGroup; ++l)
        m[l] = &maps[l < count ? l : 0];
    // The weights with the four maps' values side by side.
    alignas(32) double kxT[4 * kMaxMeanShiftWindow], kyT[4 * kMaxMeanShiftWindow];
    for (int k = 0; k < w; ++k)
        for (int l = 0; l < 4; ++l) {
            kxT[4 * k + l] = m[l]->kx[k];
            kyT[4 * k + l] = m[l]->ky[k];
        }
    const int tail = w % 4;
    const __m256i tailMask = firstLanes(tail);
    __m256d s = _mm256_setzero_pd(), sx = s, sy = s;
    for (int r = 0; r < w; ++r) {
        const double* rows[4];
        for (int l = 0; l < 4; ++l)
            rows[l] = m[l]->map + static_cast<size_t>(r) * m[l]->step;
        const __m256d ky = _mm256_load_pd(kyT + 4 * r);
        const __m256d rr = _mm256_set1_pd(r);
        int q = 0;
        for (; q + 4 <= w; q += 4)
            addTerms(rows, q, 4, tailMask, kxT, ky, rr, s, sx, sy);
        if (tail > 0)
            addTerms(rows, q, tail, tailMask, kxT, ky, rr, s, sx, sy);
    }
    alignas(32) double t[3][kMeanShiftGroup];
    _mm256_store_pd(t[0], s);
    _mm256_store_pd(t[1], sx);
    _mm256_store_pd(t[2], sy);
    for (int l = 0; l < count; ++l) {
        S[l] = t[0][l];
        Sx[l] = t[1][l];
        Sy[l] = t[2][l];
    }
}

#endif
