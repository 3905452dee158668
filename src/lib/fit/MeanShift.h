#pragma once
// The fitter's mean-shift: the pull of each landmark towards the
// kernel-weighted centre of mass of its response map.
//
// For a w x w response map P (row index along y, column index along x) and
// the landmark's position (dx, dy) in map pixels, the Gaussian kernel of
// variance sigma2 weighs P[r][q] by exp(-0.5 ((dx - q)^2 + (dy - r)^2) / sigma2)
// and the landmark's offset is (Sx / S - dx, Sy / S - dy), with
//   S  = sum over r, q of the weighted P[r][q],
//   Sx = the same terms times q,  Sy = the same terms times r,
// each summed in row-major order (r outer, q inner) from 0.0. Up to a window
// of kMaxMeanShiftWindow the kernel is taken as the product of its 2w
// factors, kx[q] along the columns and ky[r] along the rows (equal to the
// w x w exponentials up to rounding); larger maps take the exponentials.

#include "simd/KernelChoice.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstddef>

// One map with its separable kernel: w rows of w doubles, row r at
// map + r * step; kx and ky: w values.
struct WeightedMap {
    const double* map;
    size_t step;
    const double* kx;
    const double* ky;
};

// Maps per call of meanShiftSums, and their largest size.
const int kMeanShiftGroup = 4;
const int kMaxMeanShiftWindow = 64;

// The sums S, Sx, Sy (separable kernel) of count (1 to kMeanShiftGroup) maps
// of the same size w (1 to kMaxMeanShiftWindow). All kernels give the same
// bits; the vector one takes four maps at once, one per lane.
// Throws cv::Exception for a kernel that is not available.
void meanShiftSums(const WeightedMap* maps, int count, int w, double* S, double* Sx, double* Sy,
                   Kernel kernel = Kernel::Fastest);

// The offsets of the landmarks of one iteration of the fit. Maps up to
// kMaxMeanShiftWindow wait in groups for meanShiftSums, so an offset is
// written by add, by a later add or by finish. A map with no weight under
// the kernel (or a broken one, or one that is not w x w CV_64F) has no
// offset: its landmark stays where it is. add runs for every landmark of
// every iteration and is inline, so that the positions stay in registers.
class MeanShiftOffsets {
public:
    // offsets: 2n values, the x offsets of the n landmarks, then the y offsets.
    MeanShiftOffsets(int w, double sigma2, double* offsets, int n)
        : w_(w), sigma2_(sigma2), offsets_(offsets), n_(n)
    {
    }

    // The offset of landmark i with map P at position (dx, dy).
    void add(int landmark, const cv::Mat& P, double dx, double dy)
    {
        const int w = w_;
        if (P.rows != w || P.cols != w || P.type() != CV_64F) {
            write(landmark, dx, dy, 0.0, 0.0, 0.0);
            return;
        }
        if (w > kMaxMeanShiftWindow) {
            addWithFullKernel(landmark, P, dx, dy);
            return;
        }
        // The kernel's factors: 2w exponentials give the w x w weights.
        const double sigma2 = sigma2_;
        double* kx = kx_[waiting_];
        double* ky = ky_[waiting_];
        for (int q = 0; q < w; ++q)
            kx[q] = std::exp(-0.5 * (dx - q) * (dx - q) / sigma2);
        for (int r = 0; r < w; ++r)
            ky[r] = std::exp(-0.5 * (dy - r) * (dy - r) / sigma2);
        maps_[waiting_] = {P.ptr<double>(), P.step1(), kx, ky};
        landmarks_[waiting_] = landmark;
        dx_[waiting_] = dx;
        dy_[waiting_] = dy;
        if (++waiting_ == kMeanShiftGroup)
            finish();
    }

    // Writes the offsets that still wait.
    void finish();

private:
    void addWithFullKernel(int landmark, const cv::Mat& P, double dx, double dy);
    void write(int landmark, double dx, double dy, double S, double Sx, double Sy);

    int w_;
    double sigma2_;
    double* offsets_;
    int n_;
    // The waiting group: kernels, maps, landmarks and positions.
    double kx_[kMeanShiftGroup][kMaxMeanShiftWindow];
    double ky_[kMeanShiftGroup][kMaxMeanShiftWindow];
    WeightedMap maps_[kMeanShiftGroup];
    int landmarks_[kMeanShiftGroup];
    double dx_[kMeanShiftGroup], dy_[kMeanShiftGroup];
    int waiting_ = 0;
};
