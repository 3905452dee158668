/*
 * Searches in turn around places where tracks ended and through a list of scan stages paid for
 * from saved credit. search ages the ended tracks, picks what to scan and hands it to run, which
 * filters the finds. Between searches, trackEnded and faceStarted add to and thin out the list
 * that the near scans draw on.
 */
#include "detect/MoreFacesSearch.h"

#include <algorithm>

std::vector<FoundFace> MoreFacesSearch::run(FaceSearch::Stage stage, const cv::Mat& grey, FaceDetector* cascade,
                                            std::size_t wanted, const NewFaceTest& isNew)
{
    lastStages_.push_back(stage);
    std::vector<FoundFace> fresh;
    for (const FoundFace& face : scans_.stageFaces(stage, grey, cascade))
        if (!isNew || isNew(face))
            fresh.push_back(face);
    std::vector<FoundFace> strong = strongFaces(fresh);
    if (strong.size() > wanted)
        strong.resize(wanted);
    return strong;
}

std::vector<FoundFace> MoreFacesSearch::search(const cv::Mat& grey, FaceDetector* cascade, std::size_t tracked,
                                               std::size_t wanted, const NewFaceTest& isNew)
{
    lastStages_.clear();
    ++frame_;
    for (Ended& e : ended_)
        ++e.frames;
    ended_.erase(std::remove_if(ended_.begin(), ended_.end(),
                                [&](const Ended& e) { return e.frames > settings_.nearFrames; }),
                 ended_.end());
    // The ended tracks have aged by now, but a frame that wants no face earns no credit.
    if (wanted == 0)
        return {};
    if (!ended_.empty() && frame_ % std::max(1, settings_.nearEvery) == 0) {
        scans_.setLastFace(ended_[nextEnded_++ % ended_.size()].box);
        std::vector<FoundFace> faces = run(FaceSearch::Stage::NearLastFace, grey, cascade, wanted, isNew);
        // A near scan that finds a face ends the frame before any credit is earned; an empty one
        // falls through to the budgeted stage.
        if (!faces.empty())
            return faces;
    }
    const std::vector<FaceSearch::Stage>& stages = settings_.stages;
    if (stages.empty())
        return {};
    // With 3840 pixels per face and two faces tracked, a frame earns 7680, so from no credit a
    // stage of 76800 runs in the tenth frame.
    credit_ += settings_.pixelsPerFace * static_cast<double>(std::max<std::size_t>(1, tracked));
    const FaceSearch::Stage stage = stages[next_ % stages.size()];
    const double pixels = scans_.scanPixels(stage, grey.size());
    if (credit_ < pixels)
        return {};
    credit_ -= pixels;
    ++next_;
    return run(stage, grey, cascade, wanted, isNew);
}

void MoreFacesSearch::trackEnded(const cv::Rect& lastFace)
{
    if (!lastFace.empty())
        ended_.push_back({lastFace, 0});
}

void MoreFacesSearch::faceStarted(const cv::Rect& face)
{
    ended_.erase(std::remove_if(ended_.begin(), ended_.end(),
                                [&](const Ended& e) {
                                    return boxesShare(cv::Rect2d(e.box), cv::Rect2d(face), kFollowedFaceShare);
                                }),
                 ended_.end());
}

void MoreFacesSearch::restart()
{
    credit_ = 0.0;
    next_ = 0;
    ended_.clear();
    nextEnded_ = 0;
    frame_ = 0;
    lastStages_.clear();
}
