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

std::vector<FoundFace> MoreFacesSearch::search(const cv::Mat& grey, FaceDetector* cascade, std::size_t wanted,
                                               const NewFaceTest& isNew)
{
    lastStages_.clear();
    if (wanted == 0)
        return {};
    if (framesSinceEnd_ >= 0) {
        ++framesSinceEnd_;
        if (framesSinceEnd_ > settings_.nearFrames) {
            framesSinceEnd_ = -1;
            scans_.forgetLastFace();
        } else if (framesSinceEnd_ % std::max(1, settings_.nearEvery) == 0) {
            std::vector<FoundFace> faces = run(FaceSearch::Stage::NearLastFace, grey, cascade, wanted, isNew);
            if (!faces.empty())
                return faces;
        }
    }
    const std::vector<FaceSearch::Stage>& stages = settings_.stages;
    if (stages.empty())
        return {};
    credit_ += settings_.pixelsPerFrame;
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
    if (lastFace.empty())
        return;
    scans_.setLastFace(lastFace);
    framesSinceEnd_ = 0;
}

void MoreFacesSearch::restart()
{
    credit_ = 0.0;
    next_ = 0;
    framesSinceEnd_ = -1;
    scans_.forgetLastFace();
    lastStages_.clear();
}
