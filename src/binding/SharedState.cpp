#include "SharedState.h"

#include <mutex>

namespace {

struct State {
    std::mutex shapeMutex;
    std::vector<double> publishedXY; // x0, y0, x1, y1, ...
    std::mutex triangulationMutex;
    cv::Mat triangulation;
};

// Created on first use and never destroyed: a host thread may still call
// getFacePoints while the process exits and its static objects go.
State& state()
{
    static State* shared = new State();
    return *shared;
}

std::atomic<bool> redetectFlag{false};

} // namespace

namespace SharedState {

void bindPublishedShape(int landmarkCount)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.shapeMutex);
    s.publishedXY.assign(static_cast<size_t>(landmarkCount > 0 ? landmarkCount : 0) * 2, 0.0);
}

void publishShape(const cv::Mat& shape)
{
    const int n = shape.rows / 2;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.shapeMutex);
    if (s.publishedXY.size() != static_cast<size_t>(n) * 2)
        s.publishedXY.assign(static_cast<size_t>(n) * 2, 0.0);
    for (int i = 0; i < n; ++i) {
        s.publishedXY[2 * i] = shape.at<double>(i, 0);
        s.publishedXY[2 * i + 1] = shape.at<double>(n + i, 0);
    }
}

int readPublishedShape(std::vector<double>& xy)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.shapeMutex);
    xy = s.publishedXY;
    return static_cast<int>(xy.size() / 2);
}

void setTriangulation(const cv::Mat& triangulation)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.triangulationMutex);
    s.triangulation = triangulation;
}

cv::Mat triangulation()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.triangulationMutex);
    return s.triangulation;
}

void requestRedetect() { redetectFlag.store(true); }

bool consumeRedetect() { return redetectFlag.exchange(false); }

} // namespace SharedState
