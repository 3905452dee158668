// The AVX2 variant of sampleRotatedWindow.

#include "simd/VectorKernel.h"
#include "fit/WindowSamplingKernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(LQ_X86_KERNELS)

namespace {

// Window columns per chunk of the AVX2 kernel.
const int kChunkColumns = 64;

// Stores rows 0 .. rows - 1 of the 8 x 8 block whose columns are c[0..7].
LQ_TARGET("avx2")
inline void storeTransposed(const __m256* c, int rows, unsigned char* out, size_t outStep)
{
    const __m256 t0 = _mm256_unpacklo_ps(c[0], c[1]), t1 = _mm256_unpackhi_ps(c[0], c[1]);
    const __m256 t2 = _mm256_unpacklo_ps(c[2], c[3]), t3 = _mm256_unpackhi_ps(c[2], c[3]);
    const __m256 t4 = _mm256_unpacklo_ps(c[4], c[5]), t5 = _mm256_unpackhi_ps(c[4], c[5]);
    const __m256 t6 = _mm256_unpacklo_ps(c[6], c[7]), t7 = _mm256_unpackhi_ps(c[6], c[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    const __m256 r[8] = {_mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
                         _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
                         _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
                         _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
    for (int j = 0; j < rows; ++j)
        _mm256_storeu_ps(reinterpret_cast<float*>(out + j * outStep), r[j]);
}

} // namespace

// Eight window rows at a time, one per lane, so that each row keeps its own
// chain of additions along x. A column of them whose points all lie inside
// the image's last row and column is sampled in vectors (its pixel pairs
// loaded one by one, cheaper than gathers here), any other one point at a
// time. Up to 64 columns are kept, then written out in transposed blocks of
// 8; where the width is no multiple of 8 the last block overlaps the one
// before.
LQ_TARGET("avx2")
void sampleRotatedWindowAvx2(const SourceImage& s, const WindowMapping& t, cv::Mat& window)
{
    const __m256d a11 = _mm256_set1_pd(t.a11), a12 = _mm256_set1_pd(t.a12),
                  a13 = _mm256_set1_pd(t.a13), a21 = _mm256_set1_pd(t.a21),
                  a22 = _mm256_set1_pd(t.a22), a23 = _mm256_set1_pd(t.a23),
                  zero = _mm256_setzero_pd();
    const __m256i minusOne = _mm256_set1_epi32(-1), lastColumn = _mm256_set1_epi32(s.cols - 1),
                  lastRow = _mm256_set1_epi32(s.rows - 1),
                  step = _mm256_set1_epi32(static_cast<int>(s.step)),
                  lowByte = _mm256_set1_epi32(0xFF);
    const __m256 one = _mm256_set1_ps(1.f);
    const int width = window.cols, height = window.rows;
    const size_t outStep = window.step;
    __m256 columns[kChunkColumns], fractionX[kChunkColumns], fractionY[kChunkColumns];
    alignas(32) std::uint32_t quads[8 * kChunkColumns];
    bool vectorColumn[kChunkColumns];

    for (int r0 = 0; r0 < height; r0 += 8) {
        const int rows = std::min(8, height - r0);
        // Lanes past the last row repeat it; they are not stored.
        alignas(32) double rowIndex[8];
        for (int j = 0; j < 8; ++j)
            rowIndex[j] = std::min(r0 + j, height - 1);
        const __m256d rLow = _mm256_load_pd(rowIndex), rHigh = _mm256_load_pd(rowIndex + 4);
        __m256d x0 = _mm256_add_pd(_mm256_mul_pd(a12, rLow), a13);
        __m256d x1 = _mm256_add_pd(_mm256_mul_pd(a12, rHigh), a13);
        __m256d y0 = _mm256_add_pd(_mm256_mul_pd(a22, rLow), a23);
        __m256d y1 = _mm256_add_pd(_mm256_mul_pd(a22, rHigh), a23);
        unsigned char* out = window.ptr(r0);

        for (int c0 = 0; c0 < width;) {
            // A chunk leaves at least 8 columns for the next one.
            const int n = width - c0 <= kChunkColumns ? width - c0 : kChunkColumns - 8;
            for (int c = 0; c < n; ++c) {
                // floor(v) + 0 is the floor as a double, also +0 (not -0) for v = -0.
                const __m256d fx0 = _mm256_add_pd(_mm256_floor_pd(x0), zero),
                              fx1 = _mm256_add_pd(_mm256_floor_pd(x1), zero);
                const __m256d fy0 = _mm256_add_pd(_mm256_floor_pd(y0), zero),
                              fy1 = _mm256_add_pd(_mm256_floor_pd(y1), zero);
                // Out of the int range (and NaN) these give INT_MIN, which fails the test below.
                const __m256i ix = _mm256_set_m128i(_mm256_cvttpd_epi32(fx1), _mm256_cvttpd_epi32(fx0));
                const __m256i iy = _mm256_set_m128i(_mm256_cvttpd_epi32(fy1), _mm256_cvttpd_epi32(fy0));
                const __m256i inside = _mm256_and_si256(
                    _mm256_and_si256(_mm256_cmpgt_epi32(ix, minusOne), _mm256_cmpgt_epi32(lastColumn, ix)),
                    _mm256_and_si256(_mm256_cmpgt_epi32(iy, minusOne), _mm256_cmpgt_epi32(lastRow, iy)));
                vectorColumn[c] = _mm256_movemask_ps(_mm256_castsi256_ps(inside)) == 0xFF;
                if (vectorColumn[c]) {
                    fractionX[c] = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_sub_pd(x1, fx1)),
                                                   _mm256_cvtpd_ps(_mm256_sub_pd(x0, fx0)));
                    fractionY[c] = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_sub_pd(y1, fy1)),
                                                   _mm256_cvtpd_ps(_mm256_sub_pd(y0, fy0)));
                    const __m256i offset = _mm256_add_epi32(_mm256_mullo_epi32(iy, step), ix);
                    const __m128i o0 = _mm256_castsi256_si128(offset), o1 = _mm256_extracti128_si256(offset, 1);
                    const std::uint64_t pairs[4] = {
                        static_cast<std::uint64_t>(_mm_cvtsi128_si64(o0)),
                        static_cast<std::uint64_t>(_mm_extract_epi64(o0, 1)),
                        static_cast<std::uint64_t>(_mm_cvtsi128_si64(o1)),
                        static_cast<std::uint64_t>(_mm_extract_epi64(o1, 1))};
                    std::uint32_t* q = quads + 8 * c;
                    for (int k = 0; k < 4; ++k) {
                        for (int h = 0; h < 2; ++h) {
                            const unsigned char* p = s.data + static_cast<std::uint32_t>(pairs[k] >> (32 * h));
                            std::uint16_t top, bottom;
                            std::memcpy(&top, p, 2);
                            std::memcpy(&bottom, p + s.step, 2);
                            q[2 * k + h] = top | static_cast<std::uint32_t>(bottom) << 16;
                        }
                    }
                } else {
                    alignas(32) double xs[8], ys[8];
                    _mm256_store_pd(xs, x0);
                    _mm256_store_pd(xs + 4, x1);
                    _mm256_store_pd(ys, y0);
                    _mm256_store_pd(ys + 4, y1);
                    alignas(32) float values[8];
                    for (int j = 0; j < 8; ++j)
                        values[j] = samplePixel(s, xs[j], ys[j]);
                    columns[c] = _mm256_load_ps(values);
                }
                x0 = _mm256_add_pd(x0, a11);
                x1 = _mm256_add_pd(x1, a11);
                y0 = _mm256_add_pd(y0, a21);
                y1 = _mm256_add_pd(y1, a21);
            }

            for (int c = 0; c < n; ++c) {
                if (!vectorColumn[c])
                    continue;
                const __m256 a = fractionX[c], b = fractionY[c];
                const __m256 a1 = _mm256_sub_ps(one, a), b1 = _mm256_sub_ps(one, b);
                const __m256 w00 = _mm256_mul_ps(a1, b1), w01 = _mm256_mul_ps(a, b1),
                             w10 = _mm256_mul_ps(a1, b), w11 = _mm256_mul_ps(a, b);
                const __m256i q = _mm256_load_si256(reinterpret_cast<const __m256i*>(quads + 8 * c));
                const __m256 p00 = _mm256_cvtepi32_ps(_mm256_and_si256(q, lowByte));
                const __m256 p01 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(q, 8), lowByte));
                const __m256 p10 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(q, 16), lowByte));
                const __m256 p11 = _mm256_cvtepi32_ps(_mm256_srli_epi32(q, 24));
                columns[c] = _mm256_add_ps(
                    _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(p00, w00), _mm256_mul_ps(p01, w01)),
                                  _mm256_mul_ps(p10, w10)),
                    _mm256_mul_ps(p11, w11));
            }

            if (n >= 8) {
                for (int b0 = 0; b0 < n; b0 += 8) {
                    const int c = std::min(b0, n - 8);
                    storeTransposed(columns + c, rows, out + (c0 + c) * sizeof(float), outStep);
                }
            } else {
                // A window narrower than 8: through a block on the stack.
                for (int c = n; c < 8; ++c)
                    columns[c] = _mm256_setzero_ps();
                alignas(32) float block[8 * 8];
                storeTransposed(columns, 8, reinterpret_cast<unsigned char*>(block), 8 * sizeof(float));
                for (int j = 0; j < rows; ++j)
                    std::memcpy(out + j * outStep, block + 8 * j, n * sizeof(float));
            }
            c0 += n;
        }
    }
}

#endif
