#include "MeanShift.h"

#include "VectorClones.h"

#include <opencv2/core.hpp>

#if defined(LQ_X86_KERNELS)
#include <immintrin.h>
#endif

namespace {

void plainSums(const WeightedMap& m, int w, double& S, double& Sx, double& Sy)
{
    double s = 0.0, sx = 0.0, sy = 0.0;
    for (int r = 0; r < w; ++r) {
        const double* row = m.map + static_cast<size_t>(r) * m.step;
        for (int q = 0; q < w; ++q) {
            const double k = row[q] * (m.ky[r] * m.kx[q]);
            s += k;
            sx += k * q;
            sy += k * r;
        }
    }
    S = s;
    Sx = sx;
    Sy = sy;
}

#if defined(LQ_X86_KERNELS)

// One map per lane, the three sums of each a chain of additions of its own:
// four chains side by side instead of one after the other (the additions'
// latency is what limits a single map). Lanes without a map repeat the
// first one and are dropped.
LQ_TARGET("avx2")
void avx2Sums(const WeightedMap* maps, int count, int w, double* S, double* Sx, double* Sy)
{
    const WeightedMap* m[kMeanShiftGroup];
    for (int l = 0; l < kMeanShiftGroup; ++l)
        m[l] = &maps[l < count ? l : 0];
    __m256d s = _mm256_setzero_pd(), sx = s, sy = s;
    for (int r = 0; r < w; ++r) {
        const double* p0 = m[0]->map + static_cast<size_t>(r) * m[0]->step;
        const double* p1 = m[1]->map + static_cast<size_t>(r) * m[1]->step;
        const double* p2 = m[2]->map + static_cast<size_t>(r) * m[2]->step;
        const double* p3 = m[3]->map + static_cast<size_t>(r) * m[3]->step;
        const __m256d ky = _mm256_set_pd(m[3]->ky[r], m[2]->ky[r], m[1]->ky[r], m[0]->ky[r]);
        const __m256d rr = _mm256_set1_pd(r);
        for (int q = 0; q < w; ++q) {
            const __m256d kx = _mm256_set_pd(m[3]->kx[q], m[2]->kx[q], m[1]->kx[q], m[0]->kx[q]);
            const __m256d p = _mm256_set_pd(p3[q], p2[q], p1[q], p0[q]);
            const __m256d k = _mm256_mul_pd(p, _mm256_mul_pd(ky, kx));
            s = _mm256_add_pd(s, k);
            sx = _mm256_add_pd(sx, _mm256_mul_pd(k, _mm256_set1_pd(q)));
            sy = _mm256_add_pd(sy, _mm256_mul_pd(k, rr));
        }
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

} // namespace

bool meanShiftKernelAvailable(MeanShiftKernel kernel)
{
    switch (kernel) {
    case MeanShiftKernel::Fastest:
    case MeanShiftKernel::Plain:
        return true;
#if defined(LQ_X86_KERNELS)
    case MeanShiftKernel::Avx2:
        return __builtin_cpu_supports("avx2");
#else
    default:
        return false;
#endif
    }
    return false;
}

void meanShiftSums(const WeightedMap* maps, int count, int w, double* S, double* Sx, double* Sy,
                   MeanShiftKernel kernel)
{
    CV_Assert(count >= 1 && count <= kMeanShiftGroup && w >= 1);
    CV_Assert(meanShiftKernelAvailable(kernel));
#if defined(LQ_X86_KERNELS)
    if (kernel == MeanShiftKernel::Avx2 ||
        (kernel == MeanShiftKernel::Fastest && meanShiftKernelAvailable(MeanShiftKernel::Avx2))) {
        avx2Sums(maps, count, w, S, Sx, Sy);
        return;
    }
#endif
    for (int l = 0; l < count; ++l)
        plainSums(maps[l], w, S[l], Sx[l], Sy[l]);
}
