#include "Patch.h"

#include "CorrelationNormalisation.h"
#include "IO.h"
#include "VectorClones.h"

#include <opencv2/imgproc.hpp>


#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>

namespace {

// Source path printed in this unit's error lines: relative, whatever the build directory.
const char* const kUnitPath = "src/lib/Patch.cpp";

// Tag written in front of the sections this unit writes; readers ignore it.
const int kSectionTag = 0;

// Smallest number of bytes one patch section can take in a stream: eight
// tokens (tag, type, scale, bias, rows, cols, type code, one element), each
// of at least one character and preceded by a separator.
const std::uint64_t kMinPatchSectionBytes = 16;

// Makes `view` a rows x cols region of `storage` (top-left), growing the
// storage when it is too small in some dimension or of another type. Growth
// takes the larger extent in each dimension, so alternating shapes never
// cause repeated reallocation.
void topLeftView(cv::Mat& storage, int rows, int cols, int type, cv::Mat& view)
{
    if (storage.type() != type || storage.rows < rows || storage.cols < cols) {
        const int newRows = storage.type() == type ? std::max(storage.rows, rows) : rows;
        const int newCols = storage.type() == type ? std::max(storage.cols, cols) : cols;
        storage.create(newRows, newCols, type);
    }
    if (storage.rows == rows && storage.cols == cols)
        view = storage;
    else
        view = storage(cv::Rect(0, 0, cols, rows));
}

// Sets every element of a single-channel float or double matrix, row by
// row: setTo on a region of a larger matrix allocates.
void fillRows(cv::Mat& m, double value)
{
    for (int r = 0; r < m.rows; ++r) {
        if (m.depth() == CV_64F)
            std::fill_n(m.ptr<double>(r), m.cols, value);
        else
            std::fill_n(m.ptr<float>(r), m.cols, static_cast<float>(value));
    }
}

// Placements per block of the direct correlation: the block's sums stay in
// registers while the template is walked once.
const int kBlockRows = 7;
const int kBlockColumns = 8;

#if defined(__GNUC__)
// Four doubles, as one AVX register or two SSE2 registers.
typedef double Lanes __attribute__((vector_size(32)));

template <int R>
LQ_ALWAYS_INLINE void correlateRows(const double* values, size_t stride, const float* templ,
                                    size_t templStride, int h, int w,
                                    double (&out)[kBlockRows][kBlockColumns])
{
    static_assert(kBlockColumns == 8, "two lanes of four placements per row");
    Lanes left[R], right[R];
    for (int i = 0; i < R; ++i)
        left[i] = right[i] = Lanes{0.0, 0.0, 0.0, 0.0};
    for (int r = 0; r < h; ++r) {
        const float* t = templ + r * templStride;
        for (int c = 0; c < w; ++c) {
            const double weight = t[c];
            const Lanes weights = {weight, weight, weight, weight};
            for (int i = 0; i < R; ++i) {
                const double* p = values + (r + i) * stride + c;
                Lanes a, b;
                std::memcpy(&a, p, sizeof a);
                std::memcpy(&b, p + 4, sizeof b);
                left[i] += weights * a;
                right[i] += weights * b;
            }
        }
    }
    for (int i = 0; i < R; ++i) {
        std::memcpy(out[i], &left[i], sizeof left[i]);
        std::memcpy(out[i] + 4, &right[i], sizeof right[i]);
    }
}
#else
template <int R>
void correlateRows(const double* values, size_t stride, const float* templ, size_t templStride,
                   int h, int w, double (&out)[kBlockRows][kBlockColumns])
{
    for (int i = 0; i < R; ++i)
        for (int k = 0; k < kBlockColumns; ++k) {
            double sum = 0.0;
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c)
                    sum += templ[r * templStride + c] * values[(r + i) * stride + c + k];
            out[i][k] = sum;
        }
}
#endif

// Correlation of the template with the image at blockRows x kBlockColumns
// placements whose top-left corners start at `values`.
LQ_VECTOR_CLONES void correlateBlock(const double* values, size_t stride, const float* templ,
                                     size_t templStride, int h, int w, int blockRows,
                                     double (&out)[kBlockRows][kBlockColumns])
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

#if defined(LQ_X86_KERNELS)
// The same, four placements at a time (the same bits). All kBlockColumns
// lanes are computed (the work rows are wide enough to read), `count` stored.
// Four window sums from the integral rows above (s0) and below (s1), w apart.
LQ_TARGET("avx2")
inline __m256d boxSumsAvx2(const double* s0, const double* s1, int w)
{
    return _mm256_add_pd(
        _mm256_sub_pd(_mm256_sub_pd(_mm256_loadu_pd(s0), _mm256_loadu_pd(s0 + w)),
                      _mm256_loadu_pd(s1)),
        _mm256_loadu_pd(s1 + w));
}

LQ_TARGET("avx2")
void finishBlockRowAvx2(const double (&correlation)[kBlockColumns], const double* s0,
                        const double* s1, int W, int w, int count, double templMean,
                        double templNorm, double invArea, float* out)
{
    float finished[kBlockColumns];
    for (int k = 0; k < kBlockColumns; k += 4)
        _mm_storeu_ps(finished + k,
                      normalisedCorrelationAvx2(_mm256_loadu_pd(correlation + k),
                                                boxSumsAvx2(s0 + k, s1 + k, w),
                                                boxSumsAvx2(s0 + W + k, s1 + W + k, w),
                                                templMean, templNorm, invArea));
    std::memcpy(out, finished, static_cast<size_t>(count) * sizeof(float));
}
#endif

void finishBlockRow(const double (&correlation)[kBlockColumns], const double* s0,
                    const double* s1, int W, int w, int count, double templMean,
                    double templNorm, double invArea, float* out, bool avx2)
{
#if defined(LQ_X86_KERNELS)
    if (avx2) {
        finishBlockRowAvx2(correlation, s0, s1, W, w, count, templMean, templNorm, invArea, out);
        return;
    }
#else
    (void)avx2; // only the plain variant exists here
#endif
    finishBlockRowPlain(correlation, s0, s1, W, w, count, templMean, templNorm, invArea, out);
}

// One inner row of the squared-gradient image (the first and last column
// stay as they are).
LQ_VECTOR_CLONES void gradientRow(const float* above, const float* row, const float* below,
                                  int cols, float* out)
{
    for (int x = 1; x < cols - 1; ++x) {
        const float dx = row[x + 1] - row[x - 1];
        const float dy = below[x] - above[x];
        out[x] = dx * dx + dy * dy;
    }
}

// One inner row of the binary-pattern image. Neighbours in the order
// top-left, top, top-right, left, right, bottom-left, bottom, bottom-right,
// with weights 2 to 256; a neighbour counts unless the centre is below it
// (so a NaN difference counts). Written without branches, so that it
// vectorises.
LQ_VECTOR_CLONES void binaryPatternRow(const float* above, const float* row, const float* below,
                                       int cols, float* out)
{
    for (int x = 1; x < cols - 1; ++x) {
        const float c = row[x];
        int code = 0;
        code += (c - above[x - 1] < 0.0f) ? 0 : 2;
        code += (c - above[x] < 0.0f) ? 0 : 4;
        code += (c - above[x + 1] < 0.0f) ? 0 : 8;
        code += (c - row[x - 1] < 0.0f) ? 0 : 16;
        code += (c - row[x + 1] < 0.0f) ? 0 : 32;
        code += (c - below[x - 1] < 0.0f) ? 0 : 64;
        code += (c - below[x] < 0.0f) ? 0 : 128;
        code += (c - below[x + 1] < 0.0f) ? 0 : 256;
        out[x] = static_cast<float>(code);
    }
}

// Integral rows: the row above added into the row's prefix sums of the
// values (from column 1) and of their squares (from column W + 1).
LQ_VECTOR_CLONES void addRowAbove(const double* above, double* row, int cols, int W)
{
    for (int x = 1; x <= cols; ++x)
        row[x] = above[x] + row[x];
    for (int x = W + 1; x <= W + cols; ++x)
        row[x] = above[x] + row[x];
}

void writeScalar(std::ostream& stream, double value)
{
    const std::streamsize precision = stream.precision(std::numeric_limits<double>::max_digits10);
    stream << value;
    stream.precision(precision);
}

} // namespace

// ---------------------------------------------------------------------------
// Correlation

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
    CV_Assert(kernelAvailable(kernel));
    const bool avx2 = runsAvx2(kernel);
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
        addRowAbove(sums.ptr<double>(y), sums.ptr<double>(y + 1), image.cols, W);

    // Cross-correlation block by block of placements, each sum taken over
    // the template in row-major order; then normalised as OpenCV's matcher
    // does, including its handling of windows without variance.
    const size_t stride = sums.step1();
    const size_t templStride = weights.step1();
    double block[kBlockRows][kBlockColumns];
    for (int y0 = 0; y0 < rows; y0 += kBlockRows) {
        const int blockRows = std::min(kBlockRows, rows - y0);
        for (int x0 = 0; x0 < cols; x0 += kBlockColumns) {
            correlateBlock(sums.ptr<double>(y0) + 2 * W + x0, stride, weights.ptr<float>(),
                           templStride, h, w, blockRows, block);
            const int blockCols = std::min(kBlockColumns, cols - x0);
            for (int i = 0; i < blockRows; ++i) {
                const int y = y0 + i;
                finishBlockRow(block[i], sums.ptr<double>(y) + x0, sums.ptr<double>(y + h) + x0,
                               W, w, blockCols, templMean, templNorm, invArea,
                               scores.ptr<float>(y) + x0, avx2);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Patch

Patch& Patch::operator=(const Patch& other)
{
    if (this == &other)
        return *this;
    type = other.type;
    scale = other.scale;
    bias = other.bias;
    weights = other.weights.clone();
    featureBuffer = other.featureBuffer.clone();
    correlationBuffer = other.correlationBuffer.clone();
    sumsBuffer = other.sumsBuffer.clone();
    correlationTemplate = CorrelationTemplate(); // derived again on first use
    return *this;
}

void Patch::readSection(std::istream& stream)
{
    IO::readInt(stream); // section tag, not checked
    type = IO::readInt(stream);
    scale = IO::readDouble(stream);
    bias = IO::readDouble(stream);
    IO::readMatrix(stream, weights);
    // Template matching needs a non-empty template of the feature images' type.
    if (weights.type() != CV_32F || weights.empty())
        IO::reportMalformed(__LINE__);
}

void Patch::writeSection(std::ostream& stream) const
{
    stream << kSectionTag << '\n' << type << '\n';
    writeScalar(stream, scale);
    stream << '\n';
    writeScalar(stream, bias);
    stream << '\n';
    IO::writeMatrix(stream, weights);
}

void Patch::computeResponse(const cv::Mat& window, cv::Mat& response)
{
    respond(window, response, featureBuffer, correlationBuffer, sumsBuffer);
}

void Patch::computeResponse(const cv::Mat& window, cv::Mat& response, ResponseWorkspace& work)
{
    respond(window, response, work.feature, work.scores, work.sums);
}

void Patch::respond(const cv::Mat& window, cv::Mat& response, cv::Mat& featureStorage,
                    cv::Mat& scoreStorage, cv::Mat& sums)
{
    const int rows = window.rows - weights.rows + 1;
    const int cols = window.cols - weights.cols + 1;
    response.create(rows, cols, CV_64F);
    cv::Mat scores;
    topLeftView(scoreStorage, rows, cols, CV_32F, scores);

    cv::Mat feature;
    if (type == Intensity) {
        feature = window;
    } else {
        topLeftView(featureStorage, window.rows, window.cols, CV_32F, feature);
        if (type == Gradient)
            gradientImage(window, feature);
        else if (type == BinaryPattern)
            binaryPatternImage(window, feature);
        else
            raiseModelError(
                formatText("ERROR(%s,%d): Unsupported patch type %d!\n", kUnitPath, __LINE__, type));
    }

    correlationTemplate.update(weights);
    correlationCoefficient(feature, correlationTemplate, scores, sums);

    for (int r = 0; r < rows; ++r) {
        const float* score = scores.ptr<float>(r);
        double* out = response.ptr<double>(r);
        for (int c = 0; c < cols; ++c)
            out[c] = 1.0 / (1.0 + std::exp(static_cast<double>(score[c]) * scale + bias));
    }
}

void Patch::gradientImage(const cv::Mat& image, cv::Mat& feature)
{
    feature.create(image.rows, image.cols, CV_32F);
    fillRows(feature, 0.0);
    for (int y = 1; y < image.rows - 1; ++y)
        gradientRow(image.ptr<float>(y - 1), image.ptr<float>(y), image.ptr<float>(y + 1),
                    image.cols, feature.ptr<float>(y));
}

void Patch::binaryPatternImage(const cv::Mat& image, cv::Mat& feature)
{
    feature.create(image.rows, image.cols, CV_32F);
    fillRows(feature, 0.0);
    for (int y = 1; y < image.rows - 1; ++y)
        binaryPatternRow(image.ptr<float>(y - 1), image.ptr<float>(y), image.ptr<float>(y + 1),
                         image.cols, feature.ptr<float>(y));
}

// ---------------------------------------------------------------------------
// MultiPatch

void normalizeToUnitSum(cv::Mat& matrix)
{
    double sum = 0.0;
    for (int r = 0; r < matrix.rows; ++r) {
        const double* row = matrix.ptr<double>(r);
        for (int c = 0; c < matrix.cols; ++c)
            sum += row[c];
    }
    const double factor = 1.0 / sum;
    for (int r = 0; r < matrix.rows; ++r) {
        double* row = matrix.ptr<double>(r);
        for (int c = 0; c < matrix.cols; ++c)
            row[c] *= factor;
    }
}

MultiPatch& MultiPatch::operator=(const MultiPatch& other)
{
    if (this == &other)
        return *this;
    if (other.patches.empty()) {
        // Nothing to derive the size from: take the source's stored size.
        width = other.width;
        height = other.height;
        patches.clear();
        return *this;
    }
    const int cols = other.patches[0].weights.cols;
    const int rows = other.patches[0].weights.rows;
    // Checked before anything changes, so a failed assignment leaves the target intact.
    for (size_t i = 1; i < other.patches.size(); ++i)
        if (other.patches[i].weights.cols != cols || other.patches[i].weights.rows != rows)
            raiseModelError(formatText("ERROR(%s,%d): Incompatible patch sizes!\n", kUnitPath,
                                       __LINE__));
    width = cols;
    height = rows;
    // Element-wise assignment, so every patch is deep-copied (resizing the
    // vector alone would copy-construct, sharing the templates).
    patches.resize(other.patches.size());
    for (size_t i = 0; i < patches.size(); ++i)
        patches[i] = other.patches[i];
    return *this;
}

void MultiPatch::readSection(std::istream& stream)
{
    IO::readInt(stream); // section tag, not checked
    width = IO::readInt(stream);
    height = IO::readInt(stream);
    // The fitter sizes its windows from these; a template has at least one pixel.
    if (width < 1 || height < 1)
        IO::reportMalformed(__LINE__);
    const int count = IO::readCount(stream, kMinPatchSectionBytes);
    patches.resize(static_cast<size_t>(count));
    for (Patch& patch : patches) {
        patch.readSection(stream);
        if (patch.weights.cols != width || patch.weights.rows != height)
            IO::reportMalformed(__LINE__);
    }
}

void MultiPatch::writeSection(std::ostream& stream) const
{
    stream << kSectionTag << '\n'
           << width << ' ' << height << '\n'
           << patches.size() << '\n';
    for (const Patch& patch : patches)
        patch.writeSection(stream);
}

void MultiPatch::computeResponse(const cv::Mat& window, cv::Mat& response)
{
    respond(window, response, scratch, nullptr);
}

void MultiPatch::computeResponse(const cv::Mat& window, cv::Mat& response, ResponseWorkspace& work)
{
    respond(window, response, work.single, &work);
}

void MultiPatch::respond(const cv::Mat& window, cv::Mat& response, cv::Mat& singleStorage,
                         ResponseWorkspace* work)
{
    const int rows = window.rows - height + 1;
    const int cols = window.cols - width + 1;
    response.create(rows, cols, CV_64F);
    auto patchResponse = [&](Patch& patch, cv::Mat& out) {
        if (work)
            patch.computeResponse(window, out, *work);
        else
            patch.computeResponse(window, out);
    };
    if (patches.size() == 1) {
        patchResponse(patches[0], response);
    } else {
        cv::Mat single;
        topLeftView(singleStorage, rows, cols, CV_64F, single);
        fillRows(response, 1.0);
        for (Patch& patch : patches) {
            patchResponse(patch, single);
            normalizeToUnitSum(single);
            for (int r = 0; r < rows; ++r) {
                double* out = response.ptr<double>(r);
                const double* factor = single.ptr<double>(r);
                for (int c = 0; c < cols; ++c)
                    out[c] = out[c] * factor[c];
            }
        }
    }
    normalizeToUnitSum(response);
}
