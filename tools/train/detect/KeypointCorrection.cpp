/*
 * Measures how far a face's keypoint start misses its annotated pose and turns that into a yaw
 * gain and a scale slope. Each worker owns a tracker parsed from the same model text and writes
 * only the pair at its current face index, so no sum is shared between threads. The calling thread
 * then adds the pairs up and clamps the two results.
 */
#include "detect/KeypointCorrection.h"

#include "Metrics.h"
#include "Parallel.h"
#include "track/LandmarkTracker.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <memory>
#include <sstream>

namespace {

// One face's start and annotation: yaws (radians) and scales.
struct PosePair {
    // Stays false when no box centre falls on the face, which keeps that face out of the sums.
    bool counts = false;
    double startYaw = 0.0, startScale = 0.0, yaw = 0.0, scale = 0.0;
};

} // namespace

KeypointCorrectionFit fitKeypointCorrection(const std::string& modelText, const std::vector<const AnnotatedFace*>& faces,
                                            int threads)
{
    // One worker remains even for an empty face list, because the first tracker is read below.
    const int workers = std::min(workerCount(threads), std::max(1, static_cast<int>(faces.size())));
    std::vector<std::unique_ptr<LandmarkTracker>> trackers;
    for (int w = 0; w < workers; ++w) {
        std::istringstream in(modelText);
        // The classic locale keeps the decimal point a point whatever the global locale is.
        in.imbue(std::locale::classic());
        trackers.push_back(std::make_unique<LandmarkTracker>());
        trackers.back()->readSection(in);
    }
    KeypointCorrectionFit fit;
    fit.networkLoaded = trackers.front()->faceSearch.usesCnn();
    if (!fit.networkLoaded)
        return fit;
    std::vector<PosePair> pairs(faces.size());
    parallelFor(static_cast<int>(faces.size()), workers, [&](int k, int worker) {
        LandmarkTracker& tracker = *trackers[static_cast<size_t>(worker)];
        const AnnotatedFace& face = *faces[static_cast<size_t>(k)];
        const cv::Rect2d truth = shapeBounds(face.shape);
        for (const FoundFace& found : tracker.faceSearch.cnnFaces(face.grey)) {
            const cv::Point2d centre(found.rect.x + 0.5 * found.rect.width, found.rect.y + 0.5 * found.rect.height);
            if (!truth.contains(centre))
                continue;
            cv::Mat placed, local, global;
            tracker.starts.placedShape(found, placed);
            ShapeModel& model = tracker.fitter.shapeModel;
            model.estimateParameters(placed, local, global);
            PosePair& p = pairs[static_cast<size_t>(k)];
            p.startYaw = global.at<double>(2);
            p.startScale = global.at<double>(0);
            model.estimateParameters(face.shape, local, global);
            p.yaw = global.at<double>(2);
            p.scale = global.at<double>(0);
            // The scale test also protects the division by startScale in the sums.
            p.counts = p.startScale > 0.0 && p.scale > 0.0 && std::isfinite(p.startYaw) && std::isfinite(p.yaw);
            break; // the strongest box on the face
        }
    });
    // Sums in the faces' order: the same whatever the thread count.
    double yy = 0.0, yt = 0.0, aa = 0.0, ar = 0.0;
    const double turned = 10.0 * CV_PI / 180.0;
    for (const PosePair& p : pairs) {
        if (!p.counts)
            continue;
        ++fit.faces;
        const double a = std::fabs(p.startYaw);
        aa += a * a;
        // A start yaw of 0.5 with scales 1.1 and 1.0 adds 0.05 here and 0.25 to aa, a slope of
        // 0.2.
        ar += a * (p.scale / p.startScale - 1.0);
        if (a >= turned && p.startYaw * p.yaw > 0.0) {
            ++fit.turnedFaces;
            yy += p.startYaw * p.startYaw;
            yt += p.startYaw * p.yaw;
        }
    }
    // Without a turned face yy is 0 and the gain keeps its default.
    if (yy > 0.0)
        fit.correction.yawGain = std::min(2.0, std::max(0.5, yt / yy));
    if (aa > 0.0)
        fit.correction.scaleSlope = std::min(1.0, std::max(-1.0, ar / aa));
    return fit;
}
