#pragma once
// Normalised correlation coefficient of an 8-bit template at every placement
// in an 8-bit image: the scores of cv::matchTemplate with TM_CCOEFF_NORMED,
// for the tracker's search of its face template over the reduced frame.
// The correlation goes through one discrete Fourier transform of the image
// size (circular correlation is exact for the placements that fit), the
// normalisation through exact integral sums; all work images are members and
// reused, so a search on frames and templates of unchanged size allocates
// far less than OpenCV's matcher, which transforms block by block.

#include <opencv2/core.hpp>

class TemplateMatcher {
public:
    // scores: set to (image rows - templ rows + 1) x (image cols - templ cols + 1)
    // CV_32F. The template must fit into the image.
    void match(const cv::Mat& image, const cv::Mat& templ, cv::Mat& scores);

private:
    cv::Mat frame_;         // image minus its mean, CV_32F
    cv::Mat frameSpectrum_; // packed spectrum of frame_
    cv::Mat templ_;         // zero-mean template in an image-sized CV_32F canvas
    cv::Mat templSpectrum_;
    cv::Mat product_;
    cv::Mat correlation_;
    cv::Mat sums_;          // integral of the image values and their squares, CV_64F
};
