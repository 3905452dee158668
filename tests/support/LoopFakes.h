#pragma once
// Stand-ins for the camera and the window of the run loop.

#include "Camera.h"
#include "RunLoop.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

// Delivers the given frames one per copy, then nothing new (a camera that
// stopped delivering: every later copy reports NoNewFrame at once).
class ScriptedSource : public FrameSource {
public:
    explicit ScriptedSource(std::vector<cv::Mat> frames) : frames(std::move(frames)) {}
    cv::Size frameSize() const override { return frames.empty() ? cv::Size() : frames.front().size(); }
    FrameStatus copyLatest(cv::Mat& buffer, int timeoutMs) override;

private:
    std::vector<cv::Mat> frames;
    size_t next = 0;
};

// A frame whose every pixel differs from its mirror image.
cv::Mat patternFrame(int width, int height, int seed);

// The colour frame the loop shows for a delivered frame when no face is found
// (the red mark of a lost frame, then the rate text).
cv::Mat expectedPicture(const cv::Mat& delivered, bool mirror, cv::Size size, const std::string& rateText);

// Records what a run did through its hooks.
struct LoopRecord {
    std::vector<cv::Mat> shown;      // deep copies of the shown colour frames
    std::vector<int> keyDelays;      // delay of each key wait
    std::vector<int> openedDevices;  // device indices asked for
    int redetections = 0;            // requests passed to the stage
    std::vector<int> redetectionsAtWait; // redetections counted at each key wait
};

// Hooks that open `frames` as any device (or fail when frames is empty), show
// into record, and answer key wait i with keys[i] (ESC once keys run out).
// onWait, when given, runs at every key wait with the wait's index.
LoopHooks recordingHooks(LoopRecord& record, std::vector<cv::Mat> frames, std::vector<int> keys,
                         std::function<void(int)> onWait = nullptr);

// runLoop with argv = {"brovik", args..., blindModelFiles().args()...}.
int runWith(const std::vector<std::string>& args, const LoopHooks& hooks);

// Maximum absolute pixel difference (0 for identical images of equal size,
// -1 when size or type differ).
double maxDifference(const cv::Mat& a, const cv::Mat& b);

// A fresh empty directory below the build directory.
std::string scratchDirectory(const std::string& name);
