// The AVX2 kernels of TemplateSearch: the correlation of pixel pairs by
// 16-bit multiply-adds, the normalisation four placements at a time, and
// the column sums of the windows.

#include "fit/CorrelationNormalisationAvx2.h"
#include "track/TemplateSearchKernels.h"
#include "simd/VectorKernel.h"

#if defined(LQ_X86_KERNELS)

namespace {

// V vectors of eight placements along the row: a block of 8 V placements.
template <int V>
LQ_TARGET("avx2")
inline void pairsBlockAvx2(const std::int32_t* image, size_t imageStride, const std::int32_t* templ,
                           int nk, int h, std::int32_t* out)
{
    __m256i a[V];
    for (int v = 0; v < V; ++v)
        a[v] = _mm256_setzero_si256();
    for (int r = 0; r < h; ++r) {
        const std::int32_t* p = image + static_cast<size_t>(r) * imageStride;
        const std::int32_t* t = templ + static_cast<size_t>(r) * nk;
        for (int k = 0; k < nk; ++k) {
            const __m256i w = _mm256_set1_epi32(t[k]);
            for (int v = 0; v < V; ++v)
                a[v] = _mm256_add_epi32(
                    a[v], _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                                p + 2 * k + 8 * v)),
                                            w));
        }
    }
    for (int v = 0; v < V; ++v)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * v), a[v]);
}

// Four 64-bit integers of magnitude below 2^51 as doubles (exactly, as a
// conversion of each gives): added to the bits of 1.5 * 2^52, whose last
// bit is then worth one.
LQ_TARGET("avx2")
inline __m256d integersToDoubles(__m256i v)
{
    const __m256i magic = _mm256_set1_epi64x(0x4338000000000000LL);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(v, magic)),
                         _mm256_set1_pd(6755399441055744.0));
}

} // namespace

LQ_TARGET("avx2")
void correlatePairsAvx2(const std::int32_t* image, size_t imageStride, const std::int32_t* templ,
                        int nk, int h, int rows, int colsPadded, std::int32_t* out,
                        size_t outStride)
{
    templ += static_cast<size_t>(kTemplateBlockRows - 1) * nk;
    for (int y = 0; y < rows; ++y) {
        const std::int32_t* p = image + static_cast<size_t>(y) * imageStride;
        std::int32_t* o = out + static_cast<size_t>(y) * outStride;
        int x = 0;
        for (; x + kTemplateBlockColumns <= colsPadded; x += kTemplateBlockColumns)
            pairsBlockAvx2<4>(p + x, imageStride, templ, nk, h, o + x);
        if (x < colsPadded)
            pairsBlockAvx2<2>(p + x, imageStride, templ, nk, h, o + x);
    }
}

// The sums involved stay far below 2^51 (255 * 255 for each of at most a
// few million pixels).
LQ_TARGET("avx2")
int finishRowAvx2(const ScoreRow& row, int cols, double templMean, double templNorm,
                  double invArea, float* out)
{
    int x = 0;
    for (; x + 4 <= cols; x += 4) {
        const __m256i sums = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.sums + x));
        const __m256i squares =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.squares + x));
        __m256i correlation =
            row.correlation64
                ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.correlation64 + x))
                : _mm256_cvtepi32_epi64(
                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.correlation32 + x)));
        if (row.offsetTemplate)
            correlation = _mm256_add_epi64(correlation, _mm256_slli_epi64(sums, 7));
        _mm_storeu_ps(out + x, normalisedCorrelationAvx2(
                                   integersToDoubles(correlation), integersToDoubles(sums),
                                   integersToDoubles(squares), templMean, templNorm, invArea));
    }
    return x;
}

// The plain column sums compiled for AVX2.
LQ_TARGET("avx2")
void moveColumnSumsAvx2(const unsigned char* in, const unsigned char* out, int cols,
                        std::int64_t* sums, std::int64_t* squares)
{
    moveColumnSums(in, out, cols, sums, squares);
}

#endif
