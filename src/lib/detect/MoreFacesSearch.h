#pragma once
// The search for more faces while a tracker follows some, but fewer than it
// may (several faces at once), on a synchronous path: it must not hold up
// the faces being tracked, so it runs on a budget of scan pixels (as
// FaceSearch counts them) that every frame earns, and it counts frames, not
// time, so that the same frames give the same faces.
//   - Each frame earns pixelsPerFace for each face tracked in it, so the
//     search costs about the same share of a frame however many faces are
//     tracked (a frame of several faces costs several continued frames).
//   - The stages of `stages` take turns: the next one runs in the frame in
//     which the credit covers its pixels, at most one per frame; so over a
//     stretch without new faces a frame costs its earnings on average, and
//     one frame at most the dearest stage.
//   - Where a track ended (a face left the picture, or was lost), a face
//     often comes back: for nearFrames frames after that, or until a face
//     starts there, the scan near the last face runs around where it ended
//     in every nearEvery-th frame (the places of several ended tracks in
//     turn), on top of the budget.
// A search gives the new faces (those isNew accepts) of the stage it ran,
// the strong ones (strongFaces), at most `wanted`.

#include "detect/FaceDetector.h"
#include "detect/FaceSearch.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

class MoreFacesSearch {
public:
    struct Settings {
        // About a fifth of a continued frame's time per face tracked (the
        // whole scan, 76800 pixels, takes about four continued frames).
        double pixelsPerFace = 0.05 * 320.0 * 240.0;
        std::vector<FaceSearch::Stage> stages{FaceSearch::Stage::Whole, FaceSearch::Stage::Finer,
                                              FaceSearch::Stage::Between, FaceSearch::Stage::RolledClockwise,
                                              FaceSearch::Stage::RolledAnticlockwise};
        int nearFrames = 300;
        int nearEvery = 3;
    };

    MoreFacesSearch() = default;
    // Scans as `scans` does (its settings, detectors and the shape mean of
    // the CNN faces' starts), with a state of its own.
    MoreFacesSearch(const FaceSearch& scans, const Settings& settings) : settings_(settings), scans_(scans)
    {
        scans_.forgetLastFace();
        scans_.startSearchesAfresh();
    }

    // One frame's search (see above): the new strong faces of the stage it
    // ran, at most `wanted`.
    std::vector<FoundFace> search(const cv::Mat& grey, FaceDetector* cascade, std::size_t tracked,
                                  std::size_t wanted, const NewFaceTest& isNew);
    // A track ended with its face's box there (frame pixels).
    void trackEnded(const cv::Rect& lastFace);
    // A face started there: the scans near an ended track whose box shares
    // kFollowedFaceShare of the smaller with it stop.
    void faceStarted(const cv::Rect& face);
    // As at the start: no credit, the first stage next, no ended track.
    void restart();

    // The stages the last search ran.
    const std::vector<FaceSearch::Stage>& lastStages() const { return lastStages_; }
    const Settings& settings() const { return settings_; }

private:
    // Runs one stage, spending nothing; its new strong faces, at most wanted.
    std::vector<FoundFace> run(FaceSearch::Stage stage, const cv::Mat& grey, FaceDetector* cascade,
                               std::size_t wanted, const NewFaceTest& isNew);

    Settings settings_;
    FaceSearch scans_; // the scans' geometry and its own HOG detector
    double credit_ = 0.0;
    std::size_t next_ = 0;
    struct Ended {
        cv::Rect box;
        std::int64_t frames = 0; // since it ended
    };
    std::vector<Ended> ended_;
    std::size_t nextEnded_ = 0;
    std::int64_t frame_ = 0;
    std::vector<FaceSearch::Stage> lastStages_;
};
