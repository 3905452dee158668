// The AVX-512 VNNI kernel of TemplateSearch: the correlation of pixel quads
// by byte multiply-accumulates.

#include "track/TemplateSearchKernels.h"
#include "simd/VectorKernel.h"

#include <cstddef>

#if defined(LQ_X86_KERNELS)

namespace {

// kTemplateBlockRows output rows of V vectors of 16 placements.
template <int V>
LQ_TARGET("avx512f,avx512bw,avx512vnni")
inline void quadsBlockVnni(const std::int32_t* image, size_t imageStride, const std::int32_t* templ,
                           int nk, int h, std::int32_t* out, size_t outStride)
{
    __m512i a[kTemplateBlockRows][V];
    for (int i = 0; i < kTemplateBlockRows; ++i)
        for (int v = 0; v < V; ++v)
            a[i][v] = _mm512_setzero_si512();
    // Image row j meets template row j - i in output row i.
    for (int j = 0; j < h + kTemplateBlockRows - 1; ++j) {
        const std::int32_t* p = image + static_cast<size_t>(j) * imageStride;
        const std::int32_t* t = templ + static_cast<size_t>(j + kTemplateBlockRows - 1) * nk;
        for (int k = 0; k < nk; ++k) {
            __m512i values[V];
            for (int v = 0; v < V; ++v)
                values[v] = _mm512_loadu_si512(p + 4 * k + 16 * v);
            for (int i = 0; i < kTemplateBlockRows; ++i) {
                const __m512i w = _mm512_set1_epi32(t[k - static_cast<std::ptrdiff_t>(i) * nk]);
                for (int v = 0; v < V; ++v)
                    a[i][v] = _mm512_dpbusd_epi32(a[i][v], values[v], w);
            }
        }
    }
    for (int i = 0; i < kTemplateBlockRows; ++i)
        for (int v = 0; v < V; ++v)
            _mm512_storeu_si512(out + static_cast<size_t>(i) * outStride + 16 * v, a[i][v]);
}

} // namespace

// kTemplateBlockRows output rows at a time: each image vector loaded serves
// all of them, and eight independent sums hide the multiply-accumulate's
// latency.
LQ_TARGET("avx512f,avx512bw,avx512vnni")
void correlateQuadsVnni(const std::int32_t* image, size_t imageStride, const std::int32_t* templ,
                        int nk, int h, int rows, int colsPadded, std::int32_t* out,
                        size_t outStride)
{
    for (int y = 0; y < rows; y += kTemplateBlockRows) {
        const std::int32_t* p = image + static_cast<size_t>(y) * imageStride;
        std::int32_t* o = out + static_cast<size_t>(y) * outStride;
        int x = 0;
        for (; x + kTemplateBlockColumns <= colsPadded; x += kTemplateBlockColumns)
            quadsBlockVnni<2>(p + x, imageStride, templ, nk, h, o + x, outStride);
        if (x < colsPadded)
            quadsBlockVnni<1>(p + x, imageStride, templ, nk, h, o + x, outStride);
    }
}

#endif
