/*
 * Turns response maps into landmark offsets. Maps small enough for the kernel's factors gather in
 * groups whose sums are taken together by the variant picked at run time, while larger ones are
 * summed at once on their own. Both paths end in write, which divides the sums and stores the
 * offset.
 */
#include "fit/MeanShift.h"

#include "fit/MeanShiftKernels.h"

#include <cmath>

namespace {

void plainSums(const WeightedMap& m, int w, double& S, double& Sx, double& Sy)
{
    double s = 0.0, sx = 0.0, sy = 0.0;
    for (int r = 0; r < w; ++r) {
        const double* row = m.map + static_cast<size_t>(r) * m.step;
        for (int q = 0; q < w; ++q) {
            // The factors are multiplied first, as in the vector variant; another grouping could
            // round differently and break the equality of bits.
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

// The w x w exponentials, for maps too large for the kernel's factors.
void MeanShiftOffsets::addWithFullKernel(int landmark, const cv::Mat& P, double dx, double dy)
{
    double S = 0.0, Sx = 0.0, Sy = 0.0;
    for (int r = 0; r < w_; ++r) {
        const double* row = P.ptr<double>(r);
        for (int q = 0; q < w_; ++q) {
            const double k =
                row[q] * std::exp(-0.5 * ((dx - q) * (dx - q) + (dy - r) * (dy - r)) / sigma2_);
            S += k;
            Sx += k * q;
            Sy += k * r;
        }
    }
    write(landmark, dx, dy, S, Sx, Sy);
}

void MeanShiftOffsets::finish()
{
    // An empty group must stop here, because meanShiftSums asserts at least one map.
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
    // A NaN sum fails the first comparison too. With S = 2, Sx = 3 and dx = 1 the x offset is 3 /
    // 2 - 1 = 0.5.
    if (S > 0.0 && std::isfinite(S)) {
        offsetX = Sx / S - dx;
        offsetY = Sy / S - dy;
        // One broken axis cancels both, so a landmark does not move along the other alone.
        if (!std::isfinite(offsetX) || !std::isfinite(offsetY))
            offsetX = offsetY = 0.0;
    }
    offsets_[landmark] = offsetX;
    offsets_[n_ + landmark] = offsetY;
}
