/*
 * Collects the shapes a tracker settles on when a detector fires on photos meant as negatives.
 * negativePhotos turns a folder into a list of grey pictures; fitsOnNegatives searches each
 * picture for boxes and runs the tracker from five starts per box. Each worker has its own tracker
 * and search, and each picture its own result list, so no two workers write to the same object
 * here. The lists are joined in picture order at the end, whichever worker finished first.
 */
#include "check/NegativeFits.h"

#include "Parallel.h"
#include "StillTracking.h"
#include "detect/FaceSearch.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace {

// `shape` turned by `degrees` and scaled by `scale` about `centre`.
cv::Mat movedShape(const cv::Mat& shape, cv::Point2d centre, double degrees, double scale)
{
    // A shape is one column with all x values first, then all y values, so point i is at rows i
    // and i + n.
    const int n = shape.rows / 2;
    // At 0 degrees and scale 0.85, c is 0.85 and s is 0: a point 100 pixels right of the centre
    // lands 85 pixels right of it. As y grows downwards, positive degrees turn clockwise on the
    // picture.
    const double c = scale * std::cos(degrees * CV_PI / 180.0), s = scale * std::sin(degrees * CV_PI / 180.0);
    cv::Mat out(shape.size(), CV_64F);
    for (int i = 0; i < n; ++i) {
        const double x = shape.at<double>(i) - centre.x, y = shape.at<double>(i + n) - centre.y;
        out.at<double>(i) = centre.x + c * x - s * y;
        out.at<double>(i + n) = centre.y + s * x + c * y;
    }
    return out;
}

} // namespace

std::vector<AnnotatedFace> negativePhotos(const std::string& folder, int* heldOut)
{
    std::vector<std::string> files;
    // With an error code the iterator's constructor does not throw for a folder that cannot be
    // opened; the loop then sees no entries and the result is empty.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".jpg" || ext == ".png"))
            files.push_back(entry.path().string());
    }
    // Directory iteration has no fixed order, and the split goes by index, so without the sort a
    // photo could change sides between runs.
    std::sort(files.begin(), files.end());
    std::vector<AnnotatedFace> photos;
    int left = 0;
    for (size_t k = 0; k < files.size(); ++k) {
        // Decided before the file is read: an unreadable photo still takes up its index and does
        // not shift the split for those after it.
        if (isValidationIndex(k)) {
            ++left;
            continue;
        }
        AnnotatedFace photo;
        photo.name = files[k];
        photo.grey = cv::imread(files[k], cv::IMREAD_GRAYSCALE);
        if (photo.grey.empty())
            continue;
        AnnotatedFace mirrored;
        mirrored.name = files[k] + " (mirrored)";
        cv::flip(photo.grey, mirrored.grey, 1);
        photos.push_back(photo);
        photos.push_back(mirrored);
    }
    if (heldOut)
        *heldOut = left;
    return photos;
}

std::vector<NegativeFit> fitsOnNegatives(const std::function<std::unique_ptr<FrameTracker>()>& makeTracker,
                                         const std::vector<AnnotatedFace>& photos, int threads)
{
    // No more workers than pictures, and at least one even for an empty list.
    const int workers = std::min(workerCount(threads), std::max(1, static_cast<int>(photos.size())));
    std::vector<std::unique_ptr<FrameTracker>> trackers;
    std::vector<FaceSearch> searches;
    for (int w = 0; w < workers; ++w) {
        trackers.push_back(makeTracker());
        // Only the two CNN scores differ from the tracker's own search settings; they are changed
        // in a copy.
        FaceSearch::Settings settings = trackers.back()->tracker().faceSearch.settings();
        settings.cnnMinScore = kNegativeCnnScore;
        settings.cnnFrontalMinScore = kNegativeCnnScore;
        searches.emplace_back(settings);
    }
    std::vector<std::vector<NegativeFit>> perPhoto(photos.size());
    parallelFor(static_cast<int>(photos.size()), workers, [&](int k, int worker) {
        FrameTracker& tracker = *trackers[static_cast<size_t>(worker)];
        FaceSearch& search = searches[static_cast<size_t>(worker)];
        const cv::Mat& grey = photos[static_cast<size_t>(k)].grey;
        std::vector<FoundFace> faces = search.cnnFaces(grey);
        std::vector<FaceSearch::Stage> hogStages = search.stages();
        // The CNN has already been run above with all its faces kept, so its stages are dropped
        // here and find can only return a box from the remaining ones.
        hogStages.erase(std::remove_if(hogStages.begin(), hogStages.end(),
                                       [](FaceSearch::Stage s) {
                                           return s == FaceSearch::Stage::Cnn || s == FaceSearch::Stage::CnnTiles;
                                       }),
                        hogStages.end());
        const FoundFace hog = search.find(hogStages, grey, nullptr);
        if (hog.found())
            faces.push_back(hog);
        for (const FoundFace& face : faces) {
            cv::Mat placed;
            tracker.tracker().starts.placedShape(face, placed);
            const cv::Point2d centre(face.rect.x + 0.5 * face.rect.width, face.rect.y + 0.5 * face.rect.height);
            const std::vector<cv::Mat> starts = {placed, movedShape(placed, centre, 0.0, 0.85),
                                                 movedShape(placed, centre, 0.0, 1.15),
                                                 movedShape(placed, centre, 15.0, 1.0),
                                                 movedShape(placed, centre, -15.0, 1.0)};
            for (const cv::Mat& start : starts) {
                const std::vector<StillFrame> frames = trackStill(tracker, grey, 3, start);
                // Only the last frame counts: a start from which the tracker has lost the face by
                // then adds no fit.
                if (!frames.back().result.faceFound)
                    continue;
                perPhoto[static_cast<size_t>(k)].push_back({k, frames.back().shape, frames.back().result.view});
            }
        }
    });
    std::vector<NegativeFit> fits;
    for (std::vector<NegativeFit>& f : perPhoto)
        fits.insert(fits.end(), f.begin(), f.end());
    return fits;
}
