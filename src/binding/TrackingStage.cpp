#include "TrackingStage.h"

// No tracker is plugged in yet: the stage loads nothing, leaves every frame
// as it is and reports it as not tracked.

void TrackingStage::start(const RunOptions& runOptions) { options = runOptions; }

bool TrackingStage::processFrame(cv::Mat&, const cv::Mat&) { return false; }

void TrackingStage::requestRedetection() {}

int TrackingStage::landmarkCount() const { return currentShape.rows / 2; }

const cv::Mat& TrackingStage::shape() const { return currentShape; }
