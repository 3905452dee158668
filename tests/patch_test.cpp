/*
 * Checks the arithmetic of the patch experts, from feature image through normalised correlation
 * and logistic to the normalised product of several patches, and then their reading, writing and
 * copying. Expected values come from hand calculation, from slow reference code that follows the
 * definitions, from OpenCV, or from a fresh object given the same input. Some comparisons allow a
 * small tolerance, while others demand identical bits so that the vector kernels cannot drift from
 * the plain code. Buffer reuse is tested by comparing data pointers and counting allocations. Test
 * images are computed or drawn from seeded generators, so that runs repeat.
 */
#include "fit/Patch.h"

#include "AllocationCounter.h"
#include "fit/CorrelationNormalisation.h"
#include "ErrorLines.h"
#include "fit/FeatureImages.h"
#include "IO.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

namespace {

// Fills the matrix row by row, so a table can be laid out in the source as it looks. values must
// hold at least rows * cols numbers, since the iterator is not checked.
cv::Mat floats(int rows, int cols, std::initializer_list<float> values)
{
    cv::Mat m(rows, cols, CV_32F);
    auto it = values.begin();
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            m.at<float>(r, c) = *it++;
    return m;
}

// A CV_32F image of values drawn uniformly from [low, high).
cv::Mat uniformNoise(cv::RNG& rng, int rows, int cols, float low, float high)
{
    cv::Mat m(rows, cols, CV_32F);
    // rng is taken by reference and moves on with each call, so successive images differ. Adding
    // or reordering calls in a test changes the images drawn after them.
    rng.fill(m, cv::RNG::UNIFORM, low, high);
    return m;
}

// A deterministic, non-flat test image.
cv::Mat texture(int rows, int cols, int seed)
{
    cv::Mat m(rows, cols, CV_32F);
    // The r * c term keeps neighbouring rows from being shifted copies of one another. With seed
    // 1, pixel (1, 2) is (7 + 26 + 31 + 10) % 23 = 74 % 23 = 5. The results are whole numbers from
    // 0 to 22, which a float holds exactly.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            m.at<float>(r, c) = static_cast<float>((r * 7 + c * 13 + seed * 31 + r * c * 5) % 23);
    return m;
}

// The weights are cloned, so patches made from one template do not share its data. With the
// default scale of -1 and bias of 0 the response is 1 / (1 + exp(-score)), which rises with the
// score.
Patch makePatch(int type, const cv::Mat& weights, double scale = -1.0, double bias = 0.0)
{
    Patch p;
    p.type = type;
    p.scale = scale;
    p.bias = bias;
    p.weights = weights.clone();
    return p;
}

// Normalised correlation coefficient of the template at every placement,
// straight from its definition (0 where either side has no variance).
cv::Mat referenceScores(const cv::Mat& image, const cv::Mat& templ)
{
    // One entry for each position where the template lies wholly inside the image: 17 rows and an
    // 11-row template give 7.
    cv::Mat out(image.rows - templ.rows + 1, image.cols - templ.cols + 1, CV_64F);
    const double count = templ.rows * templ.cols;
    const double templMean = cv::mean(templ)[0];
    for (int r = 0; r < out.rows; ++r)
        for (int c = 0; c < out.cols; ++c) {
            const cv::Mat region = image(cv::Rect(c, r, templ.cols, templ.rows));
            const double regionMean = cv::sum(region)[0] / count;
            // Sums of the centred products: num of template with region, tt of the template with
            // itself, ii of the region with itself. The score is num / sqrt(tt * ii), which lies
            // between -1 and 1 up to rounding.
            double num = 0, tt = 0, ii = 0;
            for (int y = 0; y < templ.rows; ++y)
                for (int x = 0; x < templ.cols; ++x) {
                    const double t = templ.at<float>(y, x) - templMean;
                    const double i = region.at<float>(y, x) - regionMean;
                    num += t * i;
                    tt += t * t;
                    ii += i * i;
                }
            // The threshold keeps a flat template or region from dividing by zero; rounding may
            // leave its sum slightly above 0.
            out.at<double>(r, c) = (tt * ii > 1e-12) ? num / std::sqrt(tt * ii) : 0.0;
        }
    return out;
}

// Goes the long way through the same steps as Patch::computeResponse, sharing just the feature
// images with it; those have their own tests against hand-computed values.
cv::Mat referenceResponse(const Patch& p, const cv::Mat& window)
{
    // For the intensity type this copy is already the feature image. For the other two it is the
    // output buffer, of the right size and type, and is overwritten.
    cv::Mat feature = window.clone();
    if (p.type == Patch::Gradient)
        Patch::gradientImage(window, feature);
    else if (p.type == Patch::BinaryPattern)
        Patch::binaryPatternImage(window, feature);
    cv::Mat scores = referenceScores(feature, p.weights);
    cv::Mat out(scores.size(), CV_64F);
    // The sign in front of the bias and the scaled score is a plus inside exp, so a negative scale
    // makes good matches score high.
    for (int r = 0; r < out.rows; ++r)
        for (int c = 0; c < out.cols; ++c)
            out.at<double>(r, c) = 1.0 / (1.0 + std::exp(scores.at<double>(r, c) * p.scale + p.bias));
    return out;
}


// The largest absolute difference of any element. A result of 0.0 means equal values, though +0
// and -0 count as equal here; tests that must tell them apart use memcmp.
double maxDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }


// Width and height come from the first template alone and the others are not compared with it,
// which lets a test build an expert whose templates disagree.
MultiPatch makeMulti(std::initializer_list<Patch> patches)
{
    MultiPatch m;
    m.patches = patches;
    if (!m.patches.empty()) {
        m.width = m.patches[0].weights.cols;
        m.height = m.patches[0].weights.rows;
    }
    return m;
}

// Passing a cv::Mat by value copies just its header, so without the clone the division would
// change the caller's pixels as well.
cv::Mat normalised(cv::Mat m)
{
    m = m.clone();
    m /= cv::sum(m)[0];
    return m;
}

} // namespace

// ---------------------------------------------------------------------------
// Feature images

struct FeatureCase {
    const char* name;
    // One of the type constants of Patch; it picks the function the loop calls.
    int type;
    cv::Mat window;
    cv::Mat expected;
};

TEST(PatchFeatures, MatchHandComputedValues)
{
    // With no differences the gradient is 0 everywhere, while the pattern has every bit set inside
    // the border, because an equal neighbour counts as not larger.
    const cv::Mat flat = cv::Mat(4, 4, CV_32F, cv::Scalar(5));
    cv::Mat dot = cv::Mat(5, 5, CV_32F, cv::Scalar(1));
    dot.at<float>(2, 2) = 9;

    // 510 is the sum of the eight weights 2 + 4 + 8 + 16 + 32 + 64 + 128 + 256. The outermost
    // pixels lack some neighbours and stay 0.
    cv::Mat flatPattern = cv::Mat::zeros(4, 4, CV_32F);
    flatPattern(cv::Rect(1, 1, 2, 2)).setTo(510);

    // Bright dot: its four direct neighbours see a central difference of 8.
    cv::Mat dotGradient = cv::Mat::zeros(5, 5, CV_32F);
    // (9 - 1) squared is 64. The dot itself gets 0, because its own value does not enter the
    // difference and its neighbours are equal.
    dotGradient.at<float>(1, 2) = dotGradient.at<float>(3, 2) = 64;
    dotGradient.at<float>(2, 1) = dotGradient.at<float>(2, 3) = 64;

    // Bright dot: every interior pixel is at least its neighbours except where
    // the dot is a neighbour; the weight of the dot's direction is missing.
    const cv::Mat dotPattern = floats(5, 5,
                                      {0, 0,   0,   0,   0,  //
                                       0, 254, 382, 446, 0,  //
                                       0, 478, 510, 494, 0,  //
                                       0, 502, 506, 508, 0,  //
                                       0, 0,   0,   0,   0});

    // Centre smaller than all eight neighbours: 0.
    const cv::Mat pit = floats(3, 3, {5, 5, 5, 5, 1, 5, 5, 5, 5});
    // Centre larger than its top-left neighbour only: 2.
    const cv::Mat topLeftOnly = floats(3, 3, {0, 5, 5, 5, 3, 5, 5, 5, 5});
    // Centre equal to all neighbours except a larger bottom-right one: 510 - 256.
    const cv::Mat equalButOne = floats(3, 3, {4, 4, 4, 4, 4, 4, 4, 4, 6});
    // In a 3 x 3 window the centre is the one pixel with eight neighbours, so everything else is
    // expected to be 0.
    auto centreOnly = [](float v) {
        cv::Mat m = cv::Mat::zeros(3, 3, CV_32F);
        m.at<float>(1, 1) = v;
        return m;
    };
    // A gradient pixel: dx = 6 - 2, dy = 9 - 1.
    const cv::Mat slope = floats(3, 3, {0, 1, 0, 2, 7, 6, 0, 9, 0});

    // The slope case gives 4 * 4 + 8 * 8 = 80, the sum of squares without a root. Windows with two
    // rows or two columns have no interior pixel, so the whole feature image must come out as 0.
    const FeatureCase cases[] = {
        {"flat gradient", Patch::Gradient, flat, cv::Mat::zeros(4, 4, CV_32F)},
        {"flat pattern", Patch::BinaryPattern, flat, flatPattern},
        {"dot gradient", Patch::Gradient, dot, dotGradient},
        {"dot pattern", Patch::BinaryPattern, dot, dotPattern},
        {"pit pattern", Patch::BinaryPattern, pit, centreOnly(0)},
        {"top-left pattern", Patch::BinaryPattern, topLeftOnly, centreOnly(2)},
        {"equal but one pattern", Patch::BinaryPattern, equalButOne, centreOnly(254)},
        {"slope gradient", Patch::Gradient, slope, centreOnly(16 + 64)},
        {"two-row gradient", Patch::Gradient, texture(2, 6, 1), cv::Mat::zeros(2, 6, CV_32F)},
        {"two-column pattern", Patch::BinaryPattern, texture(6, 2, 1), cv::Mat::zeros(6, 2, CV_32F)},
    };
    for (const FeatureCase& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat feature(c.window.size(), CV_32F, cv::Scalar(-1)); // stale contents must go
        if (c.type == Patch::Gradient)
            Patch::gradientImage(c.window, feature);
        else
            Patch::binaryPatternImage(c.window, feature);
        EXPECT_EQ(maxDifference(feature, c.expected), 0.0) << feature;
    }
}

TEST(FeatureImages, EveryKernelGivesTheBitsOfTheDefinition)
{
    // Widths about the vector lengths, values of either sign, zeros of both
    // signs, and a value that is not a number.
    cv::RNG rng(17);
    // The inner loop covers cols - 2 pixels: 10 columns give 8 of them and 18 give 16, and the
    // widths next to these give one fewer and one more, so that both full vectors and leftovers
    // occur. Widths 1 and 2 have no interior at all.
    for (const int cols : {1, 2, 3, 9, 10, 11, 17, 18, 19, 33, 41}) {
        SCOPED_TRACE(cols);
        cv::Mat image = uniformNoise(rng, 6, cols, -300, 300);
        image.at<float>(1, cols / 2) = 0.0f;
        image.at<float>(2, cols / 3) = -0.0f;
        image.at<float>(3, cols - 1) = std::numeric_limits<float>::quiet_NaN();
        cv::Mat gradient = cv::Mat::zeros(image.size(), CV_32F);
        cv::Mat pattern = cv::Mat::zeros(image.size(), CV_32F);
        // Weight of the neighbour at the same place in the 3 x 3 block; the centre is not compared
        // with itself.
        const int weights[3][3] = {{2, 4, 8}, {16, 0, 32}, {64, 128, 256}};
        for (int y = 1; y < image.rows - 1; ++y)
            for (int x = 1; x < image.cols - 1; ++x) {
                const float dx = image.at<float>(y, x + 1) - image.at<float>(y, x - 1);
                const float dy = image.at<float>(y + 1, x) - image.at<float>(y - 1, x);
                gradient.at<float>(y, x) = dx * dx + dy * dy;
                int code = 0;
                // The bit is set when the difference is not below zero, rather than when it is at
                // least zero. The two differ for NaN, where a comparison is false: here a NaN on
                // either side sets the bit, and a kernel has to do the same.
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c)
                        if ((r != 1 || c != 1) &&
                            !(image.at<float>(y, x) - image.at<float>(y + r - 1, x + c - 1) < 0.0f))
                            code += weights[r][c];
                pattern.at<float>(y, x) = static_cast<float>(code);
            }
        for (const Kernel kernel : {Kernel::Plain, Kernel::Avx2, Kernel::Fastest}) {
            // A processor without the instructions must not run that kernel, so its variant is
            // left out.
            if (!kernelAvailable(kernel))
                continue;
            SCOPED_TRACE(static_cast<int>(kernel));
            cv::Mat feature(image.size(), CV_32F, cv::Scalar(-1));
            gradientImage(image, feature, kernel);
            // Compares bytes, since NaN is not equal to itself by value and +0 equals -0. The
            // whole image is compared in one go, which relies on the rows of these freshly
            // allocated matrices following one another without gaps.
            EXPECT_EQ(std::memcmp(feature.data, gradient.data, image.total() * sizeof(float)), 0)
                << feature;
            binaryPatternImage(image, feature, kernel);
            EXPECT_EQ(std::memcmp(feature.data, pattern.data, image.total() * sizeof(float)), 0)
                << feature;
        }
    }
}

// ---------------------------------------------------------------------------
// Patch responses

struct ResponseCase {
    const char* name;
    int type;
    cv::Mat window;
    cv::Mat weights;
};

TEST(PatchResponse, MatchesNormalisedCorrelationAndLogisticForEveryFeatureType)
{
    // One bright pixel away from the centre, so that swapped rows and columns in the response
    // would show.
    cv::Mat dot = cv::Mat(7, 7, CV_32F, cv::Scalar(1));
    dot.at<float>(3, 4) = 9;
    const cv::Mat templ3 = texture(3, 3, 4);
    const cv::Mat templ4x3 = texture(4, 3, 9);
    const ResponseCase cases[] = {
        {"intensity dot", Patch::Intensity, dot, templ3},
        {"intensity texture", Patch::Intensity, texture(9, 8, 2), templ4x3},
        {"gradient dot", Patch::Gradient, dot, templ3},
        {"gradient texture", Patch::Gradient, texture(9, 8, 2), templ4x3},
        {"pattern dot", Patch::BinaryPattern, dot, templ3},
        {"pattern texture", Patch::BinaryPattern, texture(9, 8, 2), templ4x3},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Values other than 1 and 0, so that a scale or bias that is dropped or exchanged changes
        // the result.
        Patch p = makePatch(c.type, c.weights, -2.5, 0.75);
        cv::Mat response;
        p.computeResponse(c.window, response);
        // These stop the test on a wrong type or shape, since the comparison below needs matrices
        // that agree in both. A 9 x 8 window and a 4 x 3 template give 6 x 6 responses.
        ASSERT_EQ(response.type(), CV_64F);
        ASSERT_EQ(response.rows, c.window.rows - c.weights.rows + 1);
        ASSERT_EQ(response.cols, c.window.cols - c.weights.cols + 1);
        // The tolerance leaves room for correlation scores in single precision, while the
        // reference works in double.
        EXPECT_LT(maxDifference(response, referenceResponse(p, c.window)), 1e-5);
    }
}

// The direct correlation stands in for cv::matchTemplate (TM_CCOEFF_NORMED)
// and must give its values, including its special cases.
TEST(CorrelationCoefficient, GivesTheValuesOfOpenCvsMatcher)
{
    // The entries of a braced list are evaluated from left to right, so the images drawn inside
    // the table are the same on each run.
    cv::RNG rng(7);
    auto noise = [&](int rows, int cols, float low, float high) {
        return uniformNoise(rng, rows, cols, low, high);
    };
    cv::Mat flatPart = noise(17, 17, 0, 255);
    flatPart(cv::Rect(0, 0, 12, 12)).setTo(40); // some placements see no variance
    const cv::Mat wide = noise(24, 90, 0, 255); // more placements per row than one block
    struct Case {
        const char* name;
        cv::Mat image, templ;
    };
    // 130050 is 2 * 255 * 255, the largest squared gradient of an image with values from 0 to 255.
    // The region case has rows that do not follow one another in memory, so code that ignored the
    // row step would read wrong pixels. The last two cases have sides without variance, where the
    // matcher's special values count.
    const Case cases[] = {
        {"fitter window 17 x 17, template 11 x 11", noise(17, 17, 0, 255), noise(11, 11, -1, 1)},
        {"template of the window's size", noise(11, 9, 0, 255), noise(11, 9, -1, 1)},
        {"wide image", wide, noise(5, 7, -2, 2)},
        {"region of a larger image", wide(cv::Rect(3, 2, 30, 15)), noise(6, 6, 0, 1)},
        {"squared-gradient magnitudes", noise(21, 21, 0, 130050), noise(11, 11, -1, 1)},
        {"partly flat image", flatPart, noise(5, 5, -1, 1)},
        {"flat template", noise(12, 12, 0, 255), cv::Mat(4, 4, CV_32F, cv::Scalar(3))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat expected, scores, sums;
        cv::matchTemplate(c.image, c.templ, expected, cv::TM_CCOEFF_NORMED);
        // sums is working memory for the call; the test does not look at it.
        correlationCoefficient(c.image, c.templ, scores, sums);
        ASSERT_EQ(scores.type(), CV_32F);
        ASSERT_EQ(scores.size(), expected.size());
        EXPECT_LT(cv::norm(scores, expected, cv::NORM_INF), 2e-5);
    }
}

// The fitter's results must not depend on how the correlation is computed
// (vector kernels or plain code, blocks of placements): every score equals,
// bit for bit, the plain definition — integral images as cv::integral adds
// them, each cross-correlation summed over the template in row-major order,
// the shared finishing step.
TEST(CorrelationCoefficient, EqualsThePlainDefinitionBitForBit)
{
    cv::RNG rng(11);
    auto noise = [&](int rows, int cols, float low, float high) {
        return uniformNoise(rng, rows, cols, low, high);
    };
    cv::Mat partlyFlat = noise(15, 15, 0, 255);
    // 11 columns by 10 rows of one value. The 5 x 5 template used with it fits inside at several
    // placements, which therefore have no variance.
    partlyFlat(cv::Rect(0, 0, 11, 10)).setTo(17);
    const cv::Mat wide = noise(20, 41, 0, 255);
    struct Case {
        const char* name;
        cv::Mat image, templ;
    };
    // Placements that hold the template itself (or a scaled copy) score one
    // up to rounding, where the finishing step's clamping decides.
    const cv::Mat pattern = noise(9, 9, 0, 255);
    // pattern goes in once unchanged and once as 0.37 * p + 11. Correlation ignores an added
    // constant and a positive factor, so both placements score 1 up to rounding.
    cv::Mat holding = noise(15, 24, 0, 255);
    pattern.copyTo(holding(cv::Rect(1, 2, 9, 9)));
    cv::Mat(pattern * 0.37 + 11).copyTo(holding(cv::Rect(12, 5, 9, 9)));
    // "More rows and columns than one block" has 18 x 38 placements (20 - 3 + 1 by 41 - 4 + 1),
    // while the template-sized image has a single one. The tiny values test sums of squares very
    // close to zero.
    const Case cases[] = {
        {"fitter window 15 x 15, template 9 x 9", noise(15, 15, 0, 255), noise(9, 9, -1, 1)},
        {"copies of the template", holding, pattern},
        {"one placement", noise(9, 9, 0, 255), noise(9, 9, -1, 1)},
        {"one row of placements", noise(9, 30, 0, 255), noise(9, 9, -1, 1)},
        {"more rows and columns than one block", wide, noise(3, 4, -2, 2)},
        {"region of a larger image", wide(cv::Rect(5, 3, 19, 13)), noise(7, 5, 0, 1)},
        {"binary-pattern codes", cv::Mat(noise(16, 16, 0, 256) * 2), noise(9, 9, -1, 1)},
        {"partly flat image", partlyFlat, noise(5, 5, -1, 1)},
        {"tiny values", noise(12, 12, 0, 1e-20f), noise(4, 4, -1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat sum, squares;
        // Both tables have one more row and column than the image, with zeros in the first ones,
        // so the box sum below needs no special case at the edges.
        cv::integral(c.image, sum, squares, CV_64F, CV_64F);
        // Holds what depends on the template alone, its mean and norm, so that these need not be
        // worked out again for each window.
        CorrelationTemplate derived;
        derived.update(c.templ);
        const int h = c.templ.rows, w = c.templ.cols;
        const double invArea = 1. / (static_cast<double>(h) * w);

        cv::Mat expected(c.image.rows - h + 1, c.image.cols - w + 1, CV_32F);
        for (int y = 0; y < expected.rows; ++y)
            for (int x = 0; x < expected.cols; ++x) {
                // Floating-point sums depend on the order of the additions. This order, row by row
                // in double precision, is the one the kernels have to reproduce.
                double cross = 0.0;
                for (int r = 0; r < h; ++r)
                    for (int k = 0; k < w; ++k)
                        cross += static_cast<double>(c.templ.at<float>(r, k)) *
                                 static_cast<double>(c.image.at<float>(y + r, x + k));
                // Sum over the h x w box at (y, x) from its four corners: top left minus top right
                // minus bottom left plus bottom right. The order of these operations is part of
                // the bit-for-bit definition too.
                auto box = [&](const cv::Mat& m) {
                    return m.at<double>(y, x) - m.at<double>(y, x + w) - m.at<double>(y + h, x) +
                           m.at<double>(y + h, x + w);
                };
                // The same function finishes the scores in the code under test, so a difference in
                // bits points to the sums and not to the last step.
                expected.at<float>(y, x) = normalisedCorrelation(
                    cross, box(sum), box(squares), derived.mean, derived.norm, invArea);
            }

        // Every variant this processor runs.
        for (const Kernel kernel : {Kernel::Plain, Kernel::Avx2, Kernel::Fastest}) {
            if (!kernelAvailable(kernel))
                continue;
            SCOPED_TRACE(static_cast<int>(kernel));
            // Fresh matrices for each kernel, so that no variant can pass on the results of the
            // one before.
            cv::Mat scores, work;
            // This overload takes the prepared template and a chosen kernel; the test against
            // OpenCV uses the one that takes a plain matrix.
            correlationCoefficient(c.image, derived, scores, work, kernel);
            ASSERT_EQ(scores.size(), expected.size());
            int differing = 0;
            // Compared row by row, so the result does not depend on whether the rows are
            // contiguous. Each differing row counts once, however many of its scores differ.
            for (int y = 0; y < scores.rows; ++y)
                differing += std::memcmp(scores.ptr(y), expected.ptr(y),
                                         static_cast<size_t>(scores.cols) * sizeof(float)) != 0;
            EXPECT_EQ(differing, 0) << "rows that differ";
        }
    }
}

TEST(PatchResponse, KnownValuesOfTheLogistic)
{
    // Score 0 (a flat window has no variance): 1 / (1 + exp(bias)).
    Patch flat = makePatch(Patch::Intensity, texture(3, 3, 1), -1.0, 0.5);
    cv::Mat response;
    flat.computeResponse(cv::Mat(5, 5, CV_32F, cv::Scalar(7)), response);
    ASSERT_EQ(response.size(), cv::Size(3, 3));
    // With a bias of 0.5 this is 1 / (1 + 1.649), about 0.378, at all nine placements.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(response.at<double>(r, c), 1.0 / (1.0 + std::exp(0.5)), 1e-12);

    // Score 1 (window equal to the template) with scale -1, bias 0: about 0.73.
    const cv::Mat templ = texture(4, 5, 3);
    // The window is the template itself, so there is one placement and its score is 1 up to
    // rounding.
    Patch exact = makePatch(Patch::Intensity, templ, -1.0, 0.0);
    exact.computeResponse(templ, response);
    ASSERT_EQ(response.size(), cv::Size(1, 1));
    EXPECT_NEAR(response.at<double>(0, 0), 1.0 / (1.0 + std::exp(-1.0)), 1e-6);
    EXPECT_NEAR(response.at<double>(0, 0), 0.731, 1e-3);

    // The sign is a plus inside the exponential: a positive scale falls with the score.
    Patch falling = makePatch(Patch::Intensity, templ, 1.0, 0.0);
    // 1 / (1 + e) is about 0.269. A minus sign in the exponential would give 0.731 here and 0.269
    // for the patch above.
    falling.computeResponse(templ, response);
    EXPECT_NEAR(response.at<double>(0, 0), 1.0 / (1.0 + std::exp(1.0)), 1e-6);
}

TEST(PatchResponse, ReusedBuffersGiveTheResultsOfAFreshExpert)
{
    const cv::Mat templ = texture(3, 4, 5);
    for (int type : {Patch::Intensity, Patch::Gradient, Patch::BinaryPattern}) {
        SCOPED_TRACE(type);
        Patch reused = makePatch(type, templ, -3.0, 1.0);
        cv::Mat response;
        // The largest window comes first, so its buffers can hold the later ones; the pointers are
        // read after this call because there is no allocation before it.
        reused.computeResponse(texture(14, 15, 6), response);
        const uchar* featureData = reused.featureBuffer.data;
        const uchar* scoreData = reused.correlationBuffer.data;

        // cv::Size takes the width first. The last one, 4 x 3, is the size of the template and
        // leaves a single placement.
        for (const cv::Size& size : {cv::Size(9, 8), cv::Size(15, 6), cv::Size(4, 3)}) {
            // The area serves as the seed, so each window has other contents, and values left over
            // from the previous one would show in the comparison.
            const cv::Mat window = texture(size.height, size.width, size.area());
            reused.computeResponse(window, response);
            Patch fresh = makePatch(type, templ, -3.0, 1.0);
            cv::Mat expected;
            fresh.computeResponse(window, expected);
            // Exactly 0: working inside a larger buffer must not change even the rounding.
            EXPECT_EQ(maxDifference(response, expected), 0.0);
        }
        // Smaller windows work in top-left regions of the first allocation.
        EXPECT_EQ(reused.featureBuffer.data, featureData);
        EXPECT_EQ(reused.correlationBuffer.data, scoreData);
    }
}

TEST(PatchResponse, AllocatesNothingOnceSized)
{
    // Must come before the first count, since without support the number would say nothing.
    if (!allocationCountingSupported())
        GTEST_SKIP() << "allocation counting is not available in sanitizer builds";
    const cv::Mat templ = texture(7, 7, 5);
    const cv::Mat big = texture(17, 17, 6);
    const cv::Mat window = big(cv::Rect(0, 0, 15, 15)); // a smaller window after a larger one
    for (int type : {Patch::Intensity, Patch::Gradient, Patch::BinaryPattern}) {
        SCOPED_TRACE(type);
        Patch p = makePatch(type, templ);
        cv::Mat response;
        // These two calls may allocate; they size the buffers and the response. The count covers
        // the third call, which repeats the second one's size.
        p.computeResponse(big, response);
        p.computeResponse(window, response);
        EXPECT_EQ(countAllocations([&] { p.computeResponse(window, response); }), 0);
    }
    MultiPatch multi = makeMulti({makePatch(Patch::Intensity, templ), makePatch(Patch::Gradient, templ)});
    cv::Mat response;
    multi.computeResponse(big, response);
    // 15 - 7 + 1 = 9, the size of the map for the smaller window. It lies inside the 11 x 11
    // response of the call above, so the result needs no memory of its own.
    cv::Mat region = response(cv::Rect(0, 0, 9, 9));
    multi.computeResponse(window, region);
    EXPECT_EQ(countAllocations([&] { multi.computeResponse(window, region); }), 0);
}

TEST(PatchResponse, WindowAsARegionOfALargerImage)
{
    const cv::Mat big = texture(20, 20, 8);
    // Its rows are 20 floats apart although it is 9 wide, and real pixels lie all round it. The
    // clone has neither, so equal results mean that the step is respected and nothing outside the
    // region is read into the feature images.
    const cv::Mat window = big(cv::Rect(3, 2, 9, 7));
    for (int type : {Patch::Intensity, Patch::Gradient, Patch::BinaryPattern}) {
        Patch p = makePatch(type, texture(3, 3, 2));
        cv::Mat fromRegion, fromCopy;
        p.computeResponse(window, fromRegion);
        p.computeResponse(window.clone(), fromCopy);
        EXPECT_EQ(maxDifference(fromRegion, fromCopy), 0.0);
    }
}

TEST(PatchResponse, UnsupportedTypeIsReportedAtTheFirstResponse)
{
    // After a leading number come type, scale and bias, then the template as rows, columns, OpenCV
    // element type (5 is CV_32F) and values. The type here is 7, which none of the feature types
    // uses.
    std::istringstream in("3 7 -1.5 0.25 2 2 5 1 2 3 4");
    Patch p;
    p.readSection(in); // loads without complaint
    EXPECT_EQ(p.type, 7);
    cv::Mat response;
    // modelErrorOf runs the call and hands back the text of the error it raises. Reading accepted
    // the section, so the message has to come from here.
    const std::string message = modelErrorOf([&] { p.computeResponse(texture(4, 4, 1), response); });
    EXPECT_TRUE(isErrorLine(message, "src/lib/fit/Patch.cpp", "Unsupported patch type 7!", ": ")) << message;
}

// ---------------------------------------------------------------------------
// Patch reading, writing and copying

TEST(PatchSection, ReadsFieldsInOrderAndWritesTheExactInverse)
{
    // 2 3 5 means two rows of three floats, hence cv::Size(3, 2) below, which takes the width
    // first. The line break counts as ordinary white space.
    std::istringstream in("-42 2 -0.125 3.5\n2 3 5 1 2 3 4 5 6.5");
    Patch p;
    p.readSection(in);
    EXPECT_EQ(p.type, Patch::BinaryPattern);
    EXPECT_EQ(p.scale, -0.125);
    EXPECT_EQ(p.bias, 3.5);
    ASSERT_EQ(p.weights.type(), CV_32F);
    ASSERT_EQ(p.weights.size(), cv::Size(3, 2));
    EXPECT_EQ(p.weights.at<float>(1, 2), 6.5f);

    p.scale = 1.0 / 3.0; // needs all digits to survive
    p.weights.at<float>(0, 0) = 0.1f;
    std::ostringstream out;
    // Has to come before the writing: at a stream's default of six digits 1/3 would be stored as
    // 0.333333 and the exact comparisons below would fail.
    IO::prepareOutput(out);
    p.writeSection(out);
    std::istringstream back(out.str());
    Patch q;
    q.readSection(back);
    EXPECT_EQ(q.type, p.type);
    EXPECT_EQ(q.scale, p.scale);
    EXPECT_EQ(q.bias, p.bias);
    EXPECT_EQ(maxDifference(q.weights, p.weights), 0.0);
    std::string rest;
    // Just white space may remain, so extracting a further word has to fail.
    EXPECT_FALSE(back >> rest); // nothing written beyond the section
}

TEST(PatchSection, RejectsTemplatesTheCorrelationCannotUse)
{
    // Each is reported by the unit whose check fails.
    const struct {
        // The section to read, in the layout of the tests above.
        const char* text;
        // The source file that the message must name. It tells a template that was read but cannot
        // be used from a stream that ended too early.
        const char* unit;
    } sections[] = {
        {"0 0 -1 0 2 2 6 1 2 3 4", "src/lib/fit/Patch.cpp"}, // 64-bit template
        {"0 0 -1 0 0 0 5", "src/lib/fit/Patch.cpp"},         // empty template
        {"0 0 -1 0 2", "src/lib/IO.cpp"},                // truncated
    };
    for (const auto& c : sections) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        Patch p;
        const std::string message = modelErrorOf([&] { p.readSection(in); });
        EXPECT_TRUE(isMalformedLine(message, c.unit)) << message;
    }
}

TEST(PatchCopy, ConstructionSharesAndAssignmentDeepCopies)
{
    Patch source = makePatch(Patch::Gradient, texture(3, 3, 1), -2.0, 0.5);
    cv::Mat response;
    // Fills the two working buffers. Before a first response they hold no data, and the
    // comparisons of their pointers below would mean nothing.
    source.computeResponse(texture(6, 6, 2), response);

    Patch shared(source);
    EXPECT_EQ(shared.weights.data, source.weights.data);
    EXPECT_EQ(shared.featureBuffer.data, source.featureBuffer.data);

    // Declared first and assigned on the next line on purpose: "Patch deep = source;" would call
    // the copy constructor, which shares the data.
    Patch deep;
    deep = source;
    EXPECT_EQ(deep.type, source.type);
    EXPECT_EQ(deep.scale, source.scale);
    EXPECT_EQ(deep.bias, source.bias);
    EXPECT_NE(deep.weights.data, source.weights.data);
    EXPECT_NE(deep.featureBuffer.data, source.featureBuffer.data);
    EXPECT_NE(deep.correlationBuffer.data, source.correlationBuffer.data);
    // Separate memory, same contents.
    EXPECT_EQ(maxDifference(deep.weights, source.weights), 0.0);
}

// ---------------------------------------------------------------------------
// MultiPatch


TEST(MultiPatchResponse, OnePatchIsItsResponseRenormalised)
{
    const Patch p = makePatch(Patch::Gradient, texture(3, 3, 3), -2.0, 0.5);
    MultiPatch multi = makeMulti({p});
    const cv::Mat window = texture(9, 9, 4);
    cv::Mat single, combined;
    // p is const and computeResponse works in the patch's own buffers, so it is called on a
    // temporary copy. The copy shares the template, which the response just reads.
    Patch(p).computeResponse(window, single);
    multi.computeResponse(window, combined);
    ASSERT_EQ(combined.size(), cv::Size(7, 7));
    // The responses of one patch do not add up to 1 by themselves; the combined map is a
    // distribution over the placements.
    EXPECT_NEAR(cv::sum(combined)[0], 1.0, 1e-12);
    EXPECT_LT(maxDifference(combined, normalised(single)), 1e-15);
}

TEST(MultiPatchResponse, TwoIdenticalPatchesGiveTheNormalisedSquare)
{
    const Patch p = makePatch(Patch::Intensity, texture(3, 3, 3), -2.0, 0.5);
    // single below comes from an expert with one patch, so it is already normalised before it is
    // squared.
    MultiPatch one = makeMulti({p});
    MultiPatch two = makeMulti({p, p});
    const cv::Mat window = texture(9, 9, 4);
    cv::Mat single, combined;
    one.computeResponse(window, single);
    two.computeResponse(window, combined);
    EXPECT_NEAR(cv::sum(combined)[0], 1.0, 1e-12);
    // Dividing each factor by its sum changes the product by a constant, which the final
    // normalisation removes. That is why the square of the single map can be used directly.
    EXPECT_LT(maxDifference(combined, normalised(single.mul(single))), 1e-15);
    // Makes sure the second patch took part. If it were skipped, combined would equal single and
    // sharpen nothing.
    EXPECT_GT(maxDifference(combined, single), 1e-4);
}

TEST(MultiPatchResponse, MixedFeatureTypesMultiplyTheirDistributions)
{
    const Patch a = makePatch(Patch::Intensity, texture(3, 3, 3), -2.0, 0.5);
    const Patch b = makePatch(Patch::BinaryPattern, texture(3, 3, 5), -1.0, 0.0);
    MultiPatch multi = makeMulti({a, b});
    const cv::Mat window = texture(8, 10, 4);
    cv::Mat ra, rb, combined;
    Patch(a).computeResponse(window, ra);
    Patch(b).computeResponse(window, rb);
    multi.computeResponse(window, combined);
    // The reference takes the same steps in turn: normalise each map, multiply them, normalise the
    // product. Keeping to them is what allows a tolerance as small as 1e-15.
    EXPECT_LT(maxDifference(combined, normalised(normalised(ra).mul(normalised(rb)))), 1e-15);
}

TEST(MultiPatchResponse, EachPatchIsNormalisedBeforeTheProduct)
{
    // Responses near 1e-300 each: their raw product would underflow to zero.
    const Patch faint = makePatch(Patch::Intensity, texture(3, 3, 3), -2.0, 690.0);
    // exp(690) is about 1e300, so a response is about 1e-300 and the product of two about 1e-600.
    // The smallest double is near 5e-324, so without normalising first the map would be all zeros,
    // and dividing by its sum would give NaN.
    MultiPatch multi = makeMulti({faint, faint});
    const cv::Mat window = texture(9, 9, 4);
    cv::Mat single, combined;
    Patch(faint).computeResponse(window, single);
    // Confirms that the responses really are this faint; with larger ones the test would pass
    // without showing anything.
    ASSERT_LT(cv::sum(single)[0], 1e-290);
    multi.computeResponse(window, combined);
    // False if any element is NaN or infinite, which a zero sum would cause.
    EXPECT_TRUE(cv::checkRange(combined));
    EXPECT_NEAR(cv::sum(combined)[0], 1.0, 1e-12);
    EXPECT_LT(maxDifference(combined, normalised(normalised(single).mul(normalised(single)))), 1e-12);
}

TEST(MultiPatchResponse, NoPatchesGiveAUniformMap)
{
    // With no template to take a size from, width and height must be set by hand. They still
    // decide the size of the map: 6 - 2 + 1 = 5 rows and 7 - 3 + 1 = 5 columns.
    MultiPatch empty;
    empty.width = 3;
    empty.height = 2;
    cv::Mat response;
    empty.computeResponse(texture(6, 7, 1), response);
    ASSERT_EQ(response.size(), cv::Size(5, 5));
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c)
            EXPECT_DOUBLE_EQ(response.at<double>(r, c), 1.0 / 25.0);
}

TEST(MultiPatchResponse, TemplateSizedWindowGivesASingleOne)
{
    const cv::Mat templ = texture(4, 3, 2);
    // With a single placement the normalisation divides a positive number by itself, so the result
    // is 1 whatever the patches answer, with one patch or with two.
    for (size_t count : {1u, 2u}) {
        MultiPatch multi = makeMulti({makePatch(Patch::Intensity, templ)});
        if (count == 2)
            multi.patches.push_back(makePatch(Patch::Gradient, templ));
        cv::Mat response;
        multi.computeResponse(texture(4, 3, 9), response);
        ASSERT_EQ(response.size(), cv::Size(1, 1));
        EXPECT_DOUBLE_EQ(response.at<double>(0, 0), 1.0);
    }
}

TEST(MultiPatchResponse, WritesIntoARegionOfALargerBufferAndReusesScratch)
{
    const Patch p = makePatch(Patch::Intensity, texture(3, 3, 3));
    MultiPatch multi = makeMulti({p, p});
    // -1 cannot occur in a response, so elements that are not written stay recognisable.
    cv::Mat buffer(11, 11, CV_64F, cv::Scalar(-1));
    cv::Mat first = buffer(cv::Rect(0, 0, 11, 11));
    // 13 - 3 + 1 = 11, so this fills the whole buffer and gives scratch its largest size.
    multi.computeResponse(texture(13, 13, 1), first);
    const uchar* scratchData = multi.scratch.data;

    // 9 - 3 + 1 = 7. The region already has the size and type of the result, and cv::Mat keeps
    // existing memory in that case; with another size it would allocate anew and region.data would
    // leave the buffer.
    cv::Mat region = buffer(cv::Rect(0, 0, 7, 7));
    multi.computeResponse(texture(9, 9, 1), region);
    EXPECT_EQ(region.data, buffer.data); // written in place
    EXPECT_NEAR(cv::sum(region)[0], 1.0, 1e-12);
    EXPECT_EQ(multi.scratch.data, scratchData);
}

TEST(MultiPatchCopy, AssignmentDerivesAndChecksTheSizes)
{
    MultiPatch source = makeMulti({makePatch(Patch::Intensity, texture(2, 3, 1)),
                                   makePatch(Patch::Gradient, texture(2, 3, 2))});
    source.width = 99; // the stored numbers do not matter, the templates do
    source.height = 98;
    MultiPatch target;
    // Gives the target working memory of its own, so that the check below can tell that the
    // assignment leaves it alone.
    target.scratch = cv::Mat(2, 2, CV_64F);
    const uchar* scratchData = target.scratch.data;
    target = source;
    EXPECT_EQ(target.width, 3);
    EXPECT_EQ(target.height, 2);
    ASSERT_EQ(target.patches.size(), 2u);
    EXPECT_EQ(target.patches[1].type, Patch::Gradient);
    EXPECT_NE(target.patches[0].weights.data, source.patches[0].weights.data);
    EXPECT_NE(target.patches[1].weights.data, source.patches[1].weights.data);
    EXPECT_EQ(target.scratch.data, scratchData);

    // The copy constructor takes the stored sizes as they are, even the wrong 99, and shares the
    // templates; deriving and checking belong to the assignment.
    MultiPatch shared(source);
    EXPECT_EQ(shared.width, 99);
    EXPECT_EQ(shared.patches[0].weights.data, source.patches[0].weights.data);

    // Two by three against three by two: the same number of elements, so comparing areas would not
    // notice the mismatch.
    MultiPatch bad = makeMulti({makePatch(Patch::Intensity, texture(2, 3, 1)),
                                makePatch(Patch::Intensity, texture(3, 2, 1))});
    const std::string message = modelErrorOf([&] { target = bad; });
    EXPECT_TRUE(isErrorLine(message, "src/lib/fit/Patch.cpp", "Incompatible patch sizes!", ": ")) << message;
    EXPECT_EQ(target.width, 3); // a failed assignment changes nothing
    EXPECT_EQ(target.patches[1].type, Patch::Gradient);

    MultiPatch none;
    none.width = 5;
    none.height = 4;
    // Without templates there is nothing to derive a size from, so the stored numbers are taken
    // over. The two patches the target held before must be gone.
    target = none;
    EXPECT_EQ(target.width, 5);
    EXPECT_EQ(target.height, 4);
    EXPECT_TRUE(target.patches.empty());
}

TEST(MultiPatchSection, RoundTripAndSizeChecks)
{
    // After the leading number come width, height and the number of patches, then that many patch
    // sections. Each template is written as rows before columns, so 1 2 matches a width of 2 and a
    // height of 1.
    std::istringstream in("9 2 1 2\n"
                          "0 0 -1 0 1 2 5 1 2\n"
                          "0 1 -2 0.5 1 2 5 3 4\n");
    MultiPatch m;
    m.readSection(in);
    EXPECT_EQ(m.width, 2);
    EXPECT_EQ(m.height, 1);
    ASSERT_EQ(m.patches.size(), 2u);
    EXPECT_EQ(m.patches[1].type, Patch::Gradient);
    EXPECT_EQ(m.patches[1].weights.at<float>(0, 1), 4.0f);

    std::ostringstream out;
    IO::prepareOutput(out);
    m.writeSection(out);
    std::istringstream back(out.str());
    MultiPatch again;
    again.readSection(back);
    EXPECT_EQ(again.width, 2);
    EXPECT_EQ(again.height, 1);
    ASSERT_EQ(again.patches.size(), 2u);
    // The second patch is the one to look at: it was read correctly just if the first section
    // ended exactly where it should.
    EXPECT_EQ(again.patches[1].bias, 0.5);
    EXPECT_EQ(maxDifference(again.patches[1].weights, m.patches[1].weights), 0.0);

    const struct {
        // The fourth text announces five patches and holds one. A count has to be checked against
        // what the stream can still deliver, or a damaged file could ask for a huge amount of
        // memory.
        const char* text;
        const char* unit;
    } malformed[] = {
        {"0 2 2 1 0 0 -1 0 1 2 5 1 2", "src/lib/fit/Patch.cpp"}, // template 1 x 2 in a 2 x 2 expert
        {"0 0 1 0", "src/lib/fit/Patch.cpp"},                    // zero width
        {"0 2 1 -1", "src/lib/IO.cpp"},                      // negative count
        {"0 2 1 5 0 0 -1 0 1 2 5 1 2", "src/lib/IO.cpp"}, // count larger than the stream can hold
    };
    for (const auto& c : malformed) {
        SCOPED_TRACE(c.text);
        std::istringstream bad(c.text);
        // A fresh object for each text, so that a failed read cannot affect the next case.
        MultiPatch target;
        const std::string message = modelErrorOf([&] { target.readSection(bad); });
        EXPECT_TRUE(isMalformedLine(message, c.unit)) << message;
    }
}
