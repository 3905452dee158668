#pragma once
// The frame policy's frames with several faces at once (maxFaces above 1,
// rules 13 to 18 of FrameTracker.h): the list of followed faces, each with
// its own state, which is swapped into the policy's one face for that face's
// frame (the one-face frame of FrameTracker, rules 1 to 10); around those
// frames the merge of two shapes on one face, each face's confirmation by
// the scan near it, the search for more and the detection of all faces.
// Part of FrameTracker, which owns it and whose one face it drives.

#include "detect/MoreFacesSearch.h"
#include "track/LandmarkTracker.h"
#include "track/TrackingSettings.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class FrameTracker;

class FollowedFaces {
public:
    explicit FollowedFaces(FrameTracker& policy);
    FollowedFaces(const FollowedFaces&) = delete;
    FollowedFaces& operator=(const FollowedFaces&) = delete;

    // The frame: every face continues, then the confirmations, the search
    // for more or the detection of all; the policy's trackedFaces() lists
    // the faces after it. The result is the first face's (tracked: any face is).
    FrameResult track(const cv::Mat& image);
    // The next frame detects all faces afresh (rule 18).
    void requestDetection() { detectAll_ = true; }
    // No face followed, no detection waiting; the search for more begins
    // afresh for the policy's settings.
    void restart();
    // The search for more made anew for the policy's settings.
    void renewSearchForMore();

private:
    // The policy's part of a followed face's state (its members of the one
    // face), swapped in with the tracker's part for its frame.
    struct FacePolicyState {
        bool lastFrameFailed = true;
        cv::Mat fitted, offset, published;
        bool blendable = false;
        std::int64_t framesSinceConfirmation = 0;
    };
    // A face followed with several faces at once.
    struct FollowedFace {
        int id = -1;
        LandmarkTracker::FaceState tracking;
        FacePolicyState policy;
        FrameResult result;     // its latest frame
        bool startedNow = false; // it started in the latest frame
        cv::Rect lastBox;        // its shape's box in the frame before
    };
    // Exchanges a followed face's state with the one face's.
    void swapFace(FollowedFace& face);
    // Starts the face with this id from a found face (in place of the face
    // with that id, or as a new one); false when it was not tracked.
    bool startFace(const cv::Mat& grey, const FoundFace& found, int id);
    // Whether a tracked face is that face (rule 15).
    bool overlapsTracked(const FoundFace& face);
    // Starts new faces from those of `found` that no tracked face is, while
    // there is room; how many were tracked.
    std::size_t startNewFaces(const cv::Mat& grey, const std::vector<FoundFace>& found);
    // Rule 15 among the tracked faces.
    void mergeDuplicates();
    // Rule 16: ends each face of `judged` (id, its shape when the scan was
    // made) that covers none of the scan's faces, where the scan found any.
    void judgeByScan(const std::vector<FoundFace>& found, const std::vector<std::pair<int, cv::Mat>>& judged);
    // Starts faces from the strong ones among a scan's faces that no tracked face is.
    void startScannedFaces(const cv::Mat& grey, const std::vector<FoundFace>& found);
    // The box of a face's shape (empty when it has no finite one).
    static cv::Rect boxOf(const FollowedFace& face);
    // Rule 18.
    void restartFromScan(const cv::Mat& grey, const std::vector<FoundFace>& found);
    // Ends a face (the search for more looks where it was).
    void endFace(std::size_t index);
    // The policy's trackedFaces_ for the faces followed now.
    void listSeveral();
    // The followed face with this id, or null.
    FollowedFace* faceWithId(int id);
    // The ids of the faces whose confirmation is due, the most overdue first.
    std::vector<int> dueFaces() const;
    // How many more faces may be followed now.
    std::size_t wantedFaces() const;

    FrameTracker& policy_;
    LandmarkTracker& tracker_;         // the policy's
    const TrackingSettings& settings_; // the policy's
    std::vector<FollowedFace> faces_; // ascending id
    MoreFacesSearch moreFaces_;
    bool detectAll_ = false;          // a request waits for the next frame (step 5)
    std::int64_t framesSinceSearch_ = 0; // for framesPerDetection
    std::vector<std::pair<int, cv::Mat>> submittedShapes_; // the faces a pending confirmation judges
    std::vector<std::pair<int, cv::Mat>> endedLocks_;      // wrong locks ended in this frame (id, shape)
    cv::Mat greyBuffer_; // grey conversion of a colour frame
    cv::Mat grey_;   // the frame's grey picture
    cv::Mat placed_; // a found face's placed shape, for overlapsTracked
};
