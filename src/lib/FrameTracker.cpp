#include "FrameTracker.h"

#include <algorithm>
#include <cmath>

namespace {

// Rounds of the parameter estimation from the refined shape, started from
// the fit's own parameters: the refined shape lies near the fit, and two
// rounds track the validation clips and photos as well as the full
// estimation from zero (which takes its 100 rounds, 2.5 ms, on these shapes).
const int kRefinedShapeRounds = 2;

} // namespace

FrameTracker::FrameTracker(const TrackingSettings& settings) : settings_(settings) {}

FrameTracker::FrameTracker(const std::string& modelPath, const TrackingSettings& settings)
    : settings_(settings)
{
    load(modelPath);
}

void FrameTracker::load(const std::string& modelPath)
{
    tracker_.load(modelPath);
    restart();
}

FrameResult FrameTracker::track(const cv::Mat& image)
{
    const int status = tracker_.track(image, nextWindows(), settings_.framesPerDetection,
                                      settings_.iterations, settings_.clamp, settings_.tolerance,
                                      settings_.checkFailure);
    const FrameResult result = conclude(status);
    refine(result);
    return result;
}

FrameResult FrameTracker::trackFrom(const cv::Mat& image, const cv::Mat& startShape)
{
    const int status =
        tracker_.trackFrom(image, startShape, nextWindows(), settings_.iterations,
                           settings_.clamp, settings_.tolerance, settings_.checkFailure);
    const FrameResult result = conclude(status);
    refine(result);
    return result;
}

void FrameTracker::refine(const FrameResult& result)
{
    if (!result.faceFound) {
        // Nothing was fitted: the shape stays, and so does nothing to blend.
        blendable_ = false;
        return;
    }
    cv::Mat& shape = tracker_.shape;
    shape.copyTo(fitted_);
    ShapeRefiner& refiner = tracker_.refiner;
    if (!settings_.refine || refiner.empty()) {
        blendable_ = false;
        return;
    }
    refiner.refine(tracker_.greyFrame, shape);
    const double blend = settings_.refinementBlend;
    if (blend < 1.0) {
        // Continued from the frame before: blend with its refinement, which
        // moves with the fit because it is held in the fit's own frame.
        const bool continued = blendable_ && !result.startedFromDetection;
        referenceOffset(refiner.referenceShape, fitted_, shape, fitted_, newOffset_);
        if (continued)
            cv::addWeighted(newOffset_, blend, offset_, 1.0 - blend, 0.0, offset_);
        else
            newOffset_.copyTo(offset_);
        fitted_.copyTo(shape);
        addReferenceOffset(refiner.referenceShape, shape, offset_);
    }
    if (settings_.continueFromRefined && result.tracked) {
        LandmarkFitter& fitter = tracker_.fitter;
        fitter.shapeModel.estimateParametersFrom(shape, fitter.localParams, fitter.globalParams,
                                                 kRefinedShapeRounds);
    }
    if (settings_.steadiness > 0.0) {
        // Steadiness: a point moves from where it was published in the frame
        // before by the share min(1, d / limit) of its displacement d, so that
        // small displacements are damped and large ones pass whole.
        const bool continued = blendable_ && !result.startedFromDetection && published_.size() == shape.size();
        if (continued) {
            double m[4];
            referenceToImage(refiner.referenceShape, shape, m);
            const double limit = settings_.steadiness * std::sqrt(std::abs(m[0] * m[3] - m[1] * m[2]));
            const int n = shape.rows / 2;
            double* s = shape.ptr<double>();
            const double* p = published_.ptr<double>();
            for (int i = 0; i < n; ++i) {
                const double dx = s[i] - p[i], dy = s[n + i] - p[n + i];
                const double share = limit > 0.0 ? std::min(1.0, std::hypot(dx, dy) / limit) : 1.0;
                s[i] = p[i] + share * dx;
                s[n + i] = p[n + i] + share * dy;
            }
        }
        shape.copyTo(published_);
    }
    blendable_ = result.tracked;
}

FrameResult FrameTracker::conclude(int status)
{
    const FrameStart& start = tracker_.lastStart;
    FrameResult result;
    result.tracked = status == 0;
    result.startedFromDetection = start.fromDetection;
    result.face = start.face;
    result.faceFound = start.fromShape || (start.face.width > 0 && start.face.height > 0);
    result.view = result.faceFound ? tracker_.fitter.selectView() : -1;

    // A frame that was not tracked leaves nothing to continue from: the next
    // one detects, and fits coarse to fine.
    if (!result.tracked)
        tracker_.requestDetection();
    lastFrameFailed_ = !result.tracked;
    return result;
}

void FrameTracker::requestDetection() { tracker_.requestDetection(); }

void FrameTracker::restart()
{
    tracker_.requestDetection();
    lastFrameFailed_ = true;
    blendable_ = false;
    fitted_.release();
}

const std::vector<int>& FrameTracker::nextWindows() const
{
    return lastFrameFailed_ ? settings_.wideWindows : settings_.narrowWindows;
}

const cv::Mat& FrameTracker::visibility(int view) const
{
    static const cv::Mat none;
    const std::vector<cv::Mat>& all = tracker_.fitter.visibility;
    return view >= 0 && static_cast<size_t>(view) < all.size() ? all[static_cast<size_t>(view)]
                                                               : none;
}
