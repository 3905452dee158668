/*
 * Builds a LandmarkFitter by hand, writes it as section text and reads that text back, so
 * makeSyntheticFitter returns one that has been through writeSection and readSection. blobTemplate
 * makes the Gaussian used as patch weights, and renderDots draws blobs of the same form into an
 * image. Shapes are stacked columns: n X values, then n Y values and, in the mean, n Z values.
 */
#include "SyntheticFitter.h"

#include "IO.h"
#include "SyntheticModels.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace {

const double kPi = 3.14159265358979323846;

} // namespace

cv::Mat blobTemplate(int size, double sigma)
{
    cv::Mat t(size, size, CV_32F);
    // Pixel centres are whole numbers: size 7 gives c = 3 and a peak of exactly 1 at (3, 3); size
    // 4 gives 1.5, so no pixel reaches 1.
    const double c = (size - 1) / 2.0;
    for (int r = 0; r < size; ++r)
        for (int q = 0; q < size; ++q)
            t.at<float>(r, q) = static_cast<float>(
                std::exp(-((q - c) * (q - c) + (r - c) * (r - c)) / (2.0 * sigma * sigma)));
    return t;
}

std::string syntheticFitterSection(const SyntheticFitterOptions& options)
{
    const int n = options.points;
    if (n < 4 || options.views < 1 || options.patchSize < 1)
        throw std::invalid_argument("syntheticFitterSection: bad options");
    LandmarkFitter fitter;
    fitter.shapeModel = makeSyntheticShapeModel(n, options.variances, options.seed);
    // A reference, so the loop overwrites the generated mean in place and leaves the rest of the
    // shape model alone.
    cv::Mat& mean = fitter.shapeModel.mean;
    for (int i = 0; i < n; ++i) {
        const double angle = 2.0 * kPi * i / n + options.firstAngle;
        mean.at<double>(i) = 30.0 * std::cos(angle);
        mean.at<double>(n + i) = 40.0 * std::sin(angle);
        mean.at<double>(2 * n + i) = 10.0 + 6.0 * std::cos(2.0 * angle);
    }
    // rowRange only views the mean's data; clone() gives the reference shape its own 2n values.
    fitter.referenceShape = mean.rowRange(0, 2 * n).clone();

    Patch patch;
    patch.type = Patch::Intensity;
    patch.scale = options.patchScale;
    patch.bias = options.patchBias;
    patch.weights = blobTemplate(options.patchSize, options.dotSigma);
    MultiPatch expert;
    expert.width = expert.height = options.patchSize;
    expert.patches.push_back(patch);

    for (int v = 0; v < options.views; ++v) {
        fitter.viewCentres.push_back((cv::Mat_<double>(3, 1) << 0.0, v * options.viewStep, 0.0));
        fitter.visibility.push_back(cv::Mat::ones(n, 1, CV_32S));
        fitter.patchExperts.emplace_back(static_cast<size_t>(n), expert);
    }
    std::ostringstream out;
    IO::prepareOutput(out);
    fitter.writeSection(out);
    return out.str();
}

LandmarkFitter makeSyntheticFitter(const SyntheticFitterOptions& options)
{
    std::istringstream in(syntheticFitterSection(options));
    LandmarkFitter fitter;
    fitter.readSection(in);
    return fitter;
}

cv::Mat renderDots(cv::Size size, const cv::Mat& shape2D, double sigma)
{
    const int n = shape2D.rows / 2;
    cv::Mat image(size, CV_8U);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            double value = 40.0;
            for (int i = 0; i < n; ++i) {
                const double dx = x - shape2D.at<double>(i), dy = y - shape2D.at<double>(n + i);
                // Blobs add up: a lone landmark peaks at 40 + 200 = 240, two on one pixel reach
                // 440, which saturate_cast limits to 255.
                value += 200.0 * std::exp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma));
            }
            image.at<unsigned char>(y, x) = cv::saturate_cast<unsigned char>(value);
        }
    return image;
}
