// Patch-expert training on a handful of real faces: the experts must localise
// landmarks of faces they were not trained on, and training must be
// deterministic for a seed whatever the thread count.

#include "FaceData.h"
#include "LandmarkFitter.h"
#include "PatchTrainer.h"
#include "WindowSampling.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <sstream>

namespace {

const std::string faceFolder = std::string(LQ_DATA_DIR) + "/faces/helen-train";

// The first `count` faces of the folder, images loaded.
std::vector<AnnotatedFace> loadFirstFaces(size_t count)
{
    std::vector<AnnotatedFace> faces = loadFaceFolder(faceFolder, false);
    if (faces.size() > count)
        faces.resize(count);
    for (AnnotatedFace& face : faces)
        face.grey = cv::imread(face.name, cv::IMREAD_GRAYSCALE);
    return faces;
}

// Mean of the shapes aligned onto the first, centred, outer eye corners 50 pixels apart.
cv::Mat referenceShapeOf(const std::vector<AnnotatedFace>& faces)
{
    cv::Mat mean = cv::Mat::zeros(faces[0].shape.size(), CV_64F);
    for (const AnnotatedFace& face : faces) {
        cv::Mat aligned = face.shape.clone();
        transformShape(aligned, estimateSimilarity(face.shape, faces[0].shape));
        mean += aligned / static_cast<double>(faces.size());
    }
    const int n = mean.rows / 2;
    const double cx = cv::mean(mean.rowRange(0, n))[0], cy = cv::mean(mean.rowRange(n, 2 * n))[0];
    mean.rowRange(0, n) -= cx;
    mean.rowRange(n, 2 * n) -= cy;
    const double eyes = std::hypot(mean.at<double>(36) - mean.at<double>(45), mean.at<double>(n + 36) - mean.at<double>(n + 45));
    return mean * (50.0 / eyes);
}

class PatchTrainerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        faces = loadFirstFaces(36);
        if (faces.size() < 36 || faces.back().grey.empty())
            GTEST_SKIP() << "face data not found in " << faceFolder;
        training.assign(faces.begin(), faces.begin() + 30);
        heldOut.assign(faces.begin() + 30, faces.end());
        reference = referenceShapeOf(training);
        visibility.assign(1, cv::Mat::ones(68, 1, CV_32S));
        options.jitteredCopies = 1;
        options.threads = 2;
    }

    std::vector<std::vector<MultiPatch>> train(const PatchTrainingOptions& o)
    {
        std::ostringstream progress;
        return trainPatchExperts(training, std::vector<int>(training.size(), 0), 1, reference, visibility, o,
                                 progress);
    }

    std::vector<AnnotatedFace> faces, training, heldOut;
    cv::Mat reference;
    std::vector<cv::Mat> visibility;
    PatchTrainingOptions options;
};

bool sameExperts(const std::vector<std::vector<MultiPatch>>& a, const std::vector<std::vector<MultiPatch>>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t v = 0; v < a.size(); ++v)
        for (size_t i = 0; i < a[v].size(); ++i)
            for (size_t k = 0; k < a[v][i].patches.size(); ++k) {
                const Patch& p = a[v][i].patches[k];
                const Patch& q = b[v][i].patches[k];
                if (p.scale != q.scale || p.bias != q.bias || cv::norm(p.weights, q.weights, cv::NORM_INF) != 0.0)
                    return false;
            }
    return true;
}

} // namespace

TEST_F(PatchTrainerTest, ExpertsHaveTheRequestedShape)
{
    options.featureTypes = {0, 2};
    options.patchSize = 9;
    options.jawPatchSize = 11; // the jaw line (points 0-16) gets templates of its own size
    const auto experts = train(options);
    ASSERT_EQ(experts.size(), 1u);
    ASSERT_EQ(experts[0].size(), 68u);
    for (size_t i = 0; i < experts[0].size(); ++i) {
        const MultiPatch& expert = experts[0][i];
        const int side = i <= 16 ? 11 : 9;
        EXPECT_EQ(expert.width, side) << "landmark " << i;
        EXPECT_EQ(expert.height, side);
        ASSERT_EQ(expert.patches.size(), 2u);
        EXPECT_EQ(expert.patches[0].type, 0);
        EXPECT_EQ(expert.patches[1].type, 2);
        for (const Patch& patch : expert.patches) {
            EXPECT_EQ(patch.weights.type(), CV_32F);
            EXPECT_EQ(patch.weights.size(), cv::Size(side, side));
            // A response that rises with the correlation needs a negative scale.
            EXPECT_LT(patch.scale, 0.0);
        }
    }
}

TEST_F(PatchTrainerTest, ResponsesPeakNearTheAnnotationOnHeldOutFaces)
{
    auto experts = train(options);
    // Windows centred on the annotation of held-out faces: the placement on
    // the annotation must outrank most others (an uninformative expert ranks
    // it in the middle, a share of about 0.5 above it).
    const int n = 68, S = options.searchSize, centre = (S - 1) / 2;
    double above = 0.0, peakDistance = 0.0;
    cv::Mat window(options.patchSize + S - 1, options.patchSize + S - 1, CV_32F), response;
    for (const AnnotatedFace& face : heldOut) {
        const Similarity s = estimateSimilarity(reference, face.shape);
        for (int i = 0; i < n; ++i) {
            sampleRotatedWindow(face.grey, s.a, s.b, face.shape.at<double>(i), face.shape.at<double>(n + i), window);
            experts[0][i].computeResponse(window, response);
            const double atAnnotation = response.at<double>(centre, centre);
            above += cv::countNonZero(response > atAnnotation) / static_cast<double>(S * S);
            cv::Point peak;
            cv::minMaxLoc(response, nullptr, nullptr, nullptr, &peak);
            peakDistance += std::hypot(peak.x - centre, peak.y - centre);
        }
    }
    const double samples = static_cast<double>(heldOut.size() * n);
    EXPECT_LT(above / samples, 0.25);
    // An uninformative map puts its maximum about 3.8 pixels from the centre.
    EXPECT_LT(peakDistance / samples, 3.4) << "share above " << above / samples;
    // From starts up to 3 pixels away, mean-shift over the maps moves the
    // estimates closer to the annotations.
    const std::vector<int> views(heldOut.size(), 0);
    const PatchLocalisation moved = measurePatchLocalisation(experts, heldOut, views, reference, visibility,
                                                             options.searchSize, 3.0, 3, 2);
    EXPECT_EQ(moved.samples, static_cast<int>(heldOut.size()) * n);
    EXPECT_LT(moved.meanShiftError, moved.startError);
}

TEST_F(PatchTrainerTest, DeterministicForASeedWhateverTheThreadCount)
{
    training.resize(14);
    options.featureTypes = {1};
    options.patchSize = 7;
    options.searchSize = 7;
    options.addMirrored = false;
    options.threads = 1;
    const auto one = train(options);
    options.threads = 3;
    const auto three = train(options);
    EXPECT_TRUE(sameExperts(one, three));
    options.seed = 2;
    const auto other = train(options);
    EXPECT_FALSE(sameExperts(one, other));
}

TEST_F(PatchTrainerTest, HiddenLandmarksBorrowFromTheNearestView)
{
    // Two views, the second with the jaw hidden: its jaw experts are view 0's.
    std::vector<cv::Mat> twoViews = {cv::Mat::ones(68, 1, CV_32S), cv::Mat::ones(68, 1, CV_32S)};
    twoViews[1].rowRange(0, 17).setTo(0);
    training.resize(20);
    options.patchSize = 7;
    std::vector<int> views(training.size());
    for (size_t k = 0; k < views.size(); ++k)
        views[k] = static_cast<int>(k % 2);
    options.addMirrored = true;
    options.mirrorViews = {0, 1};
    std::ostringstream progress;
    const auto experts = trainPatchExperts(training, views, 2, reference, twoViews, options, progress);
    ASSERT_EQ(experts.size(), 2u);
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(cv::norm(experts[0][i].patches[0].weights, experts[1][i].patches[0].weights, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(experts[0][30].patches[0].weights, experts[1][30].patches[0].weights, cv::NORM_INF), 0.0);
}

TEST(WindowSampling, CentresAndRotatesTheWindowOnThePoint)
{
    cv::Mat image(60, 80, CV_8U);
    for (int r = 0; r < image.rows; ++r)
        for (int c = 0; c < image.cols; ++c)
            image.at<unsigned char>(r, c) = static_cast<unsigned char>(c + 2 * r);
    cv::Mat window(5, 7, CV_32F);
    sampleRotatedWindow(image, 1.0, 0.0, 30.5, 20.0, window);
    // Centre pixel (3, 2) sits on (30.5, 20): bilinear between columns 30 and 31.
    EXPECT_FLOAT_EQ(window.at<float>(2, 3), 30.5f + 40.0f);
    EXPECT_FLOAT_EQ(window.at<float>(0, 0), 27.5f + 36.0f);
    // A quarter turn: window columns run along image rows.
    sampleRotatedWindow(image, 0.0, 1.0, 30.0, 20.0, window);
    EXPECT_FLOAT_EQ(window.at<float>(2, 4), 30.0f + 2.0f * 21.0f);
    EXPECT_FLOAT_EQ(window.at<float>(3, 3), 29.0f + 2.0f * 20.0f);
    // Outside the image the border pixels are repeated.
    sampleRotatedWindow(image, 1.0, 0.0, -10.0, -10.0, window);
    EXPECT_FLOAT_EQ(window.at<float>(2, 3), 0.0f);
}
