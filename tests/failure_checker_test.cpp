/*
 * Runs FailureChecker and MultiViewFailureChecker on small grey frames, with checkers from
 * makeSquareChecker that take 121 weights. A check samples the frame at the shape into texture,
 * normalises that into textureVector and accepts when bias plus the weighted sum is above zero, so
 * the tests steer the result through bias and weights. Reading is tested by writing a section to
 * text and feeding that text back. The buffers stay in the checker between calls, so a value
 * needed later is cloned first.
 */
#include "AllocationCounter.h"
#include "ErrorLines.h"
#include "check/FailureChecker.h"
#include "ModelError.h"
#include "WarpSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// Serves the single and the multi-view checker alike, since it needs nothing but writeSection. The
// text is both the input for readSection and the means of comparing two checkers.
template <typename Section>
std::string sectionText(const Section& section)
{
    std::ostringstream out;
    section.writeSection(out);
    return out.str();
}

cv::Mat randomWeights(int count)
{
    cv::Mat weights(count, 1, CV_64F);
    cv::randn(weights, 0.0, 1.0);
    return weights;
}

// A textured frame: values 0..100, so that offsets and gains stay inside 0..255.
cv::Mat texturedFrame()
{
    cv::Mat frame(20, 20, CV_8U);
    // The upper bound of cv::randu is exclusive, so 100 is the largest value. The strongest
    // variant below then gives 100 * 2 + 40 = 240; clipping at 255 would change the contrast and
    // the normalised texture.
    cv::randu(frame, 0, 101);
    return frame;
}

} // namespace

TEST(FailureCheck, FlatTextureDecidesByTheBiasAlone)
{
    const struct {
        double bias;
        bool accepted;
    } cases[] = {{0.5, true}, {1e-300, true}, {-0.5, false}, {0.0, false}};
    const cv::Mat flat(20, 20, CV_8U, cv::Scalar(90));
    for (const auto& c : cases) {
        // Weights in the thousands would let the slightest residue in the texture vector outweigh
        // a bias of 1e-300, so that case passes only if the vector is exactly zero.
        FailureChecker checker = makeSquareChecker(c.bias, randomWeights(121) * 1000.0);
        EXPECT_EQ(checker.check(flat, checker.warp.referenceShape.clone()), c.accepted) << c.bias;
        EXPECT_EQ(cv::countNonZero(checker.textureVector), 0);
    }
}

TEST(FailureCheck, ScoreOfExactlyZeroIsAFailure)
{
    // With zero weights the score equals the bias whatever the frame holds, so the random texture
    // cannot disturb the boundary.
    FailureChecker checker = makeSquareChecker(0.0, cv::Mat::zeros(121, 1, CV_64F));
    EXPECT_FALSE(checker.check(texturedFrame(), checker.warp.referenceShape.clone()));
    checker.bias = 1e-12;
    EXPECT_TRUE(checker.check(texturedFrame(), checker.warp.referenceShape.clone()));
}

TEST(FailureCheck, OffsetAndGainLeaveTheDecisionUnchanged)
{
    FailureChecker checker = makeSquareChecker(0.0, randomWeights(121));
    const cv::Mat shape = checker.warp.referenceShape.clone();
    const cv::Mat base = texturedFrame();
    checker.check(base, shape);
    const cv::Mat normalised = checker.textureVector.clone();
    // Zero mean removes an offset and unit length removes a gain, which is why all variants below
    // must give this same vector.
    EXPECT_NEAR(cv::norm(normalised), 1.0, 1e-12);
    EXPECT_NEAR(cv::sum(normalised)[0], 0.0, 1e-12);
    const double weighted = checker.weights.dot(normalised);

    const cv::Mat variants[] = {base + 60, base * 2, base * 2 + 40};
    for (const cv::Mat& frame : variants) {
        checker.check(frame, shape);
        EXPECT_LT(cv::norm(checker.textureVector, normalised, cv::NORM_INF), 1e-12);
        // Biases just either side of the decision boundary of the base frame.
        for (const double margin : {-1e-6, 1e-6}) {
            // The score becomes weighted - weighted + margin, so its sign is that of the margin.
            // Differences below 1e-12 in 121 elements add up to far less than 1e-6 and cannot flip
            // it.
            checker.bias = -weighted + margin;
            EXPECT_EQ(checker.check(frame, shape), margin > 0);
        }
        checker.bias = 0.0;
    }
}

TEST(FailureCheck, ShapePartlyOutsideTheFrameSamplesZeros)
{
    FailureChecker checker = makeSquareChecker(0.0);
    const cv::Mat white(20, 20, CV_8U, cv::Scalar(255));
    const cv::Mat shape = shiftedShape(checker.warp.referenceShape, -8.0, 0.0); // x from -6 to 4
    checker.check(white, shape);
    int outside = 0, inside = 0;
    for (int i = 0; i < checker.texture.rows; ++i)
        for (int j = 0; j < checker.texture.cols; ++j) {
            // The maps still hold the sampling positions of the check above. Positions from -1 up
            // to 0 are skipped, because a sample there can blend the zero outside with the 255 of
            // column 0.
            const float x = checker.warp.mapX.at<float>(i, j);
            if (x < -1.0f) {
                EXPECT_EQ(checker.texture.at<unsigned char>(i, j), 0);
                ++outside;
            } else if (x >= 0.0f) {
                EXPECT_EQ(checker.texture.at<unsigned char>(i, j), 255);
                ++inside;
            }
        }
    // Without these counts the loop would also pass if no position fell on one of the two sides.
    EXPECT_GT(outside, 0);
    EXPECT_GT(inside, 0);
    // Zeros and 255s: a texture with contrast, normalised to unit length.
    EXPECT_NEAR(cv::norm(checker.textureVector), 1.0, 1e-12);
}

TEST(FailureCheck, SteadyStateAllocatesNothing)
{
    std::istringstream in(sectionText(makeSquareChecker(0.25)));
    FailureChecker checker;
    checker.readSection(in);
    const uchar* buffers[] = {checker.texture.data, checker.textureVector.data,
                              checker.warp.mapX.data, checker.warp.mapY.data};
    const cv::Mat frame = texturedFrame();
    const cv::Mat shape = shiftedShape(checker.warp.referenceShape, 0.5, 0.25);
    // A first call outside the count takes any one-time allocations. The counted call uses a
    // different shape, so it cannot merely repeat this one.
    checker.check(frame, checker.warp.referenceShape.clone());
    if (allocationCountingSupported()) {
        EXPECT_EQ(countAllocations([&] { checker.check(frame, shape); }), 0);
    } else {
        // The call is made without counting too, so that the pointer comparisons below still cover
        // a second check.
        checker.check(frame, shape);
    }
    EXPECT_EQ(checker.texture.data, buffers[0]);
    EXPECT_EQ(checker.textureVector.data, buffers[1]);
    EXPECT_EQ(checker.warp.mapX.data, buffers[2]);
    EXPECT_EQ(checker.warp.mapY.data, buffers[3]);
}

TEST(FailureCheckerSection, RoundTripAndBuffersOfTheMaskSize)
{
    const FailureChecker written = makeSquareChecker(0.1, randomWeights(121));
    const std::string text = sectionText(written);
    std::istringstream in(text);
    FailureChecker read;
    read.readSection(in);
    EXPECT_EQ(sectionText(read), text);
    // 0.1 has no exact binary form, so exact equality requires the text to carry enough digits.
    EXPECT_EQ(read.bias, 0.1);
    EXPECT_EQ(cv::norm(read.weights, written.weights, cv::NORM_INF), 0.0);
    EXPECT_EQ(read.texture.size(), read.warp.mask.size());
    EXPECT_EQ(read.texture.type(), CV_8U);
    // cv::Size is width first: one column, 121 rows.
    EXPECT_EQ(read.textureVector.size(), cv::Size(1, 121));
    EXPECT_EQ(read.textureVector.type(), CV_64F);
}

TEST(FailureCheckerSection, WeightsMustBeOneDoublePerFacePixel)
{
    const struct {
        const char* what;
        cv::Mat weights;
        bool accepted;
    } cases[] = {
        {"N x 1 doubles", randomWeights(121), true},
        {"1 x N doubles", randomWeights(121).t(), true},
        {"N - 1 doubles", randomWeights(120), false},
        {"N + 1 doubles", randomWeights(122), false},
        {"N floats", cv::Mat(121, 1, CV_32F, cv::Scalar(1.0f)), false},
    };
    for (const auto& c : cases) {
        FailureChecker checker = makeSquareChecker(0.5);
        // Replaced after construction, so the wrong length or type reaches the text and has to be
        // caught by readSection.
        checker.weights = c.weights;
        std::istringstream in(sectionText(checker));
        FailureChecker read;
        if (c.accepted) {
            read.readSection(in);
            // A check is run as well, since a row of weights must also be usable after reading,
            // not just accepted.
            EXPECT_NO_THROW(read.check(texturedFrame(), read.warp.referenceShape.clone()))
                << c.what;
        } else {
            testing::internal::CaptureStdout();
            EXPECT_THROW(read.readSection(in), ModelError) << c.what;
            EXPECT_TRUE(namesCheckIn(testing::internal::GetCapturedStdout(),
                                     "src/lib/check/FailureChecker.cpp"))
                << c.what;
        }
    }
}

TEST(FailureCheckerCopies, AssignmentCopiesDeeplyAndSizesTheBuffers)
{
    FailureChecker source = makeSquareChecker(0.5, randomWeights(121));
    FailureChecker target;
    target = source;
    // Plain cv::Mat assignment would share the data, so differing pointers show that the checker's
    // assignment clones.
    EXPECT_NE(target.weights.data, source.weights.data);
    EXPECT_NE(target.warp.mask.data, source.warp.mask.data);
    EXPECT_EQ(target.texture.size(), source.warp.mask.size());
    EXPECT_EQ(target.textureVector.size(), cv::Size(1, 121));
    EXPECT_EQ(sectionText(target), sectionText(source));
    // Copy construction, unlike assignment, shares the matrices: writing to the weights of one
    // checker changes the other.
    const FailureChecker shared(source);
    EXPECT_EQ(shared.weights.data, source.weights.data);
}

TEST(MultiViewFailureCheck, UsesTheCheckerOfTheViewAndRejectsUnknownViews)
{
    MultiViewFailureChecker checkers;
    // On a flat frame the score is the bias alone, so the opposite signs tell which view's checker
    // answered.
    checkers.checkers.push_back(makeSquareChecker(1.0));
    checkers.checkers.push_back(makeSquareChecker(-1.0));
    std::istringstream in(sectionText(checkers));
    MultiViewFailureChecker read;
    read.readSection(in);
    ASSERT_EQ(read.checkers.size(), 2u);
    EXPECT_EQ(sectionText(read), sectionText(checkers));

    const cv::Mat flat(20, 20, CV_8U, cv::Scalar(50));
    const cv::Mat shape = read.checkers[0].warp.referenceShape.clone();
    EXPECT_TRUE(read.check(0, flat, shape));
    EXPECT_FALSE(read.check(1, flat, shape));
    EXPECT_FALSE(read.check(-1, flat, shape));
    EXPECT_FALSE(read.check(2, flat, shape));

    // The valid range follows the current size of the vector: index 1 was known before and is now
    // rejected like -1 and 2.
    read.checkers.resize(1); // with one view, only view 0 exists
    EXPECT_TRUE(read.check(0, flat, shape));
    EXPECT_FALSE(read.check(1, flat, shape));
}

TEST(MultiViewFailureCheckerSection, ImpossibleViewCountIsMalformed)
{
    std::istringstream in("9 2000000000 10 0.5");
    MultiViewFailureChecker read;
    testing::internal::CaptureStdout();
    // The exception type matters: an attempt to allocate for a huge count would end in
    // std::bad_alloc or similar and fail here.
    EXPECT_THROW(read.readSection(in), ModelError);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Malformed or truncated model file"),
              std::string::npos);
}
