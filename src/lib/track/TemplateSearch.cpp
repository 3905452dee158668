#include "track/TemplateSearch.h"

#include "fit/CorrelationNormalisation.h"
#include "track/TemplateSearchKernels.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

// Template pixels per pass whose products, 255 * 255 at most, still sum
// within an int32 (also with the offset template of the VNNI kernel, whose
// products are smaller).
const int kPixelsPerPass = 33000;

int roundUp(int value, int multiple) { return (value + multiple - 1) / multiple * multiple; }

template <typename T>
T* grow(std::vector<T>& v, size_t size)
{
    if (v.size() < size)
        v.resize(size);
    return v.data();
}

// Plain C++: per output row, every template pixel of rows r0 .. r1 - 1 times
// the shifted image row, added into the row's sums (a loop compilers
// vectorise).
void correlatePlain(const cv::Mat& image, const cv::Mat& templ, int r0, int r1, int rows,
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

void moveColumnSumsPlain(const unsigned char* in, const unsigned char* out, int cols,
                         std::int64_t* sums, std::int64_t* squares)
{
    moveColumnSums(in, out, cols, sums, squares);
}

// The variant of the column sums: AVX2 beside both vector correlations.
decltype(&moveColumnSumsPlain) columnSumsOf(Kernel variant)
{
    switch (variant) {
#if defined(LQ_X86_KERNELS)
    case Kernel::Avx2:
    case Kernel::Avx512Vnni: return moveColumnSumsAvx2;
#endif
    default: return moveColumnSumsPlain;
    }
}

} // namespace

void TemplateSearch::windowSums(const cv::Mat& image, int h, int w, int rows, int cols,
                                Kernel variant)
{
    const auto moveSums = columnSumsOf(variant);
    // Column sums over the window's rows, moved down a row at a time, then
    // slid along each row: exact in integers, whatever the order.
    std::int64_t* columnSums = grow(columnSums_, static_cast<size_t>(image.cols));
    std::int64_t* columnSquares = grow(columnSquares_, static_cast<size_t>(image.cols));
    std::int64_t* sums = grow(sums_, static_cast<size_t>(rows) * cols);
    std::int64_t* squares = grow(squares_, static_cast<size_t>(rows) * cols);
    std::fill_n(columnSums, image.cols, 0);
    std::fill_n(columnSquares, image.cols, 0);
    for (int r = 0; r < h; ++r)
        moveSums(image.ptr<unsigned char>(r), nullptr, image.cols, columnSums, columnSquares);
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
            moveSums(image.ptr<unsigned char>(y + h), image.ptr<unsigned char>(y),
                           image.cols, columnSums, columnSquares);
    }
}

void TemplateSearch::packImage(const cv::Mat& image, int step, size_t imageStride, int packedRows)
{
    // One int32 lane per column with the pixels that the lane's multiply-add
    // takes, zero past the image, rows to spare below.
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
        if (step == 2) {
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
}

const std::int32_t* TemplateSearch::packTemplate(const cv::Mat& templ, int r0, int r1, int step,
                                                 int nk)
{
    // The template rows between zero rows; pixel pairs as they are, quads
    // offset into signed bytes.
    const int padded = r1 - r0 + 2 * (kTemplateBlockRows - 1);
    std::int32_t* t = grow(packedTemplate_, static_cast<size_t>(padded) * nk);
    std::fill_n(t, static_cast<size_t>(padded) * nk, 0);
    for (int r = r0; r < r1; ++r) {
        const unsigned char* in = templ.ptr<unsigned char>(r);
        std::int32_t* tr = t + static_cast<size_t>(r - r0 + kTemplateBlockRows - 1) * nk;
        for (int k = 0; k < nk; ++k) {
            std::uint32_t lane = 0;
            for (int j = 0; j < step; ++j) {
                const int c = step * k + j;
                if (c >= templ.cols)
                    continue; // zero weight past the template
                if (step == 2)
                    lane |= static_cast<std::uint32_t>(in[c]) << (16 * j);
                else
                    lane |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[c] - 128))
                            << (8 * j);
            }
            tr[k] = static_cast<std::int32_t>(lane);
        }
    }
    return t;
}

void TemplateSearch::correlate(const cv::Mat& image, const cv::Mat& templ, int rows, int cols,
                               Kernel variant)
{
    const int h = templ.rows, w = templ.cols;
    const int colsPadded = roundUp(cols, kTemplateBlockColumns / 2);
    const int rowsPadded = roundUp(rows, kTemplateBlockRows);
    correlationStride_ = colsPadded;
    std::int32_t* out = grow(correlation_, static_cast<size_t>(rowsPadded) * colsPadded);

    // The vector kernels take the image packed: pixel pairs for the AVX2
    // multiply-add, quads for the VNNI one.
    const int step = variant == Kernel::Avx512Vnni ? 4 : 2;
    const int nk = (w + step - 1) / step;
    const size_t imageStride = static_cast<size_t>(colsPadded + w + 2 * step);
    if (variant != Kernel::Plain)
        packImage(image, step, imageStride, rowsPadded + h - 1);
    offsetTemplate_ = variant == Kernel::Avx512Vnni;
    // The correlation with template rows r0 .. r1 - 1 (the packed image from row r0 on).
    auto pass = [&](int r0, int r1) {
        switch (variant) {
#if defined(LQ_X86_KERNELS)
        case Kernel::Avx2:
            correlatePairsAvx2(packedImage_.data() + static_cast<size_t>(r0) * imageStride,
                               imageStride, packTemplate(templ, r0, r1, step, nk), nk, r1 - r0,
                               rows, colsPadded, out, static_cast<size_t>(colsPadded));
            break;
        case Kernel::Avx512Vnni:
            correlateQuadsVnni(packedImage_.data() + static_cast<size_t>(r0) * imageStride,
                               imageStride, packTemplate(templ, r0, r1, step, nk), nk, r1 - r0,
                               rowsPadded, colsPadded, out, static_cast<size_t>(colsPadded));
            break;
#endif
        default:
            correlatePlain(image, templ, r0, r1, rows, cols, out, static_cast<size_t>(colsPadded));
            break;
        }
    };
    // Template rows per pass, so that the int32 sums cannot overflow; the
    // passes are summed in 64 bits (sums64_ is then what the normalisation
    // reads).
    const int passRows = std::max(1, std::min(h, kPixelsPerPass / w));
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
}

bool TemplateSearch::sumsExactlyHere() { return kernelAvailable(Kernel::Avx512Vnni); }

void TemplateSearch::match(const cv::Mat& image, const cv::Mat& templ, cv::Mat& scores,
                           Kernel kernel)
{
    const Kernel variant = variantToRun(kernel, Kernel::Avx512Vnni);
    CV_Assert(image.type() == CV_8UC1 && templ.type() == CV_8UC1 && !templ.empty() &&
              templ.rows <= image.rows && templ.cols <= image.cols);
    const int h = templ.rows, w = templ.cols;
    const int rows = image.rows - h + 1, cols = image.cols - w + 1;
    if (scores.rows != rows || scores.cols != cols || scores.type() != CV_32F)
        scores.create(rows, cols, CV_32F);
    if (kernel == Kernel::Fastest && variant != Kernel::Avx512Vnni) {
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
    correlate(image, templ, rows, cols, variant);
    windowSums(image, h, w, rows, cols, variant);

    const std::int64_t* s = sums_.data();
    const std::int64_t* q = squares_.data();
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
        // Both vector variants finish with the AVX2 kernel.
        if (variant != Kernel::Plain)
            x = finishRowAvx2(row, cols, templMean, templNorm, invArea, out);
#endif
        finishRow(row, x, cols, templMean, templNorm, invArea, out);
    }
}
