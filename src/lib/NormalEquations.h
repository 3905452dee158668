#pragma once
// Normal equations of the fitter's least-squares steps: system = J^T J and
// rhs = J^T v, every element summed over the rows of J in order from 0.0
// (the order of a plain matrix product, so the values do not depend on the
// BLAS behind cv::gemm). All kernels give the same bits.

#include <opencv2/core.hpp>

enum class NormalKernel {
    Fastest, // the fastest kernel this processor runs
    Avx2,    // needs AVX2
    Plain,   // portable C++
};

// True when this build and processor run the kernel.
bool normalKernelAvailable(NormalKernel kernel);

// J: rows x u CV_64F; v: rows x 1 CV_64F; system: u x u CV_64F (may be a
// region of a larger matrix), filled entirely (the lower triangle mirrors the
// upper one); rhs: u x 1 CV_64F. Throws cv::Exception for a kernel that is
// not available.
void normalEquations(const cv::Mat& J, const cv::Mat& v, cv::Mat& system, cv::Mat& rhs,
                     NormalKernel kernel = NormalKernel::Fastest);
