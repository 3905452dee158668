#include "TrackingStage.h"

#include "ModelError.h"
#include "Overlay.h"
#include "detect/ShapePlacement.h"
#include "SharedState.h"

#include <opencv2/imgproc.hpp>

#include <string>

namespace {

// Size of the mark drawn on a frame that was not tracked.
const int kFailureMarkWidth = 150;
const int kFailureMarkHeight = 50;

} // namespace

void TrackingStage::start(const RunOptions& options)
{
    lindquaver::TrackerSettings settings;
    settings.framesPerDetection = options.framesPerDetection;
    settings.checkFailure = options.checkFailure;
    settings.detector = options.detector == "cascade" ? lindquaver::TrackerSettings::Detector::Cascade
                                                      : lindquaver::TrackerSettings::Detector::Hog;
    // A live camera never waits for the detector; a video file is tracked
    // the same way on every run.
    settings.asynchronousDetection = options.videoPath.empty();
    tracker.setSettings(settings);

    lindquaver::ModelFiles files;
    files.tracker = options.modelPath;
    files.connectivity = options.connectivityPath;
    files.triangulation = options.triangulationPath;
    std::string error;
    if (!tracker.load(files, &error))
        throw ModelError(error + "\n"); // the reader's line, as it has printed it
    if (options.detector == "hog" && !tracker.usesHogDetector())
        raiseModelError(LQ_HERE,
                        "ERROR(%s,%d) : The tracker model file %s has no placement for the HOG "
                        "detector (section %s); run with --detector cascade\n",
                        options.modelPath.c_str(), kHogPlacementSection);

    SharedState::setTriangulation(tracker.triangulation());
    SharedState::bindPublishedShape(tracker.landmarkCount());
}

bool TrackingStage::processFrame(cv::Mat& colour, const cv::Mat& grey, long long frameNumber)
{
    const lindquaver::TrackedFrame& result = tracker.track(grey);
    // What the tracker wrote, also on a failed frame (a rejected fit stays).
    SharedState::PublishedStatus status = SharedState::statusOf(result);
    if (frameNumber >= 0)
        status.frameNumber = frameNumber;
    SharedState::publishFrame(tracker.shape(), status);

    if (result.tracked) {
        drawOverlay(colour, tracker.shape(), tracker.connectivity(), tracker.visibility());
        return true;
    }

    const cv::Rect mark =
        cv::Rect(0, 0, kFailureMarkWidth, kFailureMarkHeight) & cv::Rect(0, 0, colour.cols, colour.rows);
    if (!mark.empty())
        colour(mark).setTo(cv::Scalar(0, 0, 255));
    return false;
}

void TrackingStage::requestRedetection() { tracker.requestDetection(); }

int TrackingStage::landmarkCount() const { return tracker.landmarkCount(); }

const cv::Mat& TrackingStage::shape() const { return tracker.shape(); }

const lindquaver::HeadPose& TrackingStage::pose() const { return tracker.latest().pose; }
