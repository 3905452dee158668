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

void TrackingStage::start(const RunOptions& runOptions)
{
    options = runOptions;
    narrowWindows = {7};
    wideWindows = {11, 9, 7};

    tracker.load(options.modelPath);
    const int n = tracker.shape.rows / 2;
    tracker.detectorChoice = options.detector == "cascade" ? DetectorChoice::Cascade : DetectorChoice::Hog;
    if (options.detector == "hog" && tracker.hogPlacement.empty())
        raiseModelError(formatText("ERROR(%s,%d) : The tracker model file %s has no placement for the HOG "
                                   "detector (section %s); run with --detector cascade\n",
                                   kUnitPath, __LINE__, options.modelPath.c_str(), kHogPlacementSection));

    const cv::Mat triangulation = IO::readTriangulation(options.triangulationPath);
    checkLandmarkIndices(triangulation, n, "triangulation", options.triangulationPath, __LINE__);
    SharedState::setTriangulation(triangulation);

    SharedState::bindPublishedShape(n);

    cv::Mat pairs = IO::readConnectivity(options.connectivityPath);
    checkLandmarkIndices(pairs, n, "connectivity", options.connectivityPath, __LINE__);
    connectivity = pairs;

    lastFrameFailed = true;
}

bool TrackingStage::processFrame(cv::Mat& colour, const cv::Mat& grey)
{
    const std::vector<int>& windows = lastFrameFailed ? wideWindows : narrowWindows;
    const int result = tracker.track(grey, windows, options.framesPerDetection, iterations, clamp,
                                     tolerance, options.checkFailure);
    // What the tracker wrote, also on a failed frame (a rejected fit stays).
    SharedState::publishShape(tracker.shape);

    if (result == 0) {
        const int view = tracker.fitter.selectView();
        lastFrameFailed = false;
        static const cv::Mat noVisibility;
        const cv::Mat& visible =
            view >= 0 && static_cast<size_t>(view) < tracker.fitter.visibility.size()
                ? tracker.fitter.visibility[static_cast<size_t>(view)]
                : noVisibility;
        drawOverlay(colour, tracker.shape, connectivity, visible);
        return true;
    }

    const cv::Rect mark =
        cv::Rect(0, 0, kFailureMarkWidth, kFailureMarkHeight) & cv::Rect(0, 0, colour.cols, colour.rows);
    if (!mark.empty())
        colour(mark).setTo(cv::Scalar(0, 0, 255));
    tracker.requestDetection();
    lastFrameFailed = true;
    return false;
}

void TrackingStage::requestRedetection() { tracker.requestDetection(); }

int TrackingStage::landmarkCount() const { return tracker.shape.rows / 2; }

const cv::Mat& TrackingStage::shape() const { return tracker.shape; }
