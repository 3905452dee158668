#include "fit/PatchCorrelation.h"

#include "fit/CorrelationNormalisation.h"
#include "fit/FillRows.h"
#include "fit/PatchCorrelationKernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

const int kBlockRows = kCorrelationBlockRows;
const int kBlockColumns = kCorrelationBlockColumns;

// The correlation of the template with the image at R x kBlockColumns
// placements whose top-left corners start at `values`, each sum taken over
// the template in row-major order from 0.0.
template <int R>
void correlateRows(const double* values, size_t stride, const float* templ, size_t templStride,
                   int h, int w, CorrelationBlock& out)
{
    double sums[R][kBlockColumns] = {};
    for (int r = 0; r < h; ++r) {
        const float* t = templ + r * templStride;
        for (int c = 0; c < w; ++c) {
            const double weight = t[c];
            for (int i = 0; i < R; ++i) {
                const double* p = values + (r + i) * stride + c;
                for (int k = 0; k < kBlockColumns; ++k)
                    sums[i][k] += weight * p[k];
            }
        }
    }
    for (int i = 0; i < R; ++i)
        std::copy_n(sums[i], kBlockColumns, out[i]);
}

// blockRows (1 to kBlockRows) rows of placements.
void correlateBlockPlain(const double* values, size_t stride, const float* templ,
                         size_t templStride, int h, int w, int blockRows, CorrelationBlock& out)
{
    switch (blockRows) {
    case 1: correlateRows<1>(values, stride, templ, templStride, h, w, out); break;
    case 2: correlateRows<2>(values, stride, templ, templStride, h, w, out); break;
    case 3: correlateRows<3>(values, stride, templ, templStride, h, w, out); break;
    case 4: correlateRows<4>(values, stride, templ, templStride, h, w, out); break;
    case 5: correlateRows<5>(values, stride, templ, templStride, h, w, out); break;
    case 6: correlateRows<6>(values, stride, templ, templStride, h, w, out); break;
    default: correlateRows<kBlockRows>(values, stride, templ, templStride, h, w, out); break;
    }
}

// Scores of one block row: each placement's window sum and sum of squares
// from the integral rows above (s0) and below (s1) it, then the normalised
// correlation. s0 and s1 point at the block's first placement; both
// integrals lie side by side, the squares W columns after the values.
void finishBlockRowPlain(const double (&correlation)[kBlockColumns], const double* s0,
                         const double* s1, int W, int w, int count, double templMean,
                         double templNorm, double invArea, float* out)
{
    for (int k = 0; k < count; ++k) {
        const double windowSum = s0[k] - s0[k + w] - s1[k] + s1[k + w];
        const double windowSquares = s0[W + k] - s0[W + k + w] - s1[W + k] + s1[W + k + w];
        out[k] = normalisedCorrelation(correlation[k], windowSum, windowSquares, templMean,
                                       templNorm, invArea);
    }
}

void addRowAbovePlain(const double* above, double* row, int cols, int W)
{
    addRowAbove(above, row, cols, W);
}

// The variants of the three loops, chosen once per correlation.
struct CorrelationLoops {
    decltype(&correlateBlockPlain) correlateBlock;
    decltype(&finishBlockRowPlain) finishBlockRow;
    decltype(&addRowAbovePlain) addRowAbove;
};

CorrelationLoops loopsOf(Kernel variant)
{
    switch (variant) {
#if defined(LQ_X86_KERNELS)
    case Kernel::Avx2: return {correlateBlockAvx2, finishBlockRowAvx2, addRowAboveAvx2};
#endif
    default: return {correlateBlockPlain, finishBlockRowPlain, addRowAbovePlain};
    }
}

// Row prefix sums of C image rows from row y into the integral rows y + 1
// on (values at 0, squares at W), and the rows in double precision into the
// rows y on at 2 W (zero columns after them, for blocks that run past).
template <int C>
LQ_ALWAYS_INLINE void prefixRows(const cv::Mat& image, int y, cv::Mat& sums, int W)
{
    const float* in[C];
    double *row[C], *values[C];
    double s[C], q[C];
    for (int k = 0; k < C; ++k) {
        in[k] = image.ptr<float>(y + k);
        row[k] = sums.ptr<double>(y + k + 1);
        values[k] = sums.ptr<double>(y + k) + 2 * W;
        row[k][0] = row[k][W] = 0.0;
        s[k] = q[k] = 0.0;
    }
    for (int x = 0; x < image.cols; ++x)
        for (int k = 0; k < C; ++k) {
            const double v = in[k][x];
            values[k][x] = v;
            s[k] += v;
            q[k] += v * v;
            row[k][x + 1] = s[k];
            row[k][W + x + 1] = q[k];
        }
    for (int k = 0; k < C; ++k)
        std::fill(values[k] + image.cols, values[k] + image.cols + kBlockColumns, 0.0);
}

} // namespace

void CorrelationTemplate::update(const cv::Mat& templ)
{
    CV_Assert(templ.type() == CV_32F && !templ.empty());
    if (source.type() == CV_32F && source.size() == templ.size()) {
        bool same = true;
        const size_t rowBytes = static_cast<size_t>(templ.cols) * sizeof(float);
        for (int r = 0; r < templ.rows && same; ++r)
            same = std::memcmp(source.ptr(r), templ.ptr(r), rowBytes) == 0;
        if (same)
            return;
    }
    templ.copyTo(source);

    // The template's mean and spread as OpenCV's matcher computes them: the
    // tracker's results hinge on the last bits of the scores (a template cut
    // or a view chosen one way or the other), so they must not merely be close.
    cv::Scalar meanScalar, sdvScalar;
    cv::meanStdDev(templ, meanScalar, sdvScalar);
    mean = meanScalar[0];
    const double spread = sdvScalar[0] * sdvScalar[0];
    flat = spread < DBL_EPSILON;
    const double invArea = 1. / (static_cast<double>(templ.rows) * templ.cols);
    norm = std::sqrt(spread);
    norm /= std::sqrt(invArea);
}

void correlationCoefficient(const cv::Mat& image, const cv::Mat& templ, cv::Mat& scores,
                            cv::Mat& sums)
{
    CorrelationTemplate derived;
    derived.update(templ);
    correlationCoefficient(image, derived, scores, sums);
}

void correlationCoefficient(const cv::Mat& image, const CorrelationTemplate& templ,
                            cv::Mat& scores, cv::Mat& sums, Kernel kernel)
{
    const CorrelationLoops loops = loopsOf(variantToRun(kernel));
    const cv::Mat& weights = templ.source;
    CV_Assert(image.type() == CV_32F && weights.type() == CV_32F && image.rows >= weights.rows &&
              image.cols >= weights.cols && !weights.empty());
    const int h = weights.rows, w = weights.cols;
    const int rows = image.rows - h + 1, cols = image.cols - w + 1;
    scores.create(rows, cols, CV_32F);
    if (templ.flat) {
        fillRows(scores, 1.0); // a flat template matches everything equally
        return;
    }
    const double templMean = templ.mean;
    const double templNorm = templ.norm;
    const double invArea = 1. / (static_cast<double>(h) * w);

    // Work rows in a grow-only buffer: the integral images of the values and
    // of their squares ((rows + 1) x (cols + 1) each, side by side), the
    // image in double precision beside them (with zero columns after it, so
    // that blocks of placements may run past the last one).
    const int H = image.rows + 1, W = image.cols + 1;
    const int needRows = H, needCols = 2 * W + image.cols + kBlockColumns;
    if (sums.type() != CV_64F || sums.rows < needRows || sums.cols < needCols)
        sums.create(std::max(needRows, sums.type() == CV_64F ? sums.rows : 0),
                    std::max(needCols, sums.type() == CV_64F ? sums.cols : 0), CV_64F);
    {
        double* top = sums.ptr<double>(0);
        std::fill(top, top + 2 * W, 0.0);
    }
    // Row prefix sums first, four rows at a time (independent chains), then
    // the rows above added in: the additions of cv::integral, in its order.
    int y = 0;
    for (; y + 4 <= image.rows; y += 4)
        prefixRows<4>(image, y, sums, W);
    // The last rows together too: one row alone waits on every addition.
    switch (image.rows - y) {
    case 3: prefixRows<3>(image, y, sums, W); break;
    case 2: prefixRows<2>(image, y, sums, W); break;
    case 1: prefixRows<1>(image, y, sums, W); break;
    default: break;
    }
    for (y = 1; y < image.rows; ++y)
        loops.addRowAbove(sums.ptr<double>(y), sums.ptr<double>(y + 1), image.cols, W);

    // Cross-correlation block by block of placements, then normalised as
    // OpenCV's matcher does, including its handling of windows without
    // variance.
    const size_t stride = sums.step1();
    const size_t templStride = weights.step1();
    CorrelationBlock block;
    for (int y0 = 0; y0 < rows; y0 += kBlockRows) {
        const int blockRows = std::min(kBlockRows, rows - y0);
        for (int x0 = 0; x0 < cols; x0 += kBlockColumns) {
            loops.correlateBlock(sums.ptr<double>(y0) + 2 * W + x0, stride, weights.ptr<float>(),
                                 templStride, h, w, blockRows, block);
            const int blockCols = std::min(kBlockColumns, cols - x0);
            for (int i = 0; i < blockRows; ++i) {
                const int y = y0 + i;
                loops.finishBlockRow(block[i], sums.ptr<double>(y) + x0,
                                     sums.ptr<double>(y + h) + x0, W, w, blockCols, templMean,
                                     templNorm, invArea, scores.ptr<float>(y) + x0);
            }
        }
    }
}
