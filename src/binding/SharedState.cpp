/*
 * Hands the tracker's latest results from the thread that publishes them to whichever threads ask
 * for them. Publishers copy landmarks, status and faces into one process-wide State under
 * shapeMutex, and readers copy them out under the same lock, so nobody holds a reference into it
 * afterwards. The triangulation and the last run's options have a mutex each, and the redetect
 * request is a lone atomic flag. No function here takes two of the locks at once.
 */
#include "SharedState.h"

#include <mutex>

namespace {

// A face of the latest frame, as the readers get it.
struct PublishedFace {
    int id = -1;
    std::vector<double> xy; // x0, y0, x1, y1, ...
    lindquaver::HeadPose pose;
};

struct State {
    std::mutex shapeMutex;
    std::vector<double> publishedXY; // x0, y0, x1, y1, ...
    SharedState::PublishedStatus publishedStatus;
    // The faces of the latest frame: the first faceCount entries (the
    // storage of the others is kept for later frames).
    std::vector<PublishedFace> faces;
    // Entries at or past this index are leftovers of earlier frames and must not be read.
    size_t faceCount = 0;
    std::uint64_t bindings = 0;
    std::mutex triangulationMutex;
    cv::Mat triangulation;
    std::mutex optionsMutex;
    bool optionsRemembered = false;
    RunOptions lastOptions;
};

// Created on first use and never destroyed: a host thread may still call
// getFacePoints while the process exits and its static objects go.
State& state()
{
    static State* shared = new State();
    return *shared;
}

std::atomic<bool> redetectFlag{false};

// Under shapeMutex.
void copyShape(State& s, const cv::Mat& shape)
{
    // The input is one column with all x values before all y values; the output is interleaved.
    // With 6 rows n is 3, and point 1 is taken from rows 1 and 4 into slots 2 and 3.
    const int n = shape.rows / 2;
    if (s.publishedXY.size() != static_cast<size_t>(n) * 2)
        s.publishedXY.assign(static_cast<size_t>(n) * 2, 0.0);
    for (int i = 0; i < n; ++i) {
        s.publishedXY[2 * i] = shape.at<double>(i, 0);
        s.publishedXY[2 * i + 1] = shape.at<double>(n + i, 0);
    }
}

// Under shapeMutex.
void copyFaces(State& s, const std::vector<lindquaver::TrackedFace>& faces)
{
    // Grows but never shrinks: after a frame with three faces, a frame with one overwrites entry 0
    // and sets faceCount to 1, while entries 1 and 2 keep their buffers.
    if (s.faces.size() < faces.size())
        s.faces.resize(faces.size());
    for (size_t f = 0; f < faces.size(); ++f) {
        PublishedFace& to = s.faces[f];
        to.id = faces[f].id;
        to.pose = faces[f].pose;
        const std::vector<cv::Point2d>& points = faces[f].landmarks;
        to.xy.resize(2 * points.size());
        for (size_t i = 0; i < points.size(); ++i) {
            to.xy[2 * i] = points[i].x;
            to.xy[2 * i + 1] = points[i].y;
        }
    }
    s.faceCount = faces.size();
}

// Call with shapeMutex held, and use the result only while holding it: a later copyFaces may move
// or overwrite the entry.
const PublishedFace* findFace(const State& s, int id)
{
    for (size_t f = 0; f < s.faceCount; ++f)
        if (s.faces[f].id == id)
            return &s.faces[f];
    return nullptr;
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
    State& s = state();
    std::lock_guard<std::mutex> lock(s.shapeMutex);
    // A count of zero or less gives an empty shape; otherwise readers get zeros until the first
    // publish.
    s.publishedXY.assign(static_cast<size_t>(landmarkCount > 0 ? landmarkCount : 0) * 2, 0.0);
    s.publishedStatus = PublishedStatus();
    s.faceCount = 0;
    // Lets a caller that kept an earlier bindingCount notice that the shape was bound anew.
    ++s.bindings;
}

std::uint64_t bindingCount()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.shapeMutex);
    return s.bindings;
}

// Replaces the landmarks only; status and faces stay those of the last publishFrame or bind.
void publishShape(const cv::Mat& shape)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.shapeMutex);
    copyShape(s, shape);
}

void publishFrame(const cv::Mat& shape, const PublishedStatus& status,
                  const std::vector<lindquaver::TrackedFace>& faces)
{
    State& s = state();
    // One lock spans all three copies, so no reader sees a half-updated frame. Two separate read
    // calls may still straddle a publish and return different frames.
    std::lock_guard<std::mutex> lock(s.shapeMutex);
    copyShape(s, shape);
    s.publishedStatus = status;
    copyFaces(s, faces);
}

int readPublishedShape(std::vector<double>& xy)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.shapeMutex);
    xy = s.publishedXY;
    return static_cast<int>(xy.size() / 2);
}

PublishedStatus readPublishedStatus()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.shapeMutex);
    return s.publishedStatus;
}

void readPublishedFaceIds(std::vector<int>& ids)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.shapeMutex);
    ids.resize(s.faceCount);
    for (size_t f = 0; f < s.faceCount; ++f)
        ids[f] = s.faces[f].id;
}

bool readPublishedFace(int id, std::vector<double>& xy, lindquaver::HeadPose& pose)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.shapeMutex);
    const PublishedFace* face = findFace(s, id);
    if (face == nullptr) {
        // For an unknown id xy comes back empty, but pose keeps the caller's value.
        xy.clear();
        return false;
    }
    xy = face->xy;
    pose = face->pose;
    return true;
}

void setTriangulation(const cv::Mat& triangulation)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.triangulationMutex);
    // Assigning a cv::Mat shares its elements, so the mutex guards the header only, here and in
    // the getter.
    s.triangulation = triangulation;
}

cv::Mat triangulation()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.triangulationMutex);
    return s.triangulation;
}

void requestRedetect() { redetectFlag.store(true); }

// Reads and clears in one step, so a request arriving at the same time is either returned now or
// kept for the next call. Several requests before one call count as one.
bool consumeRedetect() { return redetectFlag.exchange(false); }

void rememberRunOptions(const RunOptions& options)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.optionsMutex);
    s.lastOptions = options;
    s.optionsRemembered = true;
}

RunOptions lastRunOptions()
{
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.optionsMutex);
        if (s.optionsRemembered)
            return s.lastOptions;
    }
    return defaultRunOptions();
}

} // namespace SharedState
