#include "detect/FaceSearch.h"

#include "detect/KeypointPlacement.h"

#include <algorithm>
#include <cmath>

namespace {

// Frames with more pixels than this (640 x 480) are scanned whole at least
// at the height of a 4:3 frame of the whole scan's pixels (scanOf).
const double kWideScanFramePixels = 640.0 * 480.0;

// The cascade's cost in HOG scan pixels per frame pixel: on a 640 x 480
// frame it takes about as long as HOG scans of seven times its pixels
// (130 ms against 4.7 ms for the whole scan's 76800 pixels), on a 320 x 240
// one about six times.
const double kCascadePixelsPerFramePixel = 7.0;

// The CNN detector's cost in HOG scan pixels per square it looks at: its
// network (128 x 128 input, whatever the square's size) takes 2.0 ms on one
// core, the whole scan's 76800 pixels 4.3 ms (docs/detectors.md).
const double kCnnPixelsPerSquare = 36000.0;

// dlib's filters' window (pixels of the scan): the smallest face box a HOG
// scan finds.
const double kHogWindow = 80.0;

} // namespace

std::vector<FaceSearch::Stage> FaceSearch::stages() const
{
    std::vector<Stage> list = quickStages();
    const std::vector<Stage> fallbacks = fallbackStages();
    list.insert(list.end(), fallbacks.begin(), fallbacks.end());
    // The slightly rolled scans, in the search that runs every stage alone,
    // after the between scan.
    const auto between = std::find(list.begin(), list.end(), Stage::Between) + 1;
    list.insert(between, {Stage::SlightlyRolledClockwise, Stage::SlightlyRolledAnticlockwise});
    return list;
}

std::vector<FaceSearch::Stage> FaceSearch::quickStages() const
{
    std::vector<Stage> list;
    if (!lastFace_.empty())
        list.push_back(Stage::NearLastFace);
    list.push_back(Stage::Whole);
    if (cnn_.loaded())
        list.push_back(Stage::Cnn);
    return list;
}

std::vector<FaceSearch::Stage> FaceSearch::fallbackStages() const
{
    // The rolled scans before the finer one, which finds fewer of the faces
    // the whole scan misses for more pixels (see the header).
    std::vector<Stage> list{Stage::Between, Stage::RolledClockwise, Stage::RolledAnticlockwise, Stage::Finer};
    if (cnn_.loaded())
        list.push_back(Stage::CnnTiles);
    if (settings_.cascadeFallback)
        list.push_back(Stage::Cascade);
    return list;
}

double FaceSearch::wholeScale(cv::Size frame) const
{
    const double pixels = static_cast<double>(frame.width) * frame.height;
    // The whole scan's pixels; for a camera frame above 640 x 480 at least
    // the height a 4:3 frame of those pixels has, so that a face of a
    // quarter of the height is found in a wide frame (16:9) as in a 4:3 one
    // (frames up to 640 x 480 are scanned as they always were). Small frames
    // are scanned as they are, never enlarged by the whole scan.
    const double byPixels = pixels > 0.0 ? std::sqrt(settings_.wholePixels / pixels) : 1.0;
    const double byHeight = pixels > kWideScanFramePixels && frame.height > 0
                                ? std::sqrt(0.75 * settings_.wholePixels) / frame.height
                                : 0.0;
    return std::min(1.0, std::max(byPixels, byHeight));
}

HogScan FaceSearch::scanOf(Stage stage, cv::Size frame) const
{
    HogScan scan;
    const double whole = wholeScale(frame);
    switch (stage) {
    case Stage::NearLastFace:
        return nearScan(lastFace_, frame);
    case Stage::Whole:
        scan.scale = whole;
        break;
    case Stage::Between:
        scan.scale = std::sqrt(5.0 / 6.0) * whole;
        break;
    case Stage::Finer:
        scan.scale = 2.0 * whole;
        break;
    case Stage::SlightlyRolledClockwise:
    case Stage::SlightlyRolledAnticlockwise:
        scan.scale = settings_.slightlyRolledResolution * whole;
        scan.rollDegrees =
            stage == Stage::SlightlyRolledClockwise ? settings_.slightRollDegrees : -settings_.slightRollDegrees;
        break;
    case Stage::RolledClockwise:
    case Stage::RolledAnticlockwise:
        scan.scale = settings_.rolledResolution * whole;
        scan.rollDegrees = stage == Stage::RolledClockwise ? settings_.rollDegrees : -settings_.rollDegrees;
        break;
    case Stage::Cnn:
    case Stage::CnnTiles:
    case Stage::Cascade:
        scan.scale = 0.0;
        break;
    }
    return scan;
}

std::vector<FoundFace> FaceSearch::stageFaces(Stage stage, const cv::Mat& grey, FaceDetector* cascade)
{
    if (stage == Stage::Cascade) {
        FoundFace result;
        if (cascade == nullptr || !settings_.cascadeFallback)
            return {};
        result.rect = cascade->detect(grey);
        if (result.rect.width > 0 && result.rect.height > 0)
            result.source = FoundFace::Source::Cascade;
        return result.found() ? std::vector<FoundFace>{result} : std::vector<FoundFace>();
    }
    if (stage == Stage::Cnn)
        return cnnFaces(grey);
    if (stage == Stage::CnnTiles) {
        std::vector<CnnFace> faces;
        for (const cv::Rect& tile : cnnTiles(grey.size())) {
            const std::vector<CnnFace> found = cnn_.detect(grey, tile, settings_.cnnTilesMinScore);
            faces.insert(faces.end(), found.begin(), found.end());
        }
        return acceptedCnnFaces(faces);
    }
    const HogScan scan = scanOf(stage, grey.size());
    if (!(scan.scale > 0.0))
        return {};
    return foundFaces(hog_.detect(grey, scan));
}

HogScan FaceSearch::nearScan(const cv::Rect& face, cv::Size frame) const
{
    HogScan scan;
    const double side = std::max(face.width, face.height);
    if (side <= 0.0)
        return HogScan{cv::Rect(), 0.0, 0.0};
    const double half = 0.5 * settings_.nearRegion * side;
    const double cx = face.x + 0.5 * face.width;
    const double cy = face.y + 0.5 * face.height;
    const cv::Rect square(static_cast<int>(std::floor(cx - half)), static_cast<int>(std::floor(cy - half)),
                          static_cast<int>(std::ceil(2.0 * half)), static_cast<int>(std::ceil(2.0 * half)));
    scan.region = square & cv::Rect(0, 0, frame.width, frame.height);
    // Never finer than twice the frame, never coarser than the whole scan.
    scan.scale = std::max(wholeScale(frame), std::min(2.0, settings_.nearSide / side));
    return scan;
}

std::vector<FoundFace> FaceSearch::facesNear(const cv::Mat& grey, const cv::Rect& face)
{
    const HogScan scan = nearScan(face, grey.size());
    if (!(scan.scale > 0.0) || scan.region.empty())
        return {};
    return foundFaces(hog_.detect(grey, scan));
}

FoundFace FaceSearch::run(Stage stage, const cv::Mat& grey, FaceDetector* cascade)
{
    return chosenFace(stageFaces(stage, grey, cascade));
}

FoundFace FaceSearch::find(const std::vector<Stage>& stages, const cv::Mat& grey, FaceDetector* cascade)
{
    for (const Stage stage : stages) {
        const FoundFace face = run(stage, grey, cascade);
        if (face.found())
            return face;
    }
    return FoundFace();
}

double FaceSearch::scanPixels(Stage stage, cv::Size frame) const
{
    if (stage == Stage::Cascade)
        return settings_.cascadeFallback ? kCascadePixelsPerFramePixel * frame.area() : 0.0;
    if (stage == Stage::Cnn || stage == Stage::CnnTiles) {
        if (!cnn_.loaded() || frame.empty())
            return 0.0;
        return kCnnPixelsPerSquare * (stage == Stage::Cnn ? 1.0 : static_cast<double>(cnnTiles(frame).size()));
    }
    // As HogFaceDetector::detect resamples the scan's region.
    const HogScan scan = scanOf(stage, frame);
    if (!(scan.scale > 0.0) || !std::isfinite(scan.scale))
        return 0.0;
    const cv::Rect whole(0, 0, frame.width, frame.height);
    const cv::Rect region = scan.region.empty() ? whole : (scan.region & whole);
    return static_cast<double>(std::lround(region.width * scan.scale)) *
           static_cast<double>(std::lround(region.height * scan.scale));
}

void FaceSearch::runRecorded(const std::vector<Stage>& stages, const cv::Mat& grey, FaceDetector* cascade,
                             std::size_t wanted, const NewFaceTest& isNew, std::vector<FoundFace>& found)
{
    // Per face found, the smallest box its stage finds (0: not known).
    std::vector<double> smallest(found.size(), 0.0);
    for (const Stage stage : stages) {
        if (found.size() >= wanted)
            return;
        credit_ -= scanPixels(stage, grey.size());
        lastStages_.push_back(stage);
        const HogScan scan = scanOf(stage, grey.size());
        const double stageSmallest = scan.scale > 0.0 ? kHogWindow / scan.scale : 0.0;
        addStageFaces(stageFaces(stage, grey, cascade), stageSmallest, wanted, isNew, found, smallest);
    }
}

FoundFace FaceSearch::search(const cv::Mat& grey, FaceDetector* cascade)
{
    const std::vector<FoundFace> faces = searchFaces(grey, cascade, 1, NewFaceTest());
    return faces.empty() ? FoundFace() : faces.front();
}

std::vector<FoundFace> FaceSearch::searchFaces(const cv::Mat& grey, FaceDetector* cascade, std::size_t wanted,
                                               const NewFaceTest& isNew)
{
    lastStages_.clear();
    failedBefore_ = failedSearches_;
    std::vector<FoundFace> faces;
    if (failedSearches_ == 0) {
        runRecorded(stages(), grey, cascade, wanted, isNew, faces);
        credit_ = 0.0;
        nextFallback_ = 0;
    } else {
        const Settings::Schedule& schedule = settings_.schedule;
        // A wide frame's whole scan is larger (wholeScale), and so is the
        // credit by the same share: its stages come round as a 4:3 frame's.
        credit_ += schedule.pixelsPerSearch *
                   std::max(1.0, scanPixels(Stage::Whole, grey.size()) / settings_.wholePixels);
        const std::size_t every = static_cast<std::size_t>(std::max(1, schedule.quickEvery));
        if (failedSearches_ % every == 0) {
            std::vector<Stage> quick = quickStages();
            if (failedSearches_ > static_cast<std::size_t>(std::max(0, schedule.nearSearches)))
                quick.erase(std::remove(quick.begin(), quick.end(), Stage::NearLastFace), quick.end());
            runRecorded(quick, grey, cascade, wanted, isNew, faces);
        }
        const std::vector<Stage> fallbacks = fallbackStages();
        if (faces.size() < wanted && !fallbacks.empty()) {
            const Stage next = fallbacks[nextFallback_ % fallbacks.size()];
            if (credit_ >= scanPixels(next, grey.size())) {
                ++nextFallback_;
                runRecorded({next}, grey, cascade, wanted, isNew, faces);
            }
        }
    }
    failedSearches_ = faces.empty() ? failedSearches_ + 1 : 0;
    return faces;
}

std::vector<FoundFace> FaceSearch::wholeFrameFaces(const cv::Mat& grey)
{
    return foundFaces(hog_.detect(grey, scanOf(Stage::Whole, grey.size())));
}

std::vector<FoundFace> FaceSearch::cnnFaces(const cv::Mat& grey)
{
    return acceptedCnnFaces(cnn_.detect(grey, cv::Rect(), settings_.cnnMinScore));
}

FoundFace FaceSearch::cnnFaceOn(const cv::Mat& grey, const cv::Rect& box)
{
    FoundFace best;
    const double side = cnnOnFaceSides * std::max(box.width, box.height);
    if (!cnn_.loaded() || !(side > 0.0))
        return best;
    const double cx = box.x + 0.5 * box.width, cy = box.y + 0.5 * box.height;
    const cv::Rect square(static_cast<int>(std::floor(cx - 0.5 * side)), static_cast<int>(std::floor(cy - 0.5 * side)),
                          static_cast<int>(std::ceil(side)), static_cast<int>(std::ceil(side)));
    const cv::Rect region = square & cv::Rect(0, 0, grey.cols, grey.rows);
    if (region.empty())
        return best;
    double bestOverlap = cnnOnFaceOverlap;
    for (const FoundFace& face : cnnFoundFaces(cnn_.detect(grey, region, settings_.cnnMinScore))) {
        const double shared = (face.rect & box).area();
        const double overlap = shared / (face.rect.area() + box.area() - shared);
        if (overlap >= bestOverlap) {
            bestOverlap = overlap;
            best = face;
        }
    }
    return best;
}

std::vector<FoundFace> FaceSearch::acceptedCnnFaces(const std::vector<CnnFace>& faces) const
{
    std::vector<CnnFace> accepted;
    for (const CnnFace& face : faces) {
        double yaw = 0.0;
        cv::Mat start;
        const bool turned = !shapeMean_.empty() && placeByKeypoints(shapeMean_, face.keypoints, start, &yaw) &&
                            std::fabs(yaw) * 180.0 / CV_PI >= settings_.cnnFrontalYaw;
        if (face.score >= (turned ? settings_.cnnMinScore : settings_.cnnFrontalMinScore))
            accepted.push_back(face);
    }
    return cnnFoundFaces(accepted);
}

std::vector<cv::Rect> FaceSearch::cnnTiles(cv::Size frame)
{
    // Squares of two thirds of the shorter side, half a square apart,
    // spread evenly from edge to edge.
    const int side = static_cast<int>(std::lround(2.0 * std::min(frame.width, frame.height) / 3.0));
    if (side <= 0)
        return {};
    const auto starts = [side](int length) {
        const int count = 1 + static_cast<int>(std::ceil((length - side) / (0.5 * side)));
        std::vector<int> list;
        for (int k = 0; k < count; ++k)
            list.push_back(count > 1 ? static_cast<int>(std::lround(k * double(length - side) / (count - 1))) : 0);
        return list;
    };
    std::vector<cv::Rect> tiles;
    for (const int y : starts(frame.height))
        for (const int x : starts(frame.width))
            tiles.push_back(cv::Rect(x, y, side, side));
    return tiles;
}
