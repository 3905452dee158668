// Mean-shift sums of kernel-weighted response maps: every kernel this
// processor runs against sums taken here map by map, bit for bit, for
// groups of one to four maps of several sizes (maps with rows apart); and
// the offsets of a fit's landmarks against the definition.

#include "fit/MeanShift.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(MeanShiftSums, EveryKernelGivesTheBitsOfTheRowMajorSums)
{
    const Kernel kernels[] = {Kernel::Plain, Kernel::Avx2,
                                       Kernel::Fastest};
    cv::RNG rng(31);
    for (const int w : {1, 2, 5, 7, 9, 11, 64}) {
        for (int count = 1; count <= kMeanShiftGroup; ++count) {
            SCOPED_TRACE("w " + std::to_string(w) + ", " + std::to_string(count) + " maps");
            // Maps as regions of larger buffers, as the fitter keeps them;
            // weights and responses over many orders of magnitude, some zero.
            std::vector<cv::Mat> buffers(static_cast<size_t>(count));
            std::vector<std::vector<double>> kx(static_cast<size_t>(count)),
                ky(static_cast<size_t>(count));
            std::vector<WeightedMap> maps(static_cast<size_t>(count));
            for (int l = 0; l < count; ++l) {
                cv::Mat& buffer = buffers[static_cast<size_t>(l)];
                buffer.create(w + 1, w + 3, CV_64F);
                for (int r = 0; r < buffer.rows; ++r)
                    for (int c = 0; c < buffer.cols; ++c)
                        buffer.at<double>(r, c) =
                            rng.uniform(0, 9) == 0 ? 0.0
                                                   : rng.uniform(0.0, 1.0) * std::exp(rng.uniform(-20.0, 0.0));
                auto& x = kx[static_cast<size_t>(l)];
                auto& y = ky[static_cast<size_t>(l)];
                for (int k = 0; k < w; ++k) {
                    x.push_back(std::exp(-rng.uniform(0.0, 30.0)));
                    y.push_back(std::exp(-rng.uniform(0.0, 30.0)));
                }
                maps[static_cast<size_t>(l)] = {buffer.ptr<double>(), buffer.step1(), x.data(),
                                                y.data()};
            }
            for (const Kernel kernel : kernels) {
                if (!kernelAvailable(kernel))
                    continue;
                double S[kMeanShiftGroup], Sx[kMeanShiftGroup], Sy[kMeanShiftGroup];
                meanShiftSums(maps.data(), count, w, S, Sx, Sy, kernel);
                for (int l = 0; l < count; ++l) {
                    const WeightedMap& m = maps[static_cast<size_t>(l)];
                    double s = 0.0, sx = 0.0, sy = 0.0;
                    for (int r = 0; r < w; ++r)
                        for (int q = 0; q < w; ++q) {
                            const double k = m.map[r * m.step + q] * (m.ky[r] * m.kx[q]);
                            s += k;
                            sx += k * q;
                            sy += k * r;
                        }
                    EXPECT_TRUE(sameBits(S[l], s)) << "map " << l << ": " << S[l] << " vs " << s;
                    EXPECT_TRUE(sameBits(Sx[l], sx)) << "map " << l << ": " << Sx[l] << " vs " << sx;
                    EXPECT_TRUE(sameBits(Sy[l], sy)) << "map " << l << ": " << Sy[l] << " vs " << sy;
                }
            }
        }
    }
}

} // namespace

namespace {

// The offset of one map by the definition: the w x w exponentials.
cv::Point2d definedOffset(const cv::Mat& P, double dx, double dy, double sigma2)
{
    double S = 0.0, Sx = 0.0, Sy = 0.0;
    for (int r = 0; r < P.rows; ++r)
        for (int q = 0; q < P.cols; ++q) {
            const double k = P.at<double>(r, q) *
                             std::exp(-0.5 * ((dx - q) * (dx - q) + (dy - r) * (dy - r)) / sigma2);
            S += k;
            Sx += k * q;
            Sy += k * r;
        }
    return {Sx / S - dx, Sy / S - dy};
}

TEST(MeanShiftOffsets, EveryLandmarkGetsTheOffsetOfItsOwnMap)
{
    // Landmark counts that do and do not fill the groups of the vector
    // sums, a window the separable kernel takes and one too large for it;
    // maps that have no offset leave their landmark where it is.
    cv::RNG rng(7);
    for (const int w : {7, kMaxMeanShiftWindow + 1}) {
        for (const int n : {1, 5, 8}) {
            SCOPED_TRACE("w " + std::to_string(w) + ", " + std::to_string(n) + " landmarks");
            const double sigma2 = w * w / 36.0;
            std::vector<cv::Mat> maps(static_cast<size_t>(n));
            std::vector<cv::Point2d> at(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) {
                maps[static_cast<size_t>(i)].create(w, w, CV_64F);
                rng.fill(maps[static_cast<size_t>(i)], cv::RNG::UNIFORM, 0.0, 1.0);
                at[static_cast<size_t>(i)] = {rng.uniform(0.0, w - 1.0), rng.uniform(0.0, w - 1.0)};
            }
            if (n > 2) {
                maps[1] = cv::Mat::zeros(w, w, CV_64F); // no weight under the kernel
                maps[2] = cv::Mat(w - 1, w, CV_64F, cv::Scalar(1)); // not w x w
            }
            std::vector<double> offsets(static_cast<size_t>(2 * n), -99.0);
            MeanShiftOffsets shift(w, sigma2, offsets.data(), n);
            for (int i = 0; i < n; ++i)
                shift.add(i, maps[static_cast<size_t>(i)], at[static_cast<size_t>(i)].x,
                          at[static_cast<size_t>(i)].y);
            shift.finish();
            for (int i = 0; i < n; ++i) {
                const bool none = n > 2 && (i == 1 || i == 2);
                const cv::Point2d expected =
                    none ? cv::Point2d(0.0, 0.0)
                         : definedOffset(maps[static_cast<size_t>(i)], at[static_cast<size_t>(i)].x,
                                         at[static_cast<size_t>(i)].y, sigma2);
                EXPECT_NEAR(offsets[static_cast<size_t>(i)], expected.x, 1e-9) << "landmark " << i;
                EXPECT_NEAR(offsets[static_cast<size_t>(n + i)], expected.y, 1e-9) << "landmark " << i;
            }
        }
    }
}

} // namespace
