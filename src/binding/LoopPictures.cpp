#include "LoopPictures.h"

#include <opencv2/imgproc.hpp>

LoopPictures::LoopPictures(double scale, cv::Size scaledSize, bool mirror, bool shown)
    : scale_(scale), scaledSize_(scaledSize), mirror_(mirror), shown_(shown)
{
}

void LoopPictures::prepare(const cv::Mat& buffer)
{
    CV_Assert(buffer.type() == CV_8UC3);
    if (scale_ != 1.0) {
        // Resampled in colour, then turned grey: the order the tracked grey
        // frame has always come from.
        cv::resize(buffer, scaled_, scaledSize_, 0, 0, cv::INTER_LINEAR);
        if (mirror_)
            cv::flip(scaled_, scaled_, 1);
        cv::cvtColor(scaled_, grey_, cv::COLOR_BGR2GRAY);
        if (shown_)
            colour_ = scaled_;
        return;
    }
    if (!shown_) {
        cv::cvtColor(buffer, grey_, cv::COLOR_BGR2GRAY);
        if (mirror_)
            cv::flip(grey_, grey_, 1);
        return;
    }
    // Shown: a copy to draw into (mirrored on the way for a camera).
    if (mirror_)
        cv::flip(buffer, colour_, 1);
    else
        buffer.copyTo(colour_);
    cv::cvtColor(colour_, grey_, cv::COLOR_BGR2GRAY);
}
