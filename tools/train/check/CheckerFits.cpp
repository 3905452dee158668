/*
 * Turns annotated photos into fits whose error against the annotation is known. For each face a
 * list of numbered starting shapes is built: the detector's own start, disturbed copies of the
 * annotation's start, rescaled detector placements and shapes with the head turned. The worker's
 * tracker then runs from each start, and the last frame's shape, view and error are kept. Faces
 * run in parallel, but seeds depend on the face index and results are gathered per face, so
 * scheduling changes neither the draws nor the order of the fits.
 */
#include "check/CheckerFits.h"

#include "FacePoses.h"
#include "Parallel.h"
#include "StillTracking.h"

#include <algorithm>
#include <cmath>

namespace {

struct Box {
    double cx = 0, cy = 0, size = 0;
};

// A shape is one column with the n x values first and the n y values below them, hence the two row
// ranges. The size is the longer side of the box.
Box boxOf(const cv::Mat& shape)
{
    const int n = shape.rows / 2;
    double minX, maxX, minY, maxY;
    cv::minMaxLoc(shape.rowRange(0, n), &minX, &maxX);
    cv::minMaxLoc(shape.rowRange(n, 2 * n), &minY, &maxY);
    return {0.5 * (minX + maxX), 0.5 * (minY + maxY), std::max(maxX - minX, maxY - minY)};
}

// The shape scaled and turned about its box centre, then moved.
cv::Mat moved(const cv::Mat& shape, double scale, double degrees, double dx, double dy)
{
    // The centre is that of the bounding box, not the mean of the points, so dense groups of
    // landmarks do not pull it.
    const Box box = boxOf(shape);
    const double angle = degrees * CV_PI / 180.0;
    Similarity s;
    s.a = scale * std::cos(angle);
    s.b = scale * std::sin(angle);
    // The translation is solved so that the box centre lands exactly dx, dy away from where it
    // was. With scale 0.5, no roll, centre (100, 100) and dy 20, tx is 50 and ty is 70, which
    // sends the centre to (100, 120).
    s.tx = box.cx + dx - (s.a * box.cx - s.b * box.cy);
    s.ty = box.cy + dy - (s.b * box.cx + s.a * box.cy);
    cv::Mat out = shape.clone();
    transformShape(out, s);
    return out;
}

} // namespace

const std::vector<double>& wrongViewYaws()
{
    // The position in this list becomes part of the start kind: -35 is kind 9, -65 is kind 11 and
    // 80 is kind 14. Reordering it renumbers the fits.
    static const std::vector<double> yaws{-35.0, 35.0, -65.0, 65.0, -80.0, 80.0};
    return yaws;
}

std::vector<cv::Mat> yawedStarts(LandmarkTracker& tracker, const cv::Mat& start, const std::vector<double>& degrees)
{
    ShapeModel& model = tracker.fitter.shapeModel;
    cv::Mat local, global, from, turned;
    // The pose and the local parameters are estimated once; each yaw then turns its own copy of
    // the pose, so the turns do not add up.
    model.estimateParameters(start, local, global);
    std::vector<cv::Mat> starts;
    for (const double d : degrees) {
        cv::Mat g = global.clone();
        turnPoseTo(model, local, g, d * CV_PI / 180.0, from, turned);
        cv::Mat shape;
        model.computeShape2D(local, g, shape);
        starts.push_back(shape.clone());
    }
    return starts;
}

std::vector<cv::Mat> hardStarts(const cv::Mat& aligned, const cv::Mat& annotated, unsigned seed)
{
    // Offsets are scaled by the annotated face, not by the start, so they mean the same share of
    // the face wherever the start lies. For a face of 200 pixels the quarter shift is 50 pixels.
    const double size = boxOf(annotated).size;
    cv::RNG rng(seed);
    const double direction = rng.uniform(0.0, 2.0 * CV_PI);
    const double sign = rng.uniform(0, 2) ? 1.0 : -1.0;
    // The position here plus one is the start kind. The vertical shift must stay last, because the
    // caller drops the last entry when near misses are not wanted.
    return {
        moved(aligned, 1.0 + rng.uniform(-0.08, 0.08), rng.uniform(-5.0, 5.0), rng.uniform(-0.08, 0.08) * size,
              rng.uniform(-0.08, 0.08) * size),
        moved(aligned, 0.5, 0.0, rng.uniform(-0.05, 0.05) * size, rng.uniform(0.1, 0.2) * size),
        moved(aligned, 1.5, 0.0, rng.uniform(-0.05, 0.05) * size, rng.uniform(-0.15, 0.0) * size),
        moved(aligned, 1.0, 0.0, 0.25 * size * std::cos(direction), 0.25 * size * std::sin(direction)),
        moved(aligned, 1.0, sign * rng.uniform(15.0, 30.0), 0.0, 0.0),
        moved(aligned, 1.0, 0.0, 0.0, (rng.uniform(0, 2) ? 1.0 : -1.0) * rng.uniform(0.1, 0.2) * size),
    };
}

std::vector<cv::Mat> scaledDetectionStarts(const cv::Mat& placed, const cv::Rect& box, unsigned seed)
{
    cv::RNG rng(seed);
    const double cx = box.x + 0.5 * box.width, cy = box.y + 0.5 * box.height;
    std::vector<cv::Mat> starts;
    for (const double scale : {rng.uniform(0.8, 0.9), rng.uniform(1.1, 1.2)}) {
        Similarity s;
        s.a = scale;
        s.b = 0.0;
        // Keeps the box centre fixed: with scale 0.8 and cx 100, tx is 20 and x = 100 maps to 80 +
        // 20 = 100.
        s.tx = cx - scale * cx;
        s.ty = cy - scale * cy;
        cv::Mat out = placed.clone();
        transformShape(out, s);
        starts.push_back(out);
    }
    return starts;
}

std::vector<CheckedFit> fitsFromHardStarts(const std::function<std::unique_ptr<FrameTracker>()>& makeTracker,
                                           const std::vector<const AnnotatedFace*>& faces, bool withDetection,
                                           bool nearMisses, const std::vector<double>& yaws, unsigned seed,
                                           int threads)
{
    // No more trackers are made than there are faces, and one is still made for an empty list.
    const int workers = std::min(workerCount(threads), std::max(1, static_cast<int>(faces.size())));
    std::vector<std::unique_ptr<FrameTracker>> trackers;
    for (int w = 0; w < workers; ++w)
        trackers.push_back(makeTracker());
    // One slot per face, written only by the worker that handles it, so no lock is needed.
    std::vector<std::vector<CheckedFit>> perFace(faces.size());
    parallelFor(static_cast<int>(faces.size()), workers, [&](int k, int worker) {
        FrameTracker& tracker = *trackers[static_cast<size_t>(worker)];
        const AnnotatedFace& face = *faces[static_cast<size_t>(k)];
        const unsigned faceSeed = seed * 7919u + static_cast<unsigned>(k) * 104729u + 3u;
        std::vector<std::pair<int, cv::Mat>> starts;
        // The empty shape stands for kind 0, where the tracker finds the face by itself.
        if (withDetection)
            starts.emplace_back(0, cv::Mat());
        const cv::Mat base = annotationStart(tracker.tracker(), face);
        const std::vector<cv::Mat> fromAnnotation = hardStarts(base, face.shape, faceSeed);
        // Kinds 1 to 5 always, the shifted near miss (6) only with the others.
        const size_t kept = nearMisses ? fromAnnotation.size() : fromAnnotation.size() - 1;
        for (size_t s = 0; s < kept; ++s)
            starts.emplace_back(static_cast<int>(s) + 1, fromAnnotation[s]);
        LandmarkTracker& parts = tracker.tracker();
        const FoundFace found =
            nearMisses && parts.usesHogDetector() ? parts.faceSearch.find(face.grey, nullptr) : FoundFace();
        if (found.found()) {
            cv::Mat placed;
            parts.starts.placedShape(found, placed);
            // The changed seed keeps these draws apart from those of hardStarts for the same face.
            // The kinds continue at 7 and 8 even when kind 6 was left out above, since they count
            // from the full list.
            const std::vector<cv::Mat> scaled = scaledDetectionStarts(placed, found.rect, faceSeed + 1u);
            for (size_t s = 0; s < scaled.size(); ++s)
                starts.emplace_back(static_cast<int>(fromAnnotation.size() + s) + 1, scaled[s]);
        }
        if (!yaws.empty()) {
            // From the frontal start a box gives (the initial shape aligned to
            // the annotation), turned aside as the frame policy's yawed starts are.
            cv::Mat aligned = parts.starts.initialShape.clone();
            // Unlike the base start above, this takes the initial shape for every face, whatever
            // its markup.
            transformShape(aligned, estimateSimilarity(aligned, face.shape));
            const std::vector<cv::Mat> yawed = yawedStarts(parts, aligned, yaws);
            for (size_t s = 0; s < yawed.size(); ++s)
                starts.emplace_back(static_cast<int>(CheckedFit::kYawedKinds + s), yawed[s]);
        }
        for (const auto& start : starts) {
            // Only the last of the three frames is judged; a start that has lost the face by then
            // gives no fit.
            const std::vector<StillFrame> frames = trackStill(tracker, face.grey, 3, start.second);
            if (!frames.back().result.faceFound)
                continue;
            CheckedFit fit;
            fit.face = k;
            fit.start = start.first;
            fit.shape = frames.back().shape;
            fit.error = fitError(frames.back().shape, face);
            fit.view = frames.back().result.view;
            perFace[static_cast<size_t>(k)].push_back(fit);
        }
    });
    std::vector<CheckedFit> fits;
    for (std::vector<CheckedFit>& f : perFace)
        fits.insert(fits.end(), f.begin(), f.end());
    return fits;
}
