/*
 * Refines one start shape several times, each time from a different view of it, and merges the
 * answers per coordinate. The start is kept in start_, and each run copies or mirrors it into its
 * own slot of runs_, so no run builds on another. A run's change of view is undone before merging,
 * which puts all the slots in the same image coordinates. The object's buffers are overwritten by
 * each call, so two calls must not overlap.
 */
#include "refine/RefinementEnsemble.h"

#include "fit/LandmarkFitter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Perturbations of the start, in the order the runs take them: a shift
// (x, y, in reference scales times the shift setting), a scale step (times
// the scale setting) and a rotation (times the scale setting, radians).
struct Perturbation {
    double dx, dy, scale, rotation;
};
// A setting of k takes the first k rows, so the order matters: 2 gives the two x shifts, while an
// odd count leaves one move without its opposite.
const Perturbation kPerturbations[kMaxPerturbedRefinements] = {
    {1, 0, 0, 0}, {-1, 0, 0, 0}, {0, 1, 0, 0}, {0, -1, 0, 0},
    {0, 0, 1, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}, {0, 0, 0, -1},
};

bool allFinite(const cv::Mat& shape)
{
    const double* s = shape.ptr<double>();
    for (int i = 0; i < shape.rows; ++i)
        if (!std::isfinite(s[i]))
            return false;
    return true;
}

} // namespace

std::vector<int> mirrorPermutation(const cv::Mat& meanShape3D)
{
    std::vector<int> mirror;
    if (meanShape3D.empty() || meanShape3D.type() != CV_64F || meanShape3D.cols != 1 || meanShape3D.rows % 3 != 0)
        return mirror;
    const int n = meanShape3D.rows / 3;
    const double* p = meanShape3D.ptr<double>();
    double minX, maxX;
    cv::minMaxLoc(meanShape3D.rowRange(0, n), &minX, &maxX);
    // The tolerance follows the width of the shape: at 1e-3, a shape 120 units wide allows 0.12.
    const double tolerance = kMirrorTolerance * (maxX - minX);
    mirror.resize(n);
    for (int i = 0; i < n; ++i) {
        // A point on X = 0 can be its own mirror, so j = i is not skipped. The strict comparison
        // below keeps the lowest index on a tie.
        double best = std::numeric_limits<double>::infinity();
        for (int j = 0; j < n; ++j) {
            const double dx = -p[i] - p[j], dy = p[n + i] - p[n + j], dz = p[2 * n + i] - p[2 * n + j];
            const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
            if (d < best) {
                best = d;
                mirror[i] = j;
            }
        }
        // Negated so that a NaN tolerance also ends in an empty result.
        if (!(best <= tolerance))
            return {};
    }
    // Two points may share a nearest neighbour. refineMirrored uses the same permutation in both
    // directions, which restores the point order only if applying it twice changes nothing.
    for (int i = 0; i < n; ++i)
        if (mirror[mirror[i]] != i)
            return {};
    return mirror;
}

bool RefinementEnsemble::refineMirrored(ShapeRefiner& refiner, const cv::Mat& grey, const std::vector<int>& mirror,
                                        cv::Mat& run)
{
    const int n = start_.rows / 2;
    if (static_cast<int>(mirror.size()) != n || n == 0)
        return false;
    // Pixel j spans [j, j + 1): the mirror image maps x to width - x.
    const double width = grey.cols;
    const double* s = start_.ptr<double>();
    run.create(start_.rows, 1, CV_64F);
    double* m = run.ptr<double>();
    for (int i = 0; i < n; ++i) {
        // Slot i takes the mirrored partner's position: in a picture 100 wide, a partner at x = 30
        // is written as 70.
        const int j = mirror[i];
        m[i] = width - s[j];
        m[n + i] = s[n + j];
    }
    // The refiner writes into run's existing buffer, so m still points at the result afterwards.
    // The copy in values_ is needed because the loop below overwrites entries that later points
    // still read.
    refiner.refine(grey, run, true);
    // Back, with the same permutation (an involution).
    values_.assign(m, m + 2 * n);
    for (int i = 0; i < n; ++i) {
        const int j = mirror[i];
        m[i] = width - values_[j];
        m[n + i] = values_[n + j];
    }
    return true;
}

void RefinementEnsemble::refine(ShapeRefiner& refiner, const cv::Mat& grey, cv::Mat& shape,
                                const RefinementEnsembleSettings& settings, const std::vector<int>& mirror)
{
    const int perturbed = std::max(0, std::min(settings.perturbed, kMaxPerturbedRefinements));
    // allFinite comes last because it reads the column as doubles, which the type and size tests
    // establish first.
    const bool usable = !refiner.empty() && shape.type() == CV_64F && shape.cols == 1 &&
                        shape.rows == 2 * refiner.pointCount() && allFinite(shape);
    if (!usable || (!settings.mirrored && perturbed == 0)) {
        refiner.refine(grey, shape);
        return;
    }
    shape.copyTo(start_);
    const int n = shape.rows / 2;
    // Sized for the plain run, the mirrored run and the longest perturbation list, 10 slots,
    // before references into the vector are taken.
    if (runs_.size() < static_cast<size_t>(2 + kMaxPerturbedRefinements))
        runs_.resize(2 + kMaxPerturbedRefinements);
    int count = 0;
    start_.copyTo(runs_[count]);
    refiner.refine(grey, runs_[count]);
    ++count;
    // A mirrored run that is left out does not raise count, so the next run takes its slot and the
    // merge does not see it.
    if (settings.mirrored && refineMirrored(refiner, grey, mirror, runs_[count]))
        ++count;
    if (perturbed > 0) {
        double m[4];
        referenceToImage(refiner.referenceShape, start_, m);
        // The square root of the determinant is the fit's scale in pixels per reference unit: a =
        // 60 and b = 80 give 100, so a shift setting of 0.02 moves the shape by 2 pixels.
        const double unit = std::sqrt(std::abs(m[0] * m[3] - m[1] * m[2]));
        const double cx = cv::mean(start_.rowRange(0, n))[0], cy = cv::mean(start_.rowRange(n, 2 * n))[0];
        for (int k = 0; k < perturbed; ++k) {
            const Perturbation& p = kPerturbations[k];
            const double factor = 1.0 + p.scale * settings.scale, angle = p.rotation * settings.scale;
            // The turn and scale about the start's centre, then the shift.
            Similarity move;
            move.a = factor * std::cos(angle);
            move.b = factor * std::sin(angle);
            // Without the shift term this translation maps (cx, cy) to itself, so turning and
            // scaling do not also move the shape across the picture.
            move.tx = cx - (move.a * cx - move.b * cy) + p.dx * settings.shift * unit;
            move.ty = cy - (move.b * cx + move.a * cy) + p.dy * settings.shift * unit;
            cv::Mat& run = runs_[count++];
            start_.copyTo(run);
            transformShape(run, move);
            refiner.refine(grey, run);
            transformShape(run, invertSimilarity(move));
        }
    }
    double* out = shape.ptr<double>();
    if (settings.median && count > 2) {
        values_.resize(count);
        for (int r = 0; r < 2 * n; ++r) {
            for (int k = 0; k < count; ++k)
                values_[k] = runs_[k].at<double>(r);
            std::nth_element(values_.begin(), values_.begin() + count / 2, values_.end());
            double middle = values_[count / 2];
            // nth_element leaves the smaller values in front, so their largest is the lower middle
            // one. For 1, 9, 3, 5 the upper middle is 5 and the lower 3, which gives 4.
            if (count % 2 == 0)
                middle = 0.5 * (middle + *std::max_element(values_.begin(), values_.begin() + count / 2));
            out[r] = middle;
        }
    } else {
        for (int r = 0; r < 2 * n; ++r) {
            double sum = 0.0;
            for (int k = 0; k < count; ++k)
                sum += runs_[k].at<double>(r);
            out[r] = sum / count;
        }
    }
    if (!allFinite(shape))
        start_.copyTo(shape);
}
