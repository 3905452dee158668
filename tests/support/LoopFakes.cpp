/*
 * Replaces the camera, window and keyboard of the run loop with scripted ones, so a test can
 * compare what a run shows with pictures it computes itself. recordingHooks ties these together:
 * opening a device yields a ScriptedSource, and shown frames, key waits and redetection requests
 * land in the caller's LoopRecord. runWith passes such hooks to runLoop along with model files
 * that find no face, the case expectedPicture draws.
 */
#include "LoopFakes.h"

#include "SyntheticTracker.h"

#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <memory>

FrameStatus ScriptedSource::copyLatest(cv::Mat& buffer, int)
{
    if (next >= frames.size())
        return FrameStatus::NoNewFrame;
    frames[next++].copyTo(buffer);
    return FrameStatus::Copied;
}

cv::Mat patternFrame(int width, int height, int seed)
{
    cv::Mat frame(height, width, CV_8UC3);
    // The first channel rises from 0 to 255 across the width, which tells left from right; seed
    // shifts the other two.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 255 / std::max(width - 1, 1)),
                                                   static_cast<uchar>((y * 7 + seed * 40) % 256),
                                                   static_cast<uchar>((x * 3 + y + seed * 90) % 256));
    return frame;
}

cv::Mat expectedPicture(const cv::Mat& delivered, bool mirror, cv::Size size, const std::string& rateText)
{
    cv::Mat picture;
    if (size == delivered.size())
        picture = delivered.clone();
    else
        cv::resize(delivered, picture, size, 0, 0, cv::INTER_LINEAR);
    // Flipping comes before the mark and the text, which therefore stay unmirrored.
    if (mirror)
        cv::flip(picture, picture, 1);
    // The stage finds no face: the red mark of a lost frame, under the rate text.
    picture(cv::Rect(0, 0, 150, 50) & cv::Rect(0, 0, picture.cols, picture.rows)).setTo(cv::Scalar(0, 0, 255));
    cv::putText(picture, rateText, cv::Point(10, 20), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(255, 255, 255), 1,
                cv::LINE_8, false);
    return picture;
}

// The hooks keep a reference to record, which must outlive them; frames, keys and onWait are
// copied in.
LoopHooks recordingHooks(LoopRecord& record, std::vector<cv::Mat> frames, std::vector<int> keys,
                         std::function<void(int)> onWait)
{
    LoopHooks hooks;
    hooks.openDevice = [&record, frames](int index) -> std::unique_ptr<FrameSource> {
        record.openedDevices.push_back(index);
        if (frames.empty())
            return nullptr;
        return std::make_unique<ScriptedSource>(frames);
    };
    hooks.show = [&record](const cv::Mat& colour) { record.shown.push_back(colour.clone()); };
    hooks.waitKey = [&record, keys, onWait](int delayMs) {
        const size_t index = record.keyDelays.size();
        record.keyDelays.push_back(delayMs);
        // Taken before onWait runs, so a request made there shows up from the next wait on.
        record.redetectionsAtWait.push_back(record.redetections);
        if (onWait)
            onWait(static_cast<int>(index));
        return index < keys.size() ? keys[index] : 27;
    };
    hooks.redetectionRequested = [&record] { ++record.redetections; };
    return hooks;
}

int runWith(const std::vector<std::string>& args, const LoopHooks& hooks)
{
    std::vector<const char*> argv{"brovik"};
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    // Model files that find no face; options given by the test come first and win.
    const std::vector<std::string> modelArgs = blindModelFiles().args();
    // argv holds bare pointers, so modelArgs has to stay alive until runLoop returns.
    for (const std::string& arg : modelArgs)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    // The terminating null pointer is not counted in argc.
    return runLoop(static_cast<int>(argv.size()) - 1, argv.data(), hooks);
}

double maxDifference(const cv::Mat& a, const cv::Mat& b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return -1.0;
    if (a.empty())
        return 0.0;
    return cv::norm(a, b, cv::NORM_INF);
}

std::string scratchDirectory(const std::string& name)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(LQ_BINARY_DIR) / "test-scratch" / name;
    // Clears what an earlier run left; two users of one name would delete each other's files.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}
