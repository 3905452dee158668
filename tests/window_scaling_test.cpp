// The size a frame is shown at in the window, and its scaling there: the
// size asked for, and close to pixel averaging at the fractional factor.

#include "Preview.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace {

// A picture with detail at every scale: smoothed noise over gradients.
cv::Mat picture(cv::Size size)
{
    cv::Mat noise(size, CV_8UC3);
    cv::randu(noise, 0, 255);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.5);
    cv::Mat ramp(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y)
        ramp.row(y).setTo(cv::Scalar(255.0 * y / size.height, 128, 255.0 * (size.height - y) / size.height));
    cv::Mat sum;
    cv::addWeighted(noise, 0.5, ramp, 0.5, 0.0, sum);
    return sum;
}

} // namespace

TEST(WindowScaling, ShownSizeKeepsFramesThatFitAndScalesTheOthersDown)
{
    EXPECT_EQ(Preview::shownSize({640, 480}, {1920, 1080}), cv::Size(640, 480));
    EXPECT_EQ(Preview::shownSize({1920, 1080}, {1920, 1080}), cv::Size(1728, 972));
    EXPECT_EQ(Preview::shownSize({3840, 2160}, {1920, 1080}), cv::Size(1728, 972));
    EXPECT_EQ(Preview::shownSize({1920, 1080}, {}), cv::Size(1920, 1080));
}

TEST(WindowScaling, ScaledFramesLookAsAveragedOnes)
{
    // By less than two (linear alone), by a whole factor (averaging alone)
    // and by more than two (averaging, then linear).
    const struct {
        cv::Size frame, shown;
    } cases[] = {{{1920, 1080}, {1728, 972}}, {{3840, 2160}, {1920, 1080}}, {{3840, 2160}, {1728, 972}},
                 {{4096, 4096}, {972, 972}}, {{1601, 1201}, {700, 525}}};
    cv::Mat out, work, averaged;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        const cv::Mat frame = picture(c.frame);
        Preview::scaleForWindow(frame, c.shown, out, work);
        ASSERT_EQ(out.size(), c.shown);
        ASSERT_EQ(out.type(), CV_8UC3);
        cv::resize(frame, averaged, c.shown, 0, 0, cv::INTER_AREA);
        cv::Mat difference;
        cv::absdiff(out, averaged, difference);
        const cv::Scalar mean = cv::mean(difference);
        EXPECT_LT(mean[0] + mean[1] + mean[2], 3 * 2.5) << "mean grey-level difference per channel";
    }
}
