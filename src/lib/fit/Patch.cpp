#include "fit/Patch.h"

#include "fit/FeatureImages.h"
#include "fit/FillRows.h"
#include "IO.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <limits>
#include <ostream>

namespace {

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

void writeScalar(std::ostream& stream, double value)
{
    const std::streamsize precision = stream.precision(std::numeric_limits<double>::max_digits10);
    stream << value;
    stream.precision(precision);
}

} // namespace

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
        IO::reportMalformed(LQ_HERE);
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
            raiseModelError(LQ_HERE, "ERROR(%s,%d): Unsupported patch type %d!\n", type);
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
    ::gradientImage(image, feature);
}

void Patch::binaryPatternImage(const cv::Mat& image, cv::Mat& feature)
{
    ::binaryPatternImage(image, feature);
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
            raiseModelError(LQ_HERE, "ERROR(%s,%d): Incompatible patch sizes!\n");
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
        IO::reportMalformed(LQ_HERE);
    const int count = IO::readCount(stream, kMinPatchSectionBytes);
    patches.resize(static_cast<size_t>(count));
    for (Patch& patch : patches) {
        patch.readSection(stream);
        if (patch.weights.cols != width || patch.weights.rows != height)
            IO::reportMalformed(LQ_HERE);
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
