// Mean-shift sums of kernel-weighted response maps: every kernel this
// processor runs against sums taken here map by map, bit for bit, for
// groups of one to four maps of several sizes (maps with rows apart).

#include "MeanShift.h"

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
