#include "TemplateSearch.h"

#include "CorrelationNormalisation.h"
#include "VectorClones.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(LQ_X86_KERNELS)
#include <immintrin.h>
#endif

namespace {

// Placements per block along a row (four AVX2 or two AVX-512 registers of
// 32-bit sums; the last block of a row may be half of that), and output rows
// per block of the AVX-512 kernel.
const int kBlockColumns = 32;
const int kBlockRows = 4;

// Template pixels per pass whose products, 255 * 255 at most, still sum
// within an int32 (also with the offset template of the AVX-512 kernel,
// whose products are smaller).
const int kPixelsPerPass = 33000;

enum class Packing { Pairs, Quads };

int roundUp(int value, int multiple) { return (value + multiple - 1) / multiple * multiple; }

template <typename T>
T* grow(std::vector<T>& v, size_t size)
{
    if (v.size() < size)
        v.resize(size);
    return v.data();
}

#if defined(LQ_X86_KERNELS)
// Kernels below: out[y][x] for rows x colsPadded placements, the
// correlation with the h template rows; image holds one int32 lane per
// column with the pixels its multiply-add takes, templ the template's
// pixel groups, nk per row, after kBlockRows - 1 zero rows (and as many
// below), so that blocks of output rows can walk image rows uniformly.

// Pixel pairs (I[x], I[x+1]) as two int16 per lane, template column pairs.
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

// Pixel pairs (I[x], I[x+1]) as two int16 per lane, template column pairs.
LQ_TARGET("avx2")
void correlatePairsAvx2(const std::int32_t* image, size_t imageStride, const std::int32_t* templ,
                        int nk, int h, int rows, int colsPadded, std::int32_t* out,
                        size_t outStride)
{
    templ += static_cast<size_t>(kBlockRows - 1) * nk;
    for (int y = 0; y < rows; ++y) {
        const std::int32_t* p = image + static_cast<size_t>(y) * imageStride;
        std::int32_t* o = out + static_cast<size_t>(y) * outStride;
        int x = 0;
        for (; x + kBlockColumns <= colsPadded; x += kBlockColumns)
            pairsBlockAvx2<4>(p + x, imageStride, templ, nk, h, o + x);
        if (x < colsPadded)
            pairsBlockAvx2<2>(p + x, imageStride, templ, nk, h, o + x);
    }
}

// kBlockRows output rows of V vectors of 16 placements.
template <int V>
LQ_TARGET("avx512f,avx512bw,avx512vnni")
inline void quadsBlockVnni(const std::int32_t* image, size_t imageStride, const std::int32_t* templ,
                           int nk, int h, std::int32_t* out, size_t outStride)
{
    __m512i a[kBlockRows][V];
    for (int i = 0; i < kBlockRows; ++i)
        for (int v = 0; v < V; ++v)
            a[i][v] = _mm512_setzero_si512();
    // Image row j meets template row j - i in output row i.
    for (int j = 0; j < h + kBlockRows - 1; ++j) {
        const std::int32_t* p = image + static_cast<size_t>(j) * imageStride;
        const std::int32_t* t = templ + static_cast<size_t>(j + kBlockRows - 1) * nk;
        for (int k = 0; k < nk; ++k) {
            __m512i values[V];
            for (int v = 0; v < V; ++v)
                values[v] = _mm512_loadu_si512(p + 4 * k + 16 * v);
            for (int i = 0; i < kBlockRows; ++i) {
                const __m512i w = _mm512_set1_epi32(t[k - static_cast<std::ptrdiff_t>(i) * nk]);
                for (int v = 0; v < V; ++v)
                    a[i][v] = _mm512_dpbusd_epi32(a[i][v], values[v], w);
            }
        }
    }
    for (int i = 0; i < kBlockRows; ++i)
        for (int v = 0; v < V; ++v)
            _mm512_storeu_si512(out + static_cast<size_t>(i) * outStride + 16 * v, a[i][v]);
}

// Pixel quads (I[x] .. I[x+3] as bytes per lane) and the template offset by
// -128 into signed bytes: the sums lack 128 times the window's pixel sum.
// kBlockRows output rows at a time (rows is a multiple of it; the packed
// image has rows to spare below): each image vector loaded serves all of
// them, and eight independent sums hide the multiply-accumulate's latency.
LQ_TARGET("avx512f,avx512bw,avx512vnni")
void correlateQuadsVnni(const std::int32_t* image, size_t imageStride, const std::int32_t* templ,
                        int nk, int h, int rows, int colsPadded, std::int32_t* out,
                        size_t outStride)
{
    for (int y = 0; y < rows; y += kBlockRows) {
        const std::int32_t* p = image + static_cast<size_t>(y) * imageStride;
        std::int32_t* o = out + static_cast<size_t>(y) * outStride;
        int x = 0;
        for (; x + kBlockColumns <= colsPadded; x += kBlockColumns)
            quadsBlockVnni<2>(p + x, imageStride, templ, nk, h, o + x, outStride);
        if (x < colsPadded)
            quadsBlockVnni<1>(p + x, imageStride, templ, nk, h, o + x, outStride);
    }
}
#endif

// Plain C++: per output row, every template pixel times the shifted image
// row, added into the row's sums (a loop compilers vectorise).
void correlatePortable(const cv::Mat& image, const cv::Mat& templ, int r0, int r1, int rows,
                       int cols, std::int32_t* out, size_t outStride)
{
    for (int y = 0; y < rows; ++y) {
        std::int32_t* o = out + static_cast<size_t>(y) * outStride;
        std::fill_n(o, cols, 0);
        for (int r = r0; r < r1; ++r) {
            const unsigned char* row = image.ptr<unsigned char>(y + r);
            const unsigned char* t = templ.ptr<unsigned char>(r);
            for (int c = 0; c < templ.cols; ++c) {
                const std::int32_t weight = t[c];
                const unsigned char* p = row + c;
                for (int x = 0; x < cols; ++x)
                    o[x] += weight * p[x];
            }
        }
    }
}

// One row of placements: its window sums and squares, its correlations
// (32-bit, or 64-bit when summed over passes), and whether they lack 128
// times the window sums (the offset template).
struct ScoreRow {
    const std::int64_t* sums;
    const std::int64_t* squares;
    const std::int32_t* correlation32;
    const std::int64_t* correlation64;
    bool offsetTemplate;

    std::int64_t correlation(int x) const
    {
        std::int64_t c = correlation64 ? correlation64[x] : correlation32[x];
        if (offsetTemplate)
            c += 128 * sums[x];
        return c;
    }
};

// Scores of the placements from x0 on.
void finishRow(const ScoreRow& row, int x0, int cols, double templMean, double templNorm,
               double invArea, float* out)
{
    for (int x = x0; x < cols; ++x)
        out[x] = normalisedCorrelation(static_cast<double>(row.correlation(x)),
                                       static_cast<double>(row.sums[x]),
                                       static_cast<double>(row.squares[x]), templMean, templNorm,
                                       invArea);
}

#if defined(LQ_X86_KERNELS)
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

// The same four placements at a time (the same bits), as far as whole groups
// of four go; returns where the rest begins. The sums involved stay far
// below 2^51 (255 * 255 for each of at most a few million pixels).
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
#endif

// Adds row `in` to the column sums and squares and takes row `out` (if any)
// away.
LQ_VECTOR_CLONES void moveColumnSums(const unsigned char* in, const unsigned char* out, int cols,
                                     std::int64_t* sums, std::int64_t* squares)
{
    if (out) {
        for (int x = 0; x < cols; ++x) {
            sums[x] += in[x] - out[x];
            squares[x] += in[x] * in[x] - out[x] * out[x];
        }
    } else {
        for (int x = 0; x < cols; ++x) {
            sums[x] += in[x];
            squares[x] += in[x] * in[x];
        }
    }
}

} // namespace

void TemplateSearch::windowSums(const cv::Mat& image, int h, int w, int rows, int cols)
{
    // Column sums over the window's rows, moved down a row at a time, then
    // slid along each row: exact in integers, whatever the order.
    std::int64_t* columnSums = grow(columnSums_, static_cast<size_t>(image.cols));
    std::int64_t* columnSquares = grow(columnSquares_, static_cast<size_t>(image.cols));
    std::int64_t* sums = grow(sums_, static_cast<size_t>(rows) * cols);
    std::int64_t* squares = grow(squares_, static_cast<size_t>(rows) * cols);
    std::fill_n(columnSums, image.cols, 0);
    std::fill_n(columnSquares, image.cols, 0);
    for (int r = 0; r < h; ++r)
        moveColumnSums(image.ptr<unsigned char>(r), nullptr, image.cols, columnSums, columnSquares);
    for (int y = 0; y < rows; ++y) {
        std::int64_t s = 0, q = 0;
        for (int x = 0; x < w; ++x) {
            s += columnSums[x];
            q += columnSquares[x];
        }
        std::int64_t* sOut = sums + static_cast<size_t>(y) * cols;
        std::int64_t* qOut = squares + static_cast<size_t>(y) * cols;
        sOut[0] = s;
        qOut[0] = q;
        for (int x = 1; x < cols; ++x) {
            s += columnSums[x + w - 1] - columnSums[x - 1];
            q += columnSquares[x + w - 1] - columnSquares[x - 1];
            sOut[x] = s;
            qOut[x] = q;
        }
        if (y + 1 < rows)
            moveColumnSums(image.ptr<unsigned char>(y + h), image.ptr<unsigned char>(y),
                           image.cols, columnSums, columnSquares);
    }
}

void TemplateSearch::correlate(const cv::Mat& image, const cv::Mat& templ, int rows, int cols,
                               Kernel kernel)
{
    const int h = templ.rows, w = templ.cols;
    const int colsPadded = roundUp(cols, kBlockColumns / 2);
    const int rowsPadded = roundUp(rows, kBlockRows);
    correlationStride_ = colsPadded;
    std::int32_t* out = grow(correlation_, static_cast<size_t>(rowsPadded) * colsPadded);

    Packing packing = Packing::Pairs;
    bool vector = false;
#if defined(LQ_X86_KERNELS)
    if (kernel != Kernel::Portable) {
        if (kernel == Kernel::Fastest && sumsExactlyHere()) {
            vector = true;
            packing = Packing::Quads;
        } else if (__builtin_cpu_supports("avx2")) {
            vector = true;
        }
    }
#endif
    // Template rows per pass, so that the int32 sums cannot overflow.
    const int passRows = std::max(1, std::min(h, kPixelsPerPass / w));
    if (!vector) {
        if (passRows >= h) {
            correlatePortable(image, templ, 0, h, rows, cols, out, colsPadded);
            return;
        }
        // Passes summed in 64 bits (sums64_ is what the normalisation reads).
        std::int64_t* total = grow(sums64_, static_cast<size_t>(rows) * colsPadded);
        std::fill_n(total, static_cast<size_t>(rows) * colsPadded, 0);
        for (int r0 = 0; r0 < h; r0 += passRows) {
            correlatePortable(image, templ, r0, std::min(h, r0 + passRows), rows, cols, out,
                              colsPadded);
            for (size_t k = 0; k < static_cast<size_t>(rows) * colsPadded; ++k)
                total[k] += out[k];
        }
        largeSums_ = true;
        return;
    }
#if defined(LQ_X86_KERNELS)
    // Packed image: one int32 lane per column with the pixels that the lane's
    // multiply-add takes, zero past the image, rows to spare below.
    const int step = packing == Packing::Pairs ? 2 : 4;
    const int nk = (w + step - 1) / step;
    const size_t imageStride = static_cast<size_t>(colsPadded + w + 2 * step);
    const int packedRows = rowsPadded + h - 1;
    std::int32_t* packed = grow(packedImage_, static_cast<size_t>(packedRows) * imageStride);
    unsigned char* row = grow(rowBuffer_, imageStride + 4);
    std::fill_n(row, imageStride + 4, 0);
    for (int y = 0; y < packedRows; ++y) {
        std::int32_t* p = packed + static_cast<size_t>(y) * imageStride;
        if (y >= image.rows) {
            std::fill_n(p, imageStride, 0);
            continue;
        }
        std::memcpy(row, image.ptr<unsigned char>(y), static_cast<size_t>(image.cols));
        if (packing == Packing::Pairs) {
            for (size_t x = 0; x < imageStride; ++x)
                p[x] = static_cast<std::int32_t>(row[x] | static_cast<std::uint32_t>(row[x + 1]) << 16);
        } else {
            for (size_t x = 0; x < imageStride; ++x)
                p[x] = static_cast<std::int32_t>(
                    row[x] | static_cast<std::uint32_t>(row[x + 1]) << 8 |
                    static_cast<std::uint32_t>(row[x + 2]) << 16 |
                    static_cast<std::uint32_t>(row[x + 3]) << 24);
        }
    }
    offsetTemplate_ = packing == Packing::Quads;
    // One pass per group of template rows: the template rows of the pass
    // between zero rows, the image from the pass's first row.
    auto pass = [&](int r0, int r1) {
        const int hp = r1 - r0;
        const int padded = hp + 2 * (kBlockRows - 1);
        std::int32_t* t = grow(packedTemplate_, static_cast<size_t>(padded) * nk);
        std::fill_n(t, static_cast<size_t>(padded) * nk, 0);
        for (int r = r0; r < r1; ++r) {
            const unsigned char* in = templ.ptr<unsigned char>(r);
            std::int32_t* tr = t + static_cast<size_t>(r - r0 + kBlockRows - 1) * nk;
            for (int k = 0; k < nk; ++k) {
                std::uint32_t lane = 0;
                for (int j = 0; j < step; ++j) {
                    const int c = step * k + j;
                    if (c >= w)
                        continue; // zero weight past the template
                    if (packing == Packing::Pairs)
                        lane |= static_cast<std::uint32_t>(in[c]) << (16 * j);
                    else
                        lane |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[c] - 128))
                                << (8 * j);
                }
                tr[k] = static_cast<std::int32_t>(lane);
            }
        }
        const std::int32_t* image = packed + static_cast<size_t>(r0) * imageStride;
        if (packing == Packing::Pairs)
            correlatePairsAvx2(image, imageStride, t, nk, hp, rows, colsPadded, out,
                               static_cast<size_t>(colsPadded));
        else
            correlateQuadsVnni(image, imageStride, t, nk, hp, rowsPadded, colsPadded, out,
                               static_cast<size_t>(colsPadded));
    };
    if (passRows >= h) {
        pass(0, h);
        return;
    }
    std::int64_t* total = grow(sums64_, static_cast<size_t>(rows) * colsPadded);
    std::fill_n(total, static_cast<size_t>(rows) * colsPadded, 0);
    for (int r0 = 0; r0 < h; r0 += passRows) {
        pass(r0, std::min(h, r0 + passRows));
        for (size_t k = 0; k < static_cast<size_t>(rows) * colsPadded; ++k)
            total[k] += out[k];
    }
    largeSums_ = true;
#endif
}

bool TemplateSearch::sumsExactlyHere()
{
#if defined(LQ_X86_KERNELS)
    return __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw");
#else
    return false;
#endif
}

void TemplateSearch::match(const cv::Mat& image, const cv::Mat& templ, cv::Mat& scores,
                           Kernel kernel)
{
    CV_Assert(image.type() == CV_8UC1 && templ.type() == CV_8UC1 && !templ.empty() &&
              templ.rows <= image.rows && templ.cols <= image.cols);
    const int h = templ.rows, w = templ.cols;
    const int rows = image.rows - h + 1, cols = image.cols - w + 1;
    if (scores.rows != rows || scores.cols != cols || scores.type() != CV_32F)
        scores.create(rows, cols, CV_32F);
    if (kernel == Kernel::Fastest && !sumsExactlyHere()) {
        // Without the byte multiply-accumulate, OpenCV's transform beats the
        // direct sums.
        cv::matchTemplate(image, templ, scores, cv::TM_CCOEFF_NORMED);
        return;
    }

    // The template's mean and spread, and the normalisation below, as
    // OpenCV's matcher has them: the tracker's results hinge on the last
    // bits of these scores.
    cv::Scalar templMeanScalar, templSdvScalar;
    cv::meanStdDev(templ, templMeanScalar, templSdvScalar);
    const double templMean = templMeanScalar[0];
    double templNorm = templSdvScalar[0] * templSdvScalar[0];
    if (templNorm < DBL_EPSILON) {
        // A flat template matches everything equally.
        for (int y = 0; y < rows; ++y)
            std::fill_n(scores.ptr<float>(y), cols, 1.0f);
        return;
    }
    const double invArea = 1. / (static_cast<double>(h) * w);
    templNorm = std::sqrt(templNorm);
    templNorm /= std::sqrt(invArea);

    largeSums_ = false;
    offsetTemplate_ = false;
    correlate(image, templ, rows, cols, kernel);
    windowSums(image, h, w, rows, cols);

    const std::int64_t* s = sums_.data();
    const std::int64_t* q = squares_.data();
#if defined(LQ_X86_KERNELS)
    const bool avx2 = kernel != Kernel::Portable && __builtin_cpu_supports("avx2");
#endif
    for (int y = 0; y < rows; ++y) {
        ScoreRow row;
        row.sums = s + static_cast<size_t>(y) * cols;
        row.squares = q + static_cast<size_t>(y) * cols;
        row.correlation32 = correlation_.data() + static_cast<size_t>(y) * correlationStride_;
        row.correlation64 =
            largeSums_ ? sums64_.data() + static_cast<size_t>(y) * correlationStride_ : nullptr;
        row.offsetTemplate = offsetTemplate_;
        float* out = scores.ptr<float>(y);
        int x = 0;
#if defined(LQ_X86_KERNELS)
        if (avx2)
            x = finishRowAvx2(row, cols, templMean, templNorm, invArea, out);
#endif
        finishRow(row, x, cols, templMean, templNorm, invArea, out);
    }
}
