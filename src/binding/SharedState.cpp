#include "SharedState.h"

#include <mutex>

namespace {

std::mutex shapeMutex;
std::vector<double> publishedXY; // x0, y0, x1, y1, ...
SharedState::PublishedStatus publishedStatus;
std::uint64_t bindings = 0;

std::mutex triangulationMutex;
cv::Mat sharedTriangulation;

std::atomic<bool> redetectFlag{false};

std::mutex optionsMutex;
bool optionsRemembered = false;
RunOptions lastOptions;

// Under shapeMutex.
void copyShape(const cv::Mat& shape)
{
    const int n = shape.rows / 2;
    if (publishedXY.size() != static_cast<size_t>(n) * 2)
        publishedXY.assign(static_cast<size_t>(n) * 2, 0.0);
    for (int i = 0; i < n; ++i) {
        publishedXY[2 * i] = shape.at<double>(i, 0);
        publishedXY[2 * i + 1] = shape.at<double>(n + i, 0);
    }
}

} // namespace

namespace SharedState {

PublishedStatus statusOf(const lindquaver::TrackedFrame& frame)
{
    PublishedStatus status;
    status.frameNumber = frame.frameNumber;
    status.tracked = frame.tracked;
    status.pose = frame.pose;
    return status;
}

void bindPublishedShape(int landmarkCount)
{
    std::lock_guard<std::mutex> lock(shapeMutex);
    publishedXY.assign(static_cast<size_t>(landmarkCount > 0 ? landmarkCount : 0) * 2, 0.0);
    publishedStatus = PublishedStatus();
    ++bindings;
}

std::uint64_t bindingCount()
{
    std::lock_guard<std::mutex> lock(shapeMutex);
    return bindings;
}

void publishShape(const cv::Mat& shape)
{
    std::lock_guard<std::mutex> lock(shapeMutex);
    copyShape(shape);
}

void publishFrame(const cv::Mat& shape, const PublishedStatus& status)
{
    std::lock_guard<std::mutex> lock(shapeMutex);
    copyShape(shape);
    publishedStatus = status;
}

int readPublishedShape(std::vector<double>& xy)
{
    std::lock_guard<std::mutex> lock(shapeMutex);
    xy = publishedXY;
    return static_cast<int>(xy.size() / 2);
}

PublishedStatus readPublishedStatus()
{
    std::lock_guard<std::mutex> lock(shapeMutex);
    return publishedStatus;
}

void setTriangulation(const cv::Mat& triangulation)
{
    std::lock_guard<std::mutex> lock(triangulationMutex);
    sharedTriangulation = triangulation;
}

cv::Mat triangulation()
{
    std::lock_guard<std::mutex> lock(triangulationMutex);
    return sharedTriangulation;
}

void requestRedetect() { redetectFlag.store(true); }

bool consumeRedetect() { return redetectFlag.exchange(false); }

void rememberRunOptions(const RunOptions& options)
{
    std::lock_guard<std::mutex> lock(optionsMutex);
    lastOptions = options;
    optionsRemembered = true;
}

RunOptions lastRunOptions()
{
    {
        std::lock_guard<std::mutex> lock(optionsMutex);
        if (optionsRemembered)
            return lastOptions;
    }
    return defaultRunOptions();
}

} // namespace SharedState
