#include "TrackingStage.h"

#include "IO.h"
#include "ModelError.h"
#include "Overlay.h"
#include "SharedState.h"

#include <opencv2/imgproc.hpp>

#include <string>

namespace {

const char* const kUnitPath = "src/binding/TrackingStage.cpp";

// Size of the mark drawn on a frame that was not tracked.
const int kFailureMarkWidth = 150;
const int kFailureMarkHeight = 50;

// The overlay indexes the shape with the mesh files' landmark numbers: a
// number the model does not have is a broken file, reported at start.
void checkLandmarkIndices(const cv::Mat& indices, int landmarkCount, const char* what,
                          const std::string& path, int line)
{
    for (int r = 0; r < indices.rows; ++r) {
        const int* row = indices.ptr<int>(r);
        for (int c = 0; c < indices.cols; ++c) {
            if (row[c] < 0 || row[c] >= landmarkCount)
                raiseModelError(formatText(
                    "ERROR(%s,%d) : Landmark index %d in %s file %s is not in 0..%d\n",
                    kUnitPath, line, row[c], what, path.c_str(), landmarkCount - 1));
        }
    }
}

} // namespace

void TrackingStage::start(const RunOptions& options)
{
    TrackingSettings settings;
    settings.framesPerDetection = options.framesPerDetection;
    settings.checkFailure = options.checkFailure;
    frames.setSettings(settings);

    frames.load(options.modelPath);
    const int n = frames.landmarkCount();

    const cv::Mat triangulation = IO::readTriangulation(options.triangulationPath);
    checkLandmarkIndices(triangulation, n, "triangulation", options.triangulationPath, __LINE__);
    SharedState::setTriangulation(triangulation);

    SharedState::bindPublishedShape(n);

    cv::Mat pairs = IO::readConnectivity(options.connectivityPath);
    checkLandmarkIndices(pairs, n, "connectivity", options.connectivityPath, __LINE__);
    connectivity = pairs;
}

bool TrackingStage::processFrame(cv::Mat& colour, const cv::Mat& grey)
{
    const FrameResult result = frames.track(grey);
    // What the tracker wrote, also on a failed frame (a rejected fit stays).
    SharedState::publishShape(frames.shape());

    if (result.tracked) {
        drawOverlay(colour, frames.shape(), connectivity, frames.visibility(result.view));
        return true;
    }

    const cv::Rect mark =
        cv::Rect(0, 0, kFailureMarkWidth, kFailureMarkHeight) & cv::Rect(0, 0, colour.cols, colour.rows);
    if (!mark.empty())
        colour(mark).setTo(cv::Scalar(0, 0, 255));
    return false;
}

void TrackingStage::requestRedetection() { frames.requestDetection(); }

int TrackingStage::landmarkCount() const { return frames.landmarkCount(); }

const cv::Mat& TrackingStage::shape() const { return frames.shape(); }
