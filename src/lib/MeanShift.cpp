/*
 * Turns response maps into offsets from a current position to the kernel-weighted centroid of its
 * map. add() queues maps up to kMaxMeanShiftWindow wide and sums larger ones at once. A full group
 * is summed as soon as it fills; a partial one gets its offsets only when finish() runs, so call
 * it after the last add().
 */
#include "MeanShift.h"

#include "MeanShiftKernels.h"

#include <cmath>

namespace {

void plainSums(const WeightedMap& m, int w, double& S, double& Sx, double& Sy)
{
    double s = 0.0, sx = 0.0, sy = 0.0;
    for (int r = 0; r < w; ++r) {
        const double* row = m.map + static_cast<size_t>(r) * m.step;
        for (int q = 0; q < w; ++q) {
            // The kernel factors are multiplied first, as in the vector variant; another grouping
            // could round differently and break bit equality.
            const double k = row[q] * (m.ky[r] * m.kx[q]);
            s += k;
            sx += k * q;
            sy += k * r;
        }
    }
    S = s;
    Sx = sx;
    Sy = sy;
}

} // namespace

void meanShiftSums(const WeightedMap* maps, int count, int w, double* S, double* Sx, double* Sy,
                   Kernel kernel)
{
    CV_Assert(count >= 1 && count <= kMeanShiftGroup && w >= 1 && w <= kMaxMeanShiftWindow);
    switch (variantToRun(kernel)) {
#if defined(LQ_X86_KERNELS)
    case Kernel::Avx2:
        meanShiftSumsAvx2(maps, count, w, S, Sx, Sy);
        break;
#endif
    default:
        for (int l = 0; l < count; ++l)
            plainSums(maps[l], w, S[l], Sx[l], Sy[l]);
        break;
    }
}

MeanShiftOffsets::MeanShiftOffsets(int w, double sigma2, double* offsets, int n)
    : w_(w), sigma2_(sigma2), offsets_(offsets), n_(n)
{
}

void MeanShiftOffsets::add(int landmark, const cv::Mat& P, double dx, double dy)
{
    const int w = w_;
    double S = 0.0, Sx = 0.0, Sy = 0.0;
    // A map of another size or type leaves the sums at zero, so write() stores a zero offset.
    if (P.rows == w && P.cols == w && P.type() == CV_64F) {
        if (w <= kMaxMeanShiftWindow) {
            double* kx = kx_[waiting_];
            double* ky = ky_[waiting_];
            for (int q = 0; q < w; ++q)
                kx[q] = std::exp(-0.5 * (dx - q) * (dx - q) / sigma2_);
            for (int r = 0; r < w; ++r)
                ky[r] = std::exp(-0.5 * (dy - r) * (dy - r) / sigma2_);
            // Only pointers are queued: the data of P must stay alive and unchanged until the
            // group is summed.
            maps_[waiting_] = {P.ptr<double>(), P.step1(), kx, ky};
            landmarks_[waiting_] = landmark;
            dx_[waiting_] = dx;
            dy_[waiting_] = dy;
            if (++waiting_ == kMeanShiftGroup)
                finish();
            return;
        }
        for (int r = 0; r < w; ++r) {
            const double* row = P.ptr<double>(r);
            for (int q = 0; q < w; ++q) {
                const double k =
                    row[q] * std::exp(-0.5 * ((dx - q) * (dx - q) + (dy - r) * (dy - r)) / sigma2_);
                S += k;
                Sx += k * q;
                Sy += k * r;
            }
        }
    }
    write(landmark, dx, dy, S, Sx, Sy);
}

void MeanShiftOffsets::finish()
{
    if (waiting_ == 0)
        return;
    double S[kMeanShiftGroup], Sx[kMeanShiftGroup], Sy[kMeanShiftGroup];
    meanShiftSums(maps_, waiting_, w_, S, Sx, Sy);
    for (int l = 0; l < waiting_; ++l)
        write(landmarks_[l], dx_[l], dy_[l], S[l], Sx[l], Sy[l]);
    waiting_ = 0;
}

void MeanShiftOffsets::write(int landmark, double dx, double dy, double S, double Sx, double Sy)
{
    double offsetX = 0.0, offsetY = 0.0;
    // A NaN sum fails the first test too, so the landmark stays put. With S = 2, Sx = 3 and dx = 1
    // the x offset is 3 / 2 - 1 = 0.5.
    if (S > 0.0 && std::isfinite(S)) {
        offsetX = Sx / S - dx;
        offsetY = Sy / S - dy;
        if (!std::isfinite(offsetX) || !std::isfinite(offsetY))
            offsetX = offsetY = 0.0;
    }
    // The x offsets fill the first n_ entries, the y offsets the next n_: with n_ = 10, landmark 2
    // writes entries 2 and 12.
    offsets_[landmark] = offsetX;
    offsets_[n_ + landmark] = offsetY;
}
