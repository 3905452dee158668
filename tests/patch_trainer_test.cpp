// Patch-expert training on a handful of real faces: the experts must localise
// landmarks of faces they were not trained on, and training must be
// deterministic for a seed whatever the thread count.

#include "FaceData.h"
#include "fit/LandmarkFitter.h"
#include "fit/PatchTrainer.h"
#include "fit/WindowSampling.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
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

namespace {

// The OpenCV routine whose values the sampling reproduces, on the same arguments.
void sampleThroughOpenCV(const cv::Mat& image, double a, double b, double x, double y, cv::Mat& window)
{
    float values[6] = {static_cast<float>(a), static_cast<float>(-b), static_cast<float>(x),
                       static_cast<float>(b), static_cast<float>(a), static_cast<float>(y)};
    CvMat matrix = cvMat(2, 3, CV_32F, values);
    CvMat source = cvMat(image);
    CvMat target = cvMat(window);
    cvGetQuadrangleSubPix(&source, &target, &matrix);
}

// cvFloor on x86-64: out of the int range the truncation gives INT_MIN,
// less one where that rounded up, wrapping around.
unsigned cvFloorOf(double v)
{
    const int t = v > -2147483649.0 && v < 2147483648.0 ? static_cast<int>(v) : INT_MIN;
    return static_cast<unsigned>(t) - (static_cast<double>(t) > v ? 1u : 0u);
}

// OpenCV samples a row without bounds checks when its end points pass a test
// that wraps around for images narrower or lower than 3 pixels, and then
// reads outside them; such cases have no reference to compare with.
bool openCVReadsOutside(int cols, int rows, double a, double b, double x, double y, int width, int height)
{
    if (cols >= 3 && rows >= 3)
        return false;
    const double m[6] = {static_cast<float>(a), static_cast<float>(-b), static_cast<float>(x),
                         static_cast<float>(b), static_cast<float>(a), static_cast<float>(y)};
    const double x0 = m[2] - (m[0] * ((width - 1) * 0.5) + m[1] * ((height - 1) * 0.5));
    const double y0 = m[5] - (m[3] * ((width - 1) * 0.5) + m[4] * ((height - 1) * 0.5));
    const auto unchecked = [](double v, int size) {
        return cvFloorOf(v) - 1u < static_cast<unsigned>(size - 3);
    };
    for (int r = 0; r < height; ++r) {
        const double xs = m[1] * r + x0, ys = m[4] * r + y0;
        const double xe = m[0] * (width - 1) + m[1] * r + x0, ye = m[3] * (width - 1) + m[4] * r + y0;
        if (unchecked(xs, cols) && unchecked(ys, rows) && unchecked(xe, cols) && unchecked(ye, rows))
            return true;
    }
    return false;
}

struct WindowCase {
    std::string name;
    int imageCols, imageRows;
    double a, b, x, y;
    int width, height;
    bool imageRegion = false;  // the image a region of a wider, taller buffer
    bool windowRegion = false; // the window a region of a wider, taller buffer
};

// Samples the case with OpenCV and with both kernels; the first mismatch, or "".
std::string mismatch(const WindowCase& c, unsigned seed)
{
    cv::Mat buffer(c.imageRows + 3, c.imageCols + 5, CV_8U);
    cv::RNG rng(seed);
    rng.fill(buffer, cv::RNG::UNIFORM, 0, 256);
    // A whole image in storage of exactly its size, so that address
    // sanitizer builds catch reads past its end.
    std::vector<unsigned char> storage(static_cast<size_t>(c.imageCols) * c.imageRows);
    cv::Mat image(c.imageRows, c.imageCols, CV_8U, storage.data());
    buffer(cv::Rect(0, 0, c.imageCols, c.imageRows)).copyTo(image);
    if (c.imageRegion)
        image = buffer(cv::Rect(2, 1, c.imageCols, c.imageRows));
    cv::Mat reference(c.height, c.width, CV_32F);
    sampleThroughOpenCV(image, c.a, c.b, c.x, c.y, reference);
    for (const Kernel kernel : {Kernel::Fastest, Kernel::Plain}) {
        cv::Mat windowBuffer(c.height + 2, c.width + 3, CV_32F, cv::Scalar(-7.0f));
        cv::Mat window = c.windowRegion ? windowBuffer(cv::Rect(1, 1, c.width, c.height))
                                        : cv::Mat(c.height, c.width, CV_32F);
        sampleRotatedWindow(image, c.a, c.b, c.x, c.y, window, kernel);
        const char* name = kernel == Kernel::Plain ? "plain" : "fastest";
        for (int r = 0; r < c.height; ++r)
            if (std::memcmp(window.ptr(r), reference.ptr(r), sizeof(float) * c.width) != 0)
                for (int k = 0; k < c.width; ++k)
                    if (std::memcmp(window.ptr<float>(r) + k, reference.ptr<float>(r) + k, sizeof(float)) != 0) {
                        std::ostringstream s;
                        s.precision(9);
                        s << name << " kernel, window pixel (" << k << ", " << r << "): "
                          << window.at<float>(r, k) << " instead of " << reference.at<float>(r, k);
                        return s.str();
                    }
        if (c.windowRegion) {
            // Nothing written around the region.
            cv::Mat outside = windowBuffer.clone();
            outside(cv::Rect(1, 1, c.width, c.height)).setTo(-7.0f);
            if (cv::countNonZero(outside != -7.0f) != 0)
                return std::string(name) + " kernel wrote outside the window";
        }
    }
    return "";
}

} // namespace

TEST(WindowSampling, MatchesOpenCVBitForBitInNamedCases)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<WindowCase> cases = {
        {"upright, inside", 80, 60, 1.0, 0.0, 40.3, 30.7, 15, 15},
        {"rotated and scaled, inside", 80, 60, 0.93, 0.41, 37.21, 28.9, 15, 15},
        {"quarter turn", 80, 60, 0.0, 1.0, 40.5, 30.25, 17, 17},
        {"half turn, enlarged", 80, 60, -1.7, 0.0, 40.0, 30.0, 15, 13},
        {"mirrored scale", 80, 60, -0.8, -0.6, 41.1, 29.3, 19, 19},
        {"integer point, even size", 80, 60, 1.0, 0.0, 30.0, 20.0, 16, 10},
        {"points on pixel centres of the last row and column", 20, 10, 1.0, 0.0, 17.0, 8.0, 5, 3},
        // The last point on the last column, in the last but one row: a
        // sampler that took it for inside would read past the image's end.
        {"points up to the last column", 20, 10, 1.0, 0.0, 17.0, 8.25, 5, 1},
        {"negative zero point", 80, 60, 0.5, 0.0, -0.0, -0.0, 1, 1},
        {"partly outside, left and top", 80, 60, 0.9, -0.3, 3.2, 2.7, 15, 15},
        {"partly outside, right and bottom", 80, 60, 1.1, 0.2, 76.6, 57.9, 15, 15},
        {"wholly outside", 80, 60, 1.0, 0.1, -50.0, 90.0, 15, 15},
        {"far outside the int range", 80, 60, 1.0, 0.0, 1e10, -7e9, 9, 9},
        {"NaN point", 80, 60, 1.0, 0.0, nan, 20.0, 9, 9},
        {"wider than a chunk", 200, 120, 0.99, 0.05, 100.4, 60.6, 130, 9},
        {"narrower than a vector", 80, 60, 0.8, 0.6, 40.2, 30.1, 5, 11},
        {"one pixel", 80, 60, 1.0, 0.0, 40.6, 30.2, 1, 1},
        {"one row", 80, 60, 0.7, 0.7, 40.6, 30.2, 23, 1},
        {"one column", 80, 60, 0.7, -0.7, 40.6, 30.2, 1, 23},
        {"image region", 80, 60, 0.9, 0.2, 70.5, 50.5, 21, 21, true},
        {"window region", 80, 60, 0.9, 0.2, 40.5, 30.5, 21, 21, false, true},
        {"3 x 3 image", 3, 3, 0.6, 0.3, 1.0, 1.0, 7, 7},
        {"1 x 1 image", 1, 1, 0.2, 0.0, 0.3, 0.4, 3, 3},
        {"2 x 1 image", 2, 1, 0.5, 0.0, 0.25, 0.5, 3, 3},
        {"1 x 2 image", 1, 2, 0.0, 0.5, 0.5, 0.25, 3, 3},
        {"2 x 2 image, border rows", 2, 2, 1.0, 0.0, 0.0, 0.9, 4, 1},
    };
    for (const WindowCase& c : cases) {
        ASSERT_FALSE(openCVReadsOutside(c.imageCols, c.imageRows, c.a, c.b, c.x, c.y, c.width, c.height))
            << c.name;
        EXPECT_EQ(mismatch(c, 7), "") << c.name;
    }
}

TEST(WindowSampling, MatchesOpenCVBitForBitInRandomCases)
{
    if (!kernelAvailable(Kernel::Avx2))
        std::cout << "no AVX2 here: the fastest kernel is the plain one\n";
    std::mt19937 random(20240611);
    const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
    const auto integer = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    int compared = 0;
    for (int i = 0; i < 15000; ++i) {
        WindowCase c;
        const int kind = integer(0, 9);
        c.imageCols = kind == 0 ? integer(1, 4) : kind == 9 ? integer(100, 300) : integer(3, 70);
        c.imageRows = kind == 1 ? integer(1, 4) : kind == 9 ? integer(60, 200) : integer(3, 70);
        c.width = kind == 9 ? integer(1, 90) : integer(1, 24);
        c.height = integer(1, 24);
        // Rotations with scales from shrinking to strongly enlarging, some
        // on quarter units, some upright; points inside, around and outside.
        const double angle = uniform(-M_PI, M_PI);
        const int mode = integer(0, 4);
        const double scale = mode == 0 ? uniform(0.0, 3.0) : mode == 1 ? uniform(-20.0, 20.0) : uniform(0.5, 1.5);
        c.a = scale * std::cos(angle);
        c.b = scale * std::sin(angle);
        if (mode == 2) {
            c.a = 1.0;
            c.b = 0.0;
        } else if (mode == 3) {
            c.a = std::round(c.a * 4) / 4;
            c.b = std::round(c.b * 4) / 4;
        }
        c.x = uniform(-30.0, c.imageCols + 30.0);
        c.y = uniform(-30.0, c.imageRows + 30.0);
        if (mode == 4) {
            c.x = std::round(c.x * 8) / 8;
            c.y = std::round(c.y * 8) / 8;
        }
        c.imageRegion = integer(0, 1) == 1;
        c.windowRegion = integer(0, 1) == 1;
        if (openCVReadsOutside(c.imageCols, c.imageRows, c.a, c.b, c.x, c.y, c.width, c.height))
            continue;
        ++compared;
        const std::string fault = mismatch(c, static_cast<unsigned>(i));
        ASSERT_EQ(fault, "") << "case " << i << ": image " << c.imageCols << " x " << c.imageRows << ", window "
                             << c.width << " x " << c.height << ", a " << c.a << " b " << c.b << " at ("
                             << c.x << ", " << c.y << ")";
    }
    EXPECT_GT(compared, 12000);
}
