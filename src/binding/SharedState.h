#pragma once
// Process-wide state shared by the JNI exports and the run loop: the
// published shape, the triangulation matrix and the redetect flag.
//
// Hand-over of the published shape: the loop thread copies the tracker's
// shape into the published storage under a short lock once the tracker has
// written it; readers copy it out under the same lock. A reader therefore
// never waits for a frame (only for a copy of 2n doubles) and always gets n
// complete (x, y) pairs from one consistent shape.

#include <opencv2/core.hpp>

#include <atomic>
#include <vector>

namespace SharedState {

// Sets the published shape to n landmarks, all (0, 0), for a new run.
void bindPublishedShape(int landmarkCount);
// Copies a 2n x 1 CV_64F shape into the published storage (no allocation
// once bound with the same n).
void publishShape(const cv::Mat& shape);
// Copies the published shape out: xy[2i] = x_i, xy[2i + 1] = y_i. Returns n.
int readPublishedShape(std::vector<double>& xy);

// The process-wide triangulation matrix (T x 3 CV_32S), read by the overlay.
void setTriangulation(const cv::Mat& triangulation);
cv::Mat triangulation();

// Set by the host's redetect(), consumed once per frame by the loop.
void requestRedetect();
bool consumeRedetect();

} // namespace SharedState
