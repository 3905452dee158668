#pragma once
// The faces of a frame as the module gives them, from the public tracker's
// result. Where lindquaver::TrackedFrame lists every tracked face with its
// id and checker score (TrackedFrame::faces, TrackerSettings::maxFaces),
// they are taken from there; a tracker without that list follows one face,
// and its id comes from the tracked flag (TrackIds), its score from
// Tracker::checkScore(). The choice is made when the module is compiled.

#include "TrackIds.h"

#include "lindquaver/Tracker.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace lqpy {

struct FaceResult {
    int id = -1;
    std::vector<cv::Point2d> landmarks;
    lindquaver::HeadPose pose;
    double score = std::nan("");
};

template <typename Settings, typename = void>
struct FollowsSeveralFaces : std::false_type {};
template <typename Settings>
struct FollowsSeveralFaces<Settings, std::void_t<decltype(std::declval<Settings&>().maxFaces)>> : std::true_type {};

constexpr bool kSeveralFaces = FollowsSeveralFaces<lindquaver::TrackerSettings>::value;

// Sets how many faces `settings` follows; false where the tracker follows
// one and more are asked for.
template <typename Settings>
bool setFaceCount(Settings& settings, int faces)
{
    if constexpr (FollowsSeveralFaces<Settings>::value) {
        settings.maxFaces = faces;
        return true;
    } else {
        (void)settings;
        return faces == 1;
    }
}

// The faces of the frame the tracker has just tracked, into `faces`.
template <typename PublicTracker, typename Frame>
void collectFaces(const PublicTracker& tracker, const Frame& frame, TrackIds& ids,
                  std::vector<FaceResult>& faces)
{
    faces.clear();
    if constexpr (FollowsSeveralFaces<lindquaver::TrackerSettings>::value) {
        (void)tracker, (void)ids;
        for (const auto& face : frame.faces)
            faces.push_back(FaceResult{face.id, face.landmarks, face.pose, face.checkScore});
    } else {
        const int id = ids.next(frame.tracked);
        if (frame.tracked)
            faces.push_back(FaceResult{id, frame.landmarks, frame.pose, tracker.checkScore()});
    }
}

} // namespace lqpy
