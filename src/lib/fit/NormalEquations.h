#pragma once
// Normal equations of the fitter's least-squares steps: system = J^T J and
// rhs = J^T v, every element summed over the rows of J in order from 0.0
// (the order of a plain matrix product, so the values do not depend on the
// BLAS behind cv::gemm). All kernels give the same bits.

#include "simd/KernelChoice.h"

#include <opencv2/core.hpp>


// J: rows x u CV_64F; v: rows x 1 CV_64F; system: u x u CV_64F (may be a
// region of a larger matrix), filled entirely (the lower triangle mirrors the
// upper one); rhs: u x 1 CV_64F. Throws cv::Exception for a kernel that is
// not available.
void normalEquations(const cv::Mat& J, const cv::Mat& v, cv::Mat& system, cv::Mat& rhs,
                     Kernel kernel = Kernel::Fastest);

// Largest system solveCholeskyInPlace takes.
const int kMaxCholeskyUnknowns = 256;

// Solves system * x = rhs for a symmetric positive definite u x u CV_64F
// system (u <= kMaxCholeskyUnknowns; a region of a larger matrix will do)
// through its Cholesky factor L, of which L^T overwrites the system's upper
// triangle (the lower one is not read); false when the system is not
// numerically positive definite (or not finite), x then undefined. rhs and x:
// u x 1 CV_64F. Each element of the factor and of x is computed by the same
// operations in the same order as in the textbook column-by-column
// algorithm: L[i][j] = (A[i][j] - L[i][0] L[j][0] - ... - L[i][j-1] L[j][j-1])
// times 1 / L[j][j], L[j][j] the square root of the same sum for i = j, then
// the forward and back substitutions summed in index order. `kernel` picks
// the variant (all give the same bits; throws cv::Exception for one this
// processor lacks).
bool solveCholeskyInPlace(cv::Mat& system, const cv::Mat& rhs, cv::Mat& x,
                          Kernel kernel = Kernel::Fastest);
