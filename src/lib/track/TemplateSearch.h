#pragma once
// Normalised correlation coefficient of an 8-bit template over every
// placement in an 8-bit image: the scores of cv::matchTemplate with
// TM_CCOEFF_NORMED, with the cross-correlation summed exactly in integers
// instead of through a floating-point transform, on processors with a byte
// multiply-accumulate (AVX-512 VNNI), where that is several times faster;
// elsewhere the fastest search is cv::matchTemplate itself. The
// normalisation is OpenCV's, so the scores differ from OpenCV's only by the
// rounding of its transform. Work storage is kept between calls: the integer
// search allocates nothing once it has grown to the largest image seen.

#include "simd/KernelChoice.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

class TemplateSearch {
public:
    // True when Kernel::Fastest sums in integers on this processor.
    static bool sumsExactlyHere();

    // image, templ: CV_8UC1, templ no larger than image and not empty.
    // scores: CV_32F, (image.rows - templ.rows + 1) x (image.cols - templ.cols + 1);
    // it may be a region of a larger matrix (it is created when its size or type differs).
    // kernel: Fastest sums with Kernel::Avx512Vnni where the processor has
    // it, else runs cv::matchTemplate; Avx512Vnni, Avx2 and Plain pick the
    // integer sums' variant (all give the same sums; throws cv::Exception
    // for one this processor lacks).
    void match(const cv::Mat& image, const cv::Mat& templ, cv::Mat& scores,
               Kernel kernel = Kernel::Fastest);

private:
    void correlate(const cv::Mat& image, const cv::Mat& templ, int rows, int cols, Kernel variant);
    // The packed image of the vector kernels: `step` pixels per lane.
    void packImage(const cv::Mat& image, int step, size_t imageStride, int packedRows);
    // Template rows r0 .. r1 - 1 packed for the vector kernels, nk lanes per row.
    const std::int32_t* packTemplate(const cv::Mat& templ, int r0, int r1, int step, int nk);
    void windowSums(const cv::Mat& image, int h, int w, int rows, int cols, Kernel variant);

    std::vector<std::int32_t> packedImage_;    // neighbouring pixels packed per lane
    std::vector<std::int32_t> packedTemplate_;
    std::vector<unsigned char> rowBuffer_;       // one image row, zero past its end
    std::vector<std::int32_t> correlation_;    // rows x stride of placements
    std::vector<std::int64_t> sums64_;         // the same, summed over passes
    std::vector<std::int64_t> sums_;           // pixel sums of each placement's window
    std::vector<std::int64_t> squares_;        // sums of their squares
    std::vector<std::int64_t> columnSums_;     // of the window rows, per image column
    std::vector<std::int64_t> columnSquares_;
    int correlationStride_ = 0;
    bool largeSums_ = false;      // the correlation is in sums64_
    bool offsetTemplate_ = false; // it lacks 128 times the window sums
};
