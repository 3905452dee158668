// TemplateSearch: the normalised correlation coefficient of 8-bit templates,
// against sums taken here exactly, against cv::matchTemplate, and its vector
// kernels against the plain one (each test covers the kernels this
// processor has).

#include "track/TemplateSearch.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

cv::Mat noise(int rows, int cols, std::uint64_t seed, double blur)
{
    cv::Mat m(rows, cols, CV_8U);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    if (blur > 0)
        cv::GaussianBlur(m, m, cv::Size(5, 5), blur);
    return m;
}

// Score of one placement from exact integer sums: the coefficient with only
// the correlation rounded to float, as the matcher stores it, so the two
// agree up to the rounding of the final divisions.
double exactScore(const cv::Mat& image, const cv::Mat& templ, int y, int x, double& bound)
{
    std::int64_t st = 0, stt = 0, si = 0, sii = 0, sti = 0;
    for (int r = 0; r < templ.rows; ++r)
        for (int c = 0; c < templ.cols; ++c) {
            const std::int64_t t = templ.at<uchar>(r, c), v = image.at<uchar>(y + r, x + c);
            st += t;
            stt += t * t;
            si += v;
            sii += v * v;
            sti += t * v;
        }
    const double area = static_cast<double>(templ.rows) * templ.cols;
    const double num = static_cast<double>(sti) - static_cast<double>(si) * st / area;
    const double den = std::sqrt((static_cast<double>(sii) - static_cast<double>(si) * si / area) *
                                 (static_cast<double>(stt) - static_cast<double>(st) * st / area));
    // Half a float unit of the correlation, relative to the denominator.
    const float rounded = static_cast<float>(sti);
    bound = (std::fabs(static_cast<double>(rounded) - static_cast<double>(sti)) + 1.0) / den + 1e-6;
    return num / den;
}

struct Case {
    const char* name;
    int imageRows, imageCols, templRows, templCols;
    double blur;
};

// Odd and even widths (packing of 2 and 4 pixels per lane), placements that
// are not a whole block, a template as large as the image, and one large
// enough to be summed in several passes.
const Case kCases[] = {
    {"face_on_reduced_frame", 144, 192, 70, 60, 1.5},
    {"odd_sizes", 51, 77, 13, 9, 1.0},
    {"one_column_of_placements", 40, 33, 20, 33, 0.0},
    {"template_is_image", 17, 23, 17, 23, 1.0},
    {"single_pixel_rows", 9, 70, 1, 5, 0.0},
    {"several_passes", 200, 230, 190, 180, 2.0},
};

class TemplateSearchCases : public ::testing::TestWithParam<Case> {};

const Kernel kVectorKernels[] = {Kernel::Avx512Vnni, Kernel::Avx2};

} // namespace

TEST_P(TemplateSearchCases, ScoresAreExactSumsNormalisedAsOpenCVDoes)
{
    const Case& c = GetParam();
    const cv::Mat image = noise(c.imageRows, c.imageCols, 11, c.blur);
    const cv::Mat templ = image(cv::Rect(c.imageCols - c.templCols, 0, c.templCols, c.templRows))
                              .clone() +
                          cv::Scalar(3); // not a placement of its own, saturating
    TemplateSearch search;
    cv::Mat fastest, portable, opencv;
    search.match(image, templ, fastest);
    search.match(image, templ, portable, Kernel::Plain);
    ASSERT_EQ(fastest.size(), cv::Size(c.imageCols - c.templCols + 1, c.imageRows - c.templRows + 1));
    ASSERT_EQ(fastest.type(), CV_32F);
    // The vector kernels sum the same integers.
    if (TemplateSearch::sumsExactlyHere()) {
        EXPECT_EQ(cv::norm(fastest, portable, cv::NORM_INF), 0.0);
    }
    for (const Kernel kernel : kVectorKernels) {
        if (!kernelAvailable(kernel))
            continue;
        cv::Mat scores;
        search.match(image, templ, scores, kernel);
        EXPECT_EQ(cv::norm(scores, portable, cv::NORM_INF), 0.0) << static_cast<int>(kernel);
    }

    cv::matchTemplate(image, templ, opencv, cv::TM_CCOEFF_NORMED);
    // OpenCV's transform rounds its correlation, ours is exact.
    EXPECT_LE(cv::norm(fastest, opencv, cv::NORM_INF), 2e-4);

    const int step = std::max(1, fastest.rows * fastest.cols / 400);
    int checked = 0;
    for (int k = 0; k < portable.rows * portable.cols; k += step, ++checked) {
        const int y = k / portable.cols, x = k % portable.cols;
        double bound = 0.0;
        const double expected = exactScore(image, templ, y, x, bound);
        ASSERT_NEAR(portable.at<float>(y, x), expected, bound) << "placement " << x << ", " << y;
    }
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TemplateSearchCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

TEST(TemplateSearch, FlatTemplateAndFlatWindows)
{
    // A flat template scores 1 everywhere; a flat window has no spread and
    // scores 0 (OpenCV's rule), also next to textured ones.
    cv::Mat image = noise(30, 40, 5, 1.0);
    image(cv::Rect(0, 0, 20, 15)).setTo(90);
    TemplateSearch search;
    cv::Mat scores;
    search.match(image, cv::Mat(8, 8, CV_8U, cv::Scalar(200)), scores);
    EXPECT_EQ(cv::countNonZero(scores != 1.0f), 0);

    const cv::Mat templ = noise(8, 8, 6, 1.0);
    cv::Mat portable, opencv;
    search.match(image, templ, portable, Kernel::Plain);
    EXPECT_EQ(portable.at<float>(0, 0), 0.0f);
    EXPECT_EQ(portable.at<float>(7, 12), 0.0f);
    cv::matchTemplate(image, templ, opencv, cv::TM_CCOEFF_NORMED);
    EXPECT_LE(cv::norm(portable, opencv, cv::NORM_INF), 2e-4);
    for (const Kernel kernel : kVectorKernels) {
        if (!kernelAvailable(kernel))
            continue;
        search.match(image, templ, scores, kernel);
        EXPECT_EQ(cv::norm(scores, portable, cv::NORM_INF), 0.0) << static_cast<int>(kernel);
    }
}

TEST(TemplateSearch, RepeatedSearchesAllocateNothing)
{
    if (!allocationCountingSupported())
        GTEST_SKIP() << "allocation counting is not available in this build";
    const cv::Mat image = noise(144, 192, 1, 1.5);
    const cv::Mat large = image(cv::Rect(20, 30, 60, 70)).clone();
    const cv::Mat small = image(cv::Rect(50, 40, 30, 25)).clone();
    cv::Mat storage(144, 192, CV_32F);
    cv::Mat scoresLarge = storage(cv::Rect(0, 0, 133, 75));
    cv::Mat scoresSmall = storage(cv::Rect(0, 0, 163, 120));
    // The integer searches of every kernel this processor runs (Fastest
    // without VNNI is cv::matchTemplate, which allocates).
    for (const Kernel kernel : {Kernel::Avx512Vnni, Kernel::Avx2, Kernel::Plain}) {
        if (!kernelAvailable(kernel))
            continue;
        TemplateSearch search;
        search.match(image, large, scoresLarge, kernel);
        search.match(image, small, scoresSmall, kernel); // sizes settle
        const long count = countAllocations([&] {
            search.match(image, large, scoresLarge, kernel);
            search.match(image, small, scoresSmall, kernel);
        });
        EXPECT_EQ(count, 0);
    }
}
