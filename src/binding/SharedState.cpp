#include "SharedState.h"

#include <mutex>

namespace {

std::mutex shapeMutex;
std::vector<double> publishedXY; // x0, y0, x1, y1, ...

std::mutex triangulationMutex;
cv::Mat sharedTriangulation;

std::atomic<bool> redetectFlag{false};

} // namespace

namespace SharedState {

void bindPublishedShape(int landmarkCount)
{
    std::lock_guard<std::mutex> lock(shapeMutex);
    publishedXY.assign(static_cast<size_t>(landmarkCount > 0 ? landmarkCount : 0) * 2, 0.0);
}

void publishShape(const cv::Mat& shape)
{
    const int n = shape.rows / 2;
    std::lock_guard<std::mutex> lock(shapeMutex);
    if (publishedXY.size() != static_cast<size_t>(n) * 2)
        publishedXY.assign(static_cast<size_t>(n) * 2, 0.0);
    for (int i = 0; i < n; ++i) {
        publishedXY[2 * i] = shape.at<double>(i, 0);
        publishedXY[2 * i + 1] = shape.at<double>(n + i, 0);
    }
}

int readPublishedShape(std::vector<double>& xy)
{
    std::lock_guard<std::mutex> lock(shapeMutex);
    xy = publishedXY;
    return static_cast<int>(xy.size() / 2);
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

} // namespace SharedState
