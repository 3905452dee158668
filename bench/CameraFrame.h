#pragma once
// A video frame as a camera of another size would show it: scaled so that
// its height is the camera's (or its width, where narrower) and centred on
// black, so that the face keeps its share of the picture.

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

inline void placeOnCamera(const cv::Mat& frame, cv::Size camera, cv::Mat& out)
{
    const double scale = std::min(static_cast<double>(camera.height) / frame.rows,
                                  static_cast<double>(camera.width) / frame.cols);
    const cv::Size size(static_cast<int>(std::lround(frame.cols * scale)),
                        static_cast<int>(std::lround(frame.rows * scale)));
    out.create(camera, frame.type());
    out.setTo(cv::Scalar::all(0));
    cv::Mat inside = out(cv::Rect((camera.width - size.width) / 2, (camera.height - size.height) / 2, size.width,
                                  size.height));
    if (size == frame.size())
        frame.copyTo(inside);
    else
        cv::resize(frame, inside, size, 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_CUBIC);
}
