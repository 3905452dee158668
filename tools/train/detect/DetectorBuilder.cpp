/*
 * Runs face detectors over annotated pictures, scores their boxes and learns from them where a
 * starting shape belongs within a box. Detection returns one result per face in input order, and
 * scoring and fitting pair box k with face k, so the lists must stay parallel. detectionMatches is
 * the shared test for a hit: it feeds the score and keeps stray boxes out of the fitted mean.
 * fitHogPlacements repeats the fit for each HOG filter, and placedShape applies a fit to a box.
 */
#include "detect/DetectorBuilder.h"

#include "Metrics.h"
#include "Parallel.h"
#include "detect/ShapePlacement.h"
#include "SectionReadBack.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

// Only the cascade comes from `source`; its own reduction, step, neighbour count and smallest face
// are replaced by those in `settings`.
FaceDetector makeDetector(const FaceDetector& source, const DetectorSettings& settings)
{
    FaceDetector writer;
    writer.cascade = source.cascade;
    writer.reduction = settings.reduction;
    writer.pyramidStep = settings.pyramidStep;
    writer.requiredNeighbours = settings.requiredNeighbours;
    writer.smallestFace = settings.smallestFace;
    return readBack(writer);
}

// A hit needs the box's centre inside the shape's extent and a width of half to twice the extent's
// longer side. For a shape 100 wide and 120 high, widths from 60 to 240 pass. An empty box, as
// from a missed face, is no hit.
bool detectionMatches(const cv::Rect& rect, const cv::Mat& shape)
{
    if (rect.width <= 0 || rect.height <= 0)
        return false;
    const ShapeExtent e = shapeExtent(shape);
    const double cx = rect.x + rect.width / 2.0, cy = rect.y + rect.height / 2.0;
    const double side = std::max(e.maxX - e.minX, e.maxY - e.minY);
    return cx >= e.minX && cx <= e.maxX && cy >= e.minY && cy <= e.maxY && rect.width >= 0.5 * side &&
           rect.width <= 2.0 * side;
}

std::vector<cv::Rect> detectFaces(const FaceDetector& detector, const std::vector<const AnnotatedFace*>& faces,
                                  int threads, double* seconds)
{
    const int workers = workerCount(threads);
    std::vector<FaceDetector> detectors;
    DetectorSettings settings{detector.reduction, detector.pyramidStep, detector.requiredNeighbours,
                              detector.smallestFace};
    // One detector per worker number, so no two threads share one. The count and parallelFor below
    // both go by `threads` and must agree.
    for (int w = 0; w < workers; ++w)
        detectors.push_back(makeDetector(detector, settings));
    std::vector<cv::Rect> rects(faces.size());
    std::vector<double> times(faces.size(), 0.0);
    parallelFor(static_cast<int>(faces.size()), threads, [&](int k, int worker) {
        const auto start = std::chrono::steady_clock::now();
        rects[k] = detectors[worker].detect(faces[k]->grey);
        times[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    for (FaceDetector& d : detectors)
        d.release();
    if (seconds) {
        // The mean time of one detect call, not the elapsed time: 100 pictures at 20 ms each give
        // 0.02 however many workers shared them.
        double sum = 0.0;
        for (double t : times)
            sum += t;
        *seconds = faces.empty() ? 0.0 : sum / faces.size();
    }
    return rects;
}

// `rects` needs an entry for each face. A picture without a detection still counts as an image, so
// misses lower the hit rate.
DetectionScore scoreDetections(const std::vector<cv::Rect>& rects, const std::vector<const AnnotatedFace*>& faces)
{
    DetectionScore score;
    for (size_t k = 0; k < faces.size(); ++k) {
        ++score.images;
        score.hits += detectionMatches(rects[k], faces[k]->shape) ? 1 : 0;
    }
    return score;
}

std::vector<FoundFace> searchHogFaces(const std::vector<const AnnotatedFace*>& faces, int threads, double* seconds)
{
    FaceSearch::Settings settings;
    settings.cascadeFallback = false;
    // The HOG filters' faces alone: their placements are learnt here.
    settings.cnnNetwork.clear();
    std::vector<FaceSearch> searches(static_cast<size_t>(workerCount(threads)), FaceSearch(settings));
    std::vector<FoundFace> found(faces.size());
    std::vector<double> times(faces.size(), 0.0);
    parallelFor(static_cast<int>(faces.size()), threads, [&](int k, int worker) {
        const auto start = std::chrono::steady_clock::now();
        found[k] = searches[static_cast<size_t>(worker)].find(faces[k]->grey, nullptr);
        times[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    if (seconds) {
        double sum = 0.0;
        for (double t : times)
            sum += t;
        *seconds = faces.empty() ? 0.0 : sum / faces.size();
    }
    return found;
}

cv::Mat padInto640x480(const cv::Mat& frame)
{
    cv::Mat scaled = frame;
    // Frames are shrunk but never enlarged. 1280x720 gives a fit of 0.5 and becomes 640x360 with
    // 60 black rows above and below; 320x240 keeps its size and is placed at (160, 120).
    const double fit = std::min(640.0 / frame.cols, 480.0 / frame.rows);
    if (fit < 1.0)
        cv::resize(frame, scaled, cv::Size(), fit, fit, cv::INTER_AREA);
    cv::Mat out(480, 640, frame.type(), cv::Scalar::all(0));
    const int x = (640 - scaled.cols) / 2, y = (480 - scaled.rows) / 2;
    scaled.copyTo(out(cv::Rect(x, y, std::min(scaled.cols, 640), std::min(scaled.rows, 480))));
    return out;
}

// Averages the points' offsets from the box centre in units of the box, then splits the mean into
// a centred shape and the offset of its centre. `size` only sets the shape's units, as
// placement[0] is its inverse: with 0.01, a point 0.3 box widths from the centre is stored as
// 0.003 and scaled back by 100. Without a matching box the fit stays empty.
PlacementFit fitPlacement(const std::vector<cv::Mat>& shapes, const std::vector<cv::Rect>& rects, double size,
                          const std::vector<double>& rolls, bool symmetric)
{
    PlacementFit fit;
    if (shapes.empty())
        return fit;
    const int n = shapes[0].rows / 2;
    cv::Mat sum = cv::Mat::zeros(2 * n, 1, CV_64F);
    int used = 0;
    for (size_t k = 0; k < shapes.size(); ++k) {
        const cv::Rect& r = rects[k];
        if (!detectionMatches(r, shapes[k]))
            continue;
        // The tracker's centre, in integers.
        const int cx = r.x + r.width / 2, cy = r.y + r.height / 2;
        // `rolls` may be shorter than `shapes` or empty; boxes without an entry count as upright.
        const double roll = k < rolls.size() ? rolls[k] : 0.0;
        const double c = std::cos(roll), s = std::sin(roll);
        for (int i = 0; i < n; ++i) {
            double dx = shapes[k].at<double>(i) - cx, dy = shapes[k].at<double>(n + i) - cy;
            if (roll != 0.0) {
                // Turns the offset back by the roll into the face's own axes. At a roll of 90
                // degrees, an offset of (0, 10) becomes (10, 0).
                const double ux = c * dx + s * dy, uy = -s * dx + c * dy;
                dx = ux;
                dy = uy;
            }
            sum.at<double>(i) += dx / r.width;
            sum.at<double>(n + i) += dy / r.height;
        }
        ++used;
    }
    if (used == 0)
        return fit;
    cv::Mat mean = sum / used;
    const double mu = cv::mean(mean.rowRange(0, n))[0];
    const double mv = cv::mean(mean.rowRange(n, 2 * n))[0];
    // Centred so that the offset is carried by placement[2] and [3] alone. The mirroring below
    // relies on it too, as it negates x about 0.
    mean.rowRange(0, n) -= mu;
    mean.rowRange(n, 2 * n) -= mv;
    if (n == 68 && symmetric) {
        // Symmetric about its own vertical centre line.
        const std::vector<int>& flip = mirrorPermutation68();
        cv::Mat mirrored(mean.size(), CV_64F);
        for (int i = 0; i < n; ++i) {
            // Each point is averaged with its mirrored partner: x values of -0.21 and 0.19 become
            // -0.20 and 0.20.
            mirrored.at<double>(i) = -mean.at<double>(flip[i]);
            mirrored.at<double>(n + i) = mean.at<double>(n + flip[i]);
        }
        mean = 0.5 * (mean + mirrored);
    }
    fit.initialShape.create(2 * n, 1, CV_64F);
    for (int i = 0; i < n; ++i) {
        fit.initialShape.at<double>(i) = size * mean.at<double>(i);
        fit.initialShape.at<double>(n + i) = size * mean.at<double>(n + i);
    }
    fit.placement[0] = 1.0 / size;
    fit.placement[1] = 0.0;
    fit.placement[2] = mu;
    fit.placement[3] = mv;
    return fit;
}

std::vector<ShapePlacement> fitHogPlacements(const std::vector<const AnnotatedFace*>& faces,
                                             const std::vector<FoundFace>& found, int fewest)
{
    // Fits the boxes of one filter, or of all filters when `filter` is negative.
    const auto fitOf = [&](int filter) {
        std::vector<cv::Mat> shapes;
        std::vector<cv::Rect> rects;
        std::vector<double> rolls;
        // Matching is tested here as well as in fitPlacement, so that the count compared with
        // `fewest` covers just the pairs that enter the mean.
        for (size_t k = 0; k < faces.size() && k < found.size(); ++k)
            if (found[k].found() && (filter < 0 || found[k].filter == filter) &&
                detectionMatches(found[k].rect, faces[k]->shape)) {
                shapes.push_back(faces[k]->shape);
                rects.push_back(found[k].rect);
                rolls.push_back(found[k].roll);
            }
        ShapePlacement placement;
        // The common fit makes do with one face, a single filter needs `fewest`: with 50, a filter
        // with 49 matches returns an empty placement.
        if (static_cast<int>(shapes.size()) < (filter < 0 ? 1 : fewest))
            return placement;
        // The faces come with their mirror images: the frontal and the
        // common placement are symmetric by the data, the others must not be
        // made so.
        const PlacementFit fit = fitPlacement(shapes, rects, 0.01, rolls, false);
        placement.initialShape = fit.initialShape;
        for (int k = 0; k < 4; ++k)
            placement.values[k] = fit.placement[k];
        return placement;
    };
    // Without a single match the result is an empty list; otherwise it has five entries in filter
    // order.
    const ShapePlacement all = fitOf(-1);
    if (all.empty())
        return {};
    // dlib's frontal face detector has five filters.
    std::vector<ShapePlacement> placements;
    for (int filter = 0; filter < 5; ++filter) {
        const ShapePlacement own = fitOf(filter);
        // A filter with too few faces takes the common placement, so no entry is empty.
        placements.push_back(own.empty() ? all : own);
    }
    return placements;
}

// `initialShape` and `placement` must come from the same fit, since the shape's size and
// placement[0] cancel each other.
cv::Mat placedShape(const cv::Mat& initialShape, const double placement[4], const cv::Rect& rect, double roll)
{
    cv::Mat out;
    placeShape(initialShape, placement, rect, roll, out);
    return out;
}
