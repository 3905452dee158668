#pragma once
// Sums of the fitter's mean-shift: a w x w response map P weighted by a
// separable kernel, kx along the columns and ky along the rows:
//   S  = sum over r, q of P[r][q] (ky[r] kx[q]),
//   Sx = the same terms times q,  Sy = the same terms times r,
// each summed in row-major order (r outer, q inner) from 0.0. All kernels
// give the same bits; the vector one takes four maps at once, one per lane.

#include "KernelChoice.h"

#include <cstddef>


// One map: w rows of w doubles, row r at map + r * step; kx and ky: w values.
struct WeightedMap {
    const double* map;
    size_t step;
    const double* kx;
    const double* ky;
};

// Maps per call of meanShiftSums, and their largest size.
const int kMeanShiftGroup = 4;
const int kMaxMeanShiftWindow = 64;

// The sums of count (1 to kMeanShiftGroup) maps of the same size w (1 to
// kMaxMeanShiftWindow).
// Throws cv::Exception for a kernel that is not available.
void meanShiftSums(const WeightedMap* maps, int count, int w, double* S, double* Sx, double* Sy,
                   Kernel kernel = Kernel::Fastest);
