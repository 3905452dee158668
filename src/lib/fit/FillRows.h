#pragma once
// Sets every element of a single-channel CV_32F or CV_64F matrix, row by
// row: setTo on a region of a larger matrix allocates, and the work buffers
// of the patch experts are such regions.

#include <opencv2/core.hpp>

#include <algorithm>

inline void fillRows(cv::Mat& m, double value)
{
    for (int r = 0; r < m.rows; ++r) {
        if (m.depth() == CV_64F)
            std::fill_n(m.ptr<double>(r), m.cols, value);
        else
            std::fill_n(m.ptr<float>(r), m.cols, static_cast<float>(value));
    }
}
