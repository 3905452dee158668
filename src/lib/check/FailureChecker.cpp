#include "check/FailureChecker.h"

#include "IO.h"
#include "ModelError.h"

#include <cmath>
#include <istream>
#include <limits>
#include <ostream>

namespace {

// Tags written in front of the two sections; readers ignore them.
const int kCheckerTag = 10;
const int kMultiViewTag = 9;

// Smallest stream space of one failure checker section: 27 values (tag,
// bias, weight matrix header, warp tag, count, origin, six matrix headers),
// one digit each plus separators.
const std::uint64_t kCheckerBytes = 53;

} // namespace

FailureChecker& FailureChecker::operator=(const FailureChecker& other)
{
    if (this == &other)
        return *this;
    warp = other.warp;
    bias = other.bias;
    weights = other.weights.clone();
    texture = cv::Mat(warp.mask.size(), CV_8U);
    textureVector = cv::Mat(warp.pixelCount, 1, CV_64F);
    return *this;
}

void FailureChecker::readSection(std::istream& stream)
{
    IO::readInt(stream); // section tag, not checked
    bias = IO::readDouble(stream);
    IO::readMatrix(stream, weights);
    warp.readSection(stream);
    const int count = warp.pixelCount;
    if (weights.total() != static_cast<size_t>(count) || (count > 0 && weights.type() != CV_64F))
        raiseModelError(LQ_HERE,
                        "ERROR(%s,%d) : Malformed failure checker section: %d x %d weights of "
                        "type code %d for %d face pixels (type code 6 expected)\n",
                        weights.rows, weights.cols, weights.depth(), count);
    texture = cv::Mat(warp.mask.size(), CV_8U);
    textureVector = cv::Mat(count, 1, CV_64F);
}

void FailureChecker::writeSection(std::ostream& stream) const
{
    const std::streamsize precision = stream.precision();
    stream.precision(std::numeric_limits<double>::max_digits10);
    stream << kCheckerTag << '\n' << bias << '\n';
    stream.precision(precision);
    IO::writeMatrix(stream, weights);
    warp.writeSection(stream);
}

double FailureChecker::score(const cv::Mat& image, const cv::Mat& shape)
{
    CV_Assert(image.type() == CV_8UC1);
    warp.crop(image, texture, shape);
    const int count = warp.pixelCount;
    textureVector.create(count, 1, CV_64F);
    if (count == 0) // no face pixels: the texture is as flat as can be
        return bias;

    // A warp read from a model has exactly `count` face pixels; one put
    // together in code is held to the same before anything is written.
    CV_Assert(cv::countNonZero(warp.mask) == count);
    double* value = textureVector.ptr<double>();
    for (int i = 0; i < texture.rows; ++i) {
        const unsigned char* grey = texture.ptr<unsigned char>(i);
        const unsigned char* inside = warp.mask.ptr<unsigned char>(i);
        for (int j = 0; j < texture.cols; ++j)
            if (inside[j] != 0)
                *value++ = grey[j];
    }

    const double mean = cv::sum(textureVector)[0] / textureVector.rows;
    cv::subtract(textureVector, cv::Scalar(mean), textureVector);
    const double squaredLength = textureVector.dot(textureVector);
    if (squaredLength < 1e-10)
        textureVector.setTo(cv::Scalar(0));
    else
        textureVector.convertTo(textureVector, -1, 1.0 / std::sqrt(squaredLength));
    // The weights may be stored as a row; a column header over the same data
    // matches the vector's shape without copying.
    return weights.reshape(1, count).dot(textureVector) + bias;
}

void MultiViewFailureChecker::readSection(std::istream& stream)
{
    IO::readInt(stream); // section tag, not checked
    const int views = IO::readCount(stream, kCheckerBytes);
    checkers = std::vector<FailureChecker>(static_cast<size_t>(views));
    for (FailureChecker& checker : checkers)
        checker.readSection(stream);
}

void MultiViewFailureChecker::writeSection(std::ostream& stream) const
{
    stream << kMultiViewTag << '\n' << checkers.size() << '\n';
    for (const FailureChecker& checker : checkers)
        checker.writeSection(stream);
}

double MultiViewFailureChecker::score(int view, const cv::Mat& image, const cv::Mat& shape)
{
    // A view the model has no checker for cannot confirm the fit.
    if (view < 0 || static_cast<size_t>(view) >= checkers.size())
        return -std::numeric_limits<double>::infinity();
    return checkers[static_cast<size_t>(view)].score(image, shape);
}
