#pragma once
// Patch experts: per-landmark detectors that turn an image window into a
// response map (a logistic of the normalised correlation of a template with a
// feature image: PatchCorrelation.h, FeatureImages.h), and MultiPatch, which
// combines several of them.
//
// Errors are printed in the "ERROR(src/lib/fit/Patch.cpp,LINE): ..." style and
// thrown as ModelError.

#include "ModelError.h"
#include "fit/PatchCorrelation.h"

#include <opencv2/core.hpp>

#include <iosfwd>
#include <vector>

// Work storage of response computations, shared by all the experts one
// caller runs (one per thread), so that it stays small and in cache.
struct ResponseWorkspace {
    cv::Mat feature; // CV_32F feature image
    cv::Mat scores;  // CV_32F correlation scores
    cv::Mat sums;    // CV_64F window sums of the correlation
    cv::Mat single;  // CV_64F response of one patch of several
};

class Patch {
public:
    enum FeatureType { Intensity = 0, Gradient = 1, BinaryPattern = 2 };

    Patch() = default;
    Patch(const Patch& other) = default; // shares matrix data
    Patch& operator=(const Patch& other); // deep copies

    // Section: tag, type, scale, bias, weights (type code 5).
    void readSection(std::istream& stream);
    void writeSection(std::ostream& stream) const;

    // window: CV_32F, H x W, at least the template's size. response: set to
    // (H - h + 1) x (W - w + 1) CV_64F, element = 1 / (1 + exp(score * scale + bias)).
    void computeResponse(const cv::Mat& window, cv::Mat& response);
    // The same with work storage of the caller's instead of the members below.
    void computeResponse(const cv::Mat& window, cv::Mat& response, ResponseWorkspace& work);

    // Feature images of a CV_32F image into a CV_32F matrix of the same size
    // (FeatureImages.h).
    static void gradientImage(const cv::Mat& image, cv::Mat& feature);
    static void binaryPatternImage(const cv::Mat& image, cv::Mat& feature);

    int type = Intensity;
    double scale = 0.0;
    double bias = 0.0;
    cv::Mat weights;           // h x w CV_32F template
    cv::Mat featureBuffer;     // grow-only CV_32F work image
    cv::Mat correlationBuffer; // CV_32F correlation scores
    cv::Mat sumsBuffer;        // grow-only CV_64F window sums of the correlation
    CorrelationTemplate correlationTemplate; // derived from weights when they change

private:
    void respond(const cv::Mat& window, cv::Mat& response, cv::Mat& featureStorage,
                 cv::Mat& scoreStorage, cv::Mat& sums);
};

// Multiplies every element of a CV_64F matrix by 1 / (sum of its elements).
void normalizeToUnitSum(cv::Mat& matrix);

class MultiPatch {
public:
    MultiPatch() = default;
    MultiPatch(const MultiPatch& other) = default; // shares matrix data
    // Re-derives width and height from the source's first patch and checks
    // that every patch has that size ("Incompatible patch sizes!").
    MultiPatch& operator=(const MultiPatch& other);

    // Section: tag, width, height, patch count, patch sections.
    void readSection(std::istream& stream);
    void writeSection(std::ostream& stream) const;

    // response: (H - height + 1) x (W - width + 1) CV_64F, summing to 1.
    void computeResponse(const cv::Mat& window, cv::Mat& response);
    // The same with work storage of the caller's instead of the patches' own.
    void computeResponse(const cv::Mat& window, cv::Mat& response, ResponseWorkspace& work);

    int width = 0;
    int height = 0;
    std::vector<Patch> patches;
    cv::Mat scratch;

private:
    void respond(const cv::Mat& window, cv::Mat& response, cv::Mat& singleStorage,
                 ResponseWorkspace* work);
};
