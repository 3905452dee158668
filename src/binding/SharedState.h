#pragma once
// Process-wide state shared by the JNI exports and the run loop: the
// published shape with the status of its frame, every face of that frame
// with its id, the triangulation matrix, the redetect flag, and the options
// of the latest run.
//
// Hand-over of the published shape: the loop thread copies the tracker's
// shape into the published storage under a short lock once the tracker has
// written it; readers copy it out under the same lock. A reader therefore
// never waits for a frame (only for a copy of 2n doubles) and always gets n
// complete (x, y) pairs from one consistent shape. The frame's status
// (number, tracked flag, pose) is published under the same lock, together
// with its shape, and so is the list of the frame's faces: a reader sees
// the faces of one frame, each with n complete pairs.

#include "Options.h"

#include "lindquaver/Tracker.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>
#include <vector>

namespace SharedState {

// What the latest processed frame gave, besides its shape.
struct PublishedStatus {
    long long frameNumber = -1; // 0-based within the run; -1 before the first frame
    bool tracked = false;
    lindquaver::HeadPose pose; // of the latest tracked frame of the run; zeros before
};

PublishedStatus statusOf(const lindquaver::TrackedFrame& frame);

// Sets the published shape to n landmarks, all (0, 0), and the status to
// that before a first frame, for a new run.
void bindPublishedShape(int landmarkCount);
// How many times bindPublishedShape has been called in this process.
std::uint64_t bindingCount();
// Copies a 2n x 1 CV_64F shape into the published storage (no allocation
// once bound with the same n).
void publishShape(const cv::Mat& shape);
// The same, with the status of the frame it came from and its faces (the
// tracker's list, ascending id).
void publishFrame(const cv::Mat& shape, const PublishedStatus& status,
                  const std::vector<lindquaver::TrackedFace>& faces);
// Copies the published shape out: xy[2i] = x_i, xy[2i + 1] = y_i. Returns n.
int readPublishedShape(std::vector<double>& xy);
PublishedStatus readPublishedStatus();
// The ids of the latest frame's faces, ascending.
void readPublishedFaceIds(std::vector<int>& ids);
// The points (xy as readPublishedShape) and pose of the latest frame's face
// with this id; false, with xy empty, when that frame has no such face.
bool readPublishedFace(int id, std::vector<double>& xy, lindquaver::HeadPose& pose);

// The process-wide triangulation matrix (T x 3 CV_32S), read by the overlay.
void setTriangulation(const cv::Mat& triangulation);
cv::Mat triangulation();

// Set by the host's redetect(), consumed once per frame by the loop.
void requestRedetect();
bool consumeRedetect();

// The options of the latest run that got past its option checks (the
// defaults before one): the model files and settings of the host's own
// frames (trackFrame).
void rememberRunOptions(const RunOptions& options);
RunOptions lastRunOptions();

} // namespace SharedState
