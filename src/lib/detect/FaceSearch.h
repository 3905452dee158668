#pragma once
// Where and how finely the face is looked for in a frame. The HOG detector
// (HogFaceDetector) runs in stages, each only when the ones before it found
// nothing:
//   1. near the last face: a square of about twice its size around the
//      place where a face was last seen, resampled so that a face of the
//      same size is about 100 pixels (only while such a place is known);
//   2. whole: the frame resampled to a fixed number of pixels (320 x 240 by
//      default), so that the cost does not grow with the camera's
//      resolution; a frame of more than 640 x 480 pixels that is wider than
//      4:3 to the height a 4:3 frame of those pixels has (240: 427 x 240 for
//      16:9); it finds faces of about a quarter of the frame's height and
//      more;
//   3. between: the frame at sqrt(5/6) of the whole scan's resolution, whose
//      pyramid levels fall between those of the whole scan (faces near the
//      filters' threshold are often found at one sampling and not at the
//      other);
//   4. and 5. slightly rolled: the frame turned by +15 and -15 degrees, at
//      1.2 times the whole scan's resolution, for faces in the seam between
//      the roll the upright filters allow and the rolled scans (a head tilted
//      by 10 to 20 degrees, the most common roll the whole scan misses); in
//      a search that runs all stages only (see below);
//   6. and 7. rolled: the frame turned by +25 and -25 degrees, at 1.4 times
//      the whole scan's resolution, for faces rolled further;
//   8. finer: the frame at twice the whole scan's resolution, for faces down
//      to half the smallest the whole scan finds; after the turned scans,
//      which cost a third to a half of its pixels each and find as many of
//      the faces the whole scan misses or more. On the frames of the 241
//      validation clips that the whole scan misses: each slightly rolled
//      scan finds 49-52% of them, each rolled one 39-42%, the finer 37%;
//      both slightly rolled ones 68%, both rolled ones 65%, all four 77%;
//   9. and 10. the CNN detector (CnnFaceDetector), where its network is
//      installed: on the whole frame right after the whole scan (3a), for
//      faces turned beyond what the HOG filters find (up to profile; 2 ms
//      a frame on one core whatever the frame's size), and, after the finer
//      scan, on six overlapping squares of two thirds of the frame's
//      height (3 x 2 on a 640 x 480 frame), for faces down to about a
//      sixth of the frame's height, smaller than the finer scan finds (see
//      docs/detectors.md); without the network the search is the HOG
//      stages alone, as before;
//   11. the cascade (FaceDetector), where enabled (not by default).
// A search of a frame in a sequence (search()) runs all stages when the
// search before found a face that was tracked from (a face whose fit failed
// is dismissed: dismissFound()), and at the first search and after
// startSearchesAfresh(); the face is most likely in view then (a run starts
// or a track was just lost), so that search alone also runs the slightly
// rolled scans (on the validation clips it finds every face that any of the
// scans finds in a first frame; taking turns on the budget below as well,
// they made the finer scan come round later and a small face on the shared
// video small-face-stage be found later). The searches after one that found nothing follow
// the Schedule of the settings, which depends on the frames alone (their
// count and sizes), never on the clock:
//   - the whole scan runs in every quickEvery-th of them, with the scan
//     near the last face in those among the first nearSearches and the
//     CNN detector on the whole frame after it (the quick stages);
//   - each of them earns pixelsPerSearch scan pixels of credit (a wide
//     frame whose whole scan is larger than wholePixels, that many more),
//     and every
//     stage it runs spends its scan pixels (scanPixels(): the pixels of the
//     resampled, possibly turned image the filters look at, which the
//     HOG scan's time follows; the cascade is charged as a HOG scan of seven
//     times the frame's pixels, the CNN detector as one of 36000 pixels per
//     square it looks at, about what they take);
//   - the whole (and near) scan runs when it is due even where the credit
//     does not cover it (the credit goes below zero); when it found nothing,
//     the next of the other stages (3, 6 to 8, 10, 11), taken in turn, runs where the
//     credit covers its pixels, at most one per search.
// So over a stretch of searches that find nothing, a search scans on
// average pixelsPerSearch pixels or, where the due scans alone need more,
// theirs; one search scans at most the quick stages and one other.
// The default schedule (the synchronous search of a video file's frames):
// the whole scan in every third search, 0.65 of its 320 x 240 pixels per
// search on average, which is about three continued frames' time; a face
// that comes into view is found within three frames by the whole scan, the
// near scan goes with it for a second of frames (at 30 frames/s) after the
// loss, and the other stages come round in about 30 searches (on 640 x 480
// frames the rolled scans first run in the 8th and 14th search after a
// loss, the finer one in the 26th; with a last face, whose near scan shares
// the budget, in the 17th, 35th and 47th). everySearch() runs the quick
// stages and the next other stage in every search, with no budget (the
// detection worker's search, which keeps no frame waiting). find() always
// runs them all.
// The first stage that finds a face gives the result: the largest of its
// faces that are at least half as strong as its strongest (a weak false box
// beside the real face, often larger, is passed over).
// searchFaces() is the same search for several faces at once (a tracker
// that follows more than one): the stages as search() chooses them, each
// giving every strong face that the caller does not follow yet, and a
// search that runs all stages goes on through them until it has as many as
// the caller wants.

#include "detect/CnnFaceDetector.h"
#include "detect/FaceDetector.h"
#include "detect/FoundFace.h"
#include "detect/HogFaceDetector.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

class FaceSearch {
public:
    enum class Stage {
        NearLastFace,
        Whole,
        Between,
        Finer,
        SlightlyRolledClockwise,
        SlightlyRolledAnticlockwise,
        RolledClockwise,
        RolledAnticlockwise,
        Cnn,
        CnnTiles,
        Cascade
    };

    struct Settings {
        double wholePixels = 320.0 * 240.0; // resampled size of the whole-frame scan
        double slightRollDegrees = 15.0;
        double slightlyRolledResolution = 1.2; // slightly rolled scans, relative to the whole scan
        double rollDegrees = 25.0;
        double rolledResolution = 1.4;      // rolled scans, relative to the whole scan
        double nearSide = 100.0;            // the last face's side in the near scan, pixels
        double nearRegion = 2.2;            // the near scan's square, in last-face sides
        // The cascade after the HOG stages: off, since on face-free pictures
        // it finds far more false faces than it finds real ones on photos.
        bool cascadeFallback = false;
        // The CNN detector's network file (empty: none; see CnnFaceDetector)
        // and the scores its faces need: on the whole frame a face its
        // keypoints show turned by cnnFrontalYaw degrees or more needs
        // cnnMinScore, the lowest that put no more than one box on the 836
        // face-free frames of the measurement data; a nearly frontal one,
        // which the HOG scans are there for, cnnFrontalMinScore, which keeps
        // out the animal faces the network scores between the two (and
        // where no shape model gives the keypoints' yaw, every face needs
        // it); on the squares cnnTilesMinScore (docs/detectors.md).
        std::string cnnNetwork = CnnFaceDetector::defaultNetworkPath();
        double cnnMinScore = 0.6;
        double cnnFrontalMinScore = 0.75;
        double cnnFrontalYaw = 25.0;
        double cnnTilesMinScore = 0.75;
        // The searches after one that found nothing (see above).
        struct Schedule {
            int quickEvery = 3;   // the whole scan runs in every quickEvery-th search
            int nearSearches = 30; // the near scan goes with it in the first nearSearches searches
            double pixelsPerSearch = 0.65 * 320.0 * 240.0; // scan pixels each search earns; infinite: no budget
            // The quick stages and the next other stage in every search.
            static Schedule everySearch() { return Schedule{1, std::numeric_limits<int>::max(), HUGE_VAL}; }
        };
        Schedule schedule;
    };

    FaceSearch() : FaceSearch(Settings()) {}
    explicit FaceSearch(const Settings& settings) : settings_(settings), cnn_(settings.cnnNetwork) {}

    // The stages a search that runs all of them runs, in order, for the
    // current state: the quick ones (near the last face while one is known,
    // whole, the CNN on the whole frame where its network is loaded),
    // between, the two slightly rolled ones, then the rest of the fallbacks
    // (the two rolled ones, finer, the CNN on the squares, the cascade).
    std::vector<Stage> stages() const;
    std::vector<Stage> quickStages() const;
    // The stages that take turns on the schedule's budget: between, the two
    // rolled ones, finer, the CNN on the squares, the cascade.
    std::vector<Stage> fallbackStages() const;
    // The HOG scan of a stage for a frame of this size (the cascade and the
    // CNN stages have none: scale 0).
    HogScan scanOf(Stage stage, cv::Size frame) const;

    // Runs all stages in order until one finds a face. `cascade` is used by
    // the cascade stage (none when null or when the fallback is off).
    FoundFace find(const cv::Mat& grey, FaceDetector* cascade) { return find(stages(), grey, cascade); }
    // The search of a frame in a sequence: all stages when the search before
    // found a face (and the first time), otherwise the stages the schedule
    // gives this search (see above), which may be none.
    FoundFace search(const cv::Mat& grey, FaceDetector* cascade);
    // The same search for up to `wanted` faces that isNew accepts (see
    // above): each stage that runs gives its strong faces among those isNew
    // accepts and whose centre lies in no face this search has already, and
    // a search that runs all stages goes on until it has `wanted` faces. The
    // schedule counts a search that gives a face as one that found a face.
    // With wanted 1 and every face new, the face search() finds.
    std::vector<FoundFace> searchFaces(const cv::Mat& grey, FaceDetector* cascade, std::size_t wanted,
                                       const NewFaceTest& isNew);
    // The stages the last search() ran, in order, up to the one that found
    // the face.
    const std::vector<Stage>& lastStages() const { return lastStages_; }
    // The pixels a stage scans in a frame of this size, which its cost
    // follows (see above); 0 for a stage that does not run (the near stage
    // without a last face, the cascade while the fallback is off).
    double scanPixels(Stage stage, cv::Size frame) const;
    // The same over the given stages.
    FoundFace find(const std::vector<Stage>& stages, const cv::Mat& grey, FaceDetector* cascade);
    // One stage alone.
    FoundFace run(Stage stage, const cv::Mat& grey, FaceDetector* cascade);
    // Every face of one stage, strongest first (the cascade's one face).
    std::vector<FoundFace> stageFaces(Stage stage, const cv::Mat& grey, FaceDetector* cascade);
    // Every face of the whole-frame scan, strongest first.
    std::vector<FoundFace> wholeFrameFaces(const cv::Mat& grey);
    // Every face of the near stage's scan around `face` (frame pixels),
    // strongest first.
    std::vector<FoundFace> facesNear(const cv::Mat& grey, const cv::Rect& face);
    // The near stage's scan around `face` for a frame of this size.
    HogScan nearScan(const cv::Rect& face, cv::Size frame) const;
    // Every face the CNN detector finds on the whole frame, strongest first
    // (none without its network).
    std::vector<FoundFace> cnnFaces(const cv::Mat& grey);
    // The CNN detector's face on a face found otherwise (frame pixels): the
    // network on the square of cnnOnFaceSides times the box's longer side
    // about its centre, the face of score cnnMinScore or more whose box
    // overlaps `box` most, by cnnOnFaceOverlap (intersection over union) at
    // least; none (not found()) otherwise and without the network.
    FoundFace cnnFaceOn(const cv::Mat& grey, const cv::Rect& box);
    static constexpr double cnnOnFaceSides = 2.0;
    static constexpr double cnnOnFaceOverlap = 0.3;
    // Whether the CNN detector's network is loaded (its stages run).
    bool usesCnn() const { return cnn_.loaded(); }
    // The squares the CNN stage on squares looks at in a frame of this size.
    static std::vector<cv::Rect> cnnTiles(cv::Size frame);

    // The tracker's mean 3D shape (3n x 1, ShapeModel's layout), from which
    // the yaw of a CNN face's keypoints is estimated (KeypointPlacement).
    void setShapeMean(const cv::Mat& mean3D) { shapeMean_ = mean3D.clone(); }

    // Where a face was last seen (frame pixels); the near stage looks there.
    void setLastFace(const cv::Rect& face) { lastFace_ = face; }
    void forgetLastFace() { lastFace_ = cv::Rect(); }
    // The next search() runs all stages.
    void startSearchesAfresh() { failedSearches_ = 0; }
    // The face the last search() found could not be tracked from (its fit
    // failed): the searches go on as after one that found nothing, so that
    // a false box does not make the next search run all stages.
    void dismissFound() { failedSearches_ = failedBefore_ + 1; }
    // Searches in a row that found nothing.
    std::size_t failedSearches() const { return failedSearches_; }
    const cv::Rect& lastFace() const { return lastFace_; }

    const Settings& settings() const { return settings_; }

private:
    // The whole scan's resampling factor for a frame of this size.
    double wholeScale(cv::Size frame) const;

    Settings settings_;
    cv::Rect lastFace_;
    // Runs `stages` in order, recording them in lastStages_ and spending
    // their pixels from the credit, adding each one's new strong faces to
    // `found` until it holds `wanted`.
    void runRecorded(const std::vector<Stage>& stages, const cv::Mat& grey, FaceDetector* cascade,
                     std::size_t wanted, const NewFaceTest& isNew, std::vector<FoundFace>& found);

    std::size_t failedSearches_ = 0; // searches in a row that found nothing
    std::size_t failedBefore_ = 0;   // failedSearches_ before the last search
    // The schedule's state since the last search that ran all stages.
    double credit_ = 0.0;          // scan pixels earned and not spent
    std::size_t nextFallback_ = 0; // the other stage whose turn is next
    std::vector<Stage> lastStages_;
    HogFaceDetector hog_;
    CnnFaceDetector cnn_;
    cv::Mat shapeMean_;
    // The CNN's faces that score what their yaw asks for (see Settings).
    std::vector<FoundFace> acceptedCnnFaces(const std::vector<CnnFace>& faces) const;
};
