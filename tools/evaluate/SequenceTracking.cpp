/*
 * Runs a tracker over a whole list of grey frames and keeps one result slot per frame, so index t
 * in the output belongs to frame t of the input. The frames come from readSequence for videos and
 * image patterns, or from readGreyFrame on the paths that listImages returns. A FrameTracker is
 * built inside each tracking call and lives as long as that call, so no tracking state passes from
 * one sequence to the next. Within a call the frames must go in by time, because the tracker
 * carries its state from frame to frame.
 */
#include "SequenceTracking.h"

#include "Camera.h"
#include "DlibPeer.h"
#include "track/FrameTracker.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>

ShapeSequence trackSequence(const std::string& modelPath, const std::vector<cv::Mat>& greyFrames, bool checkFailure)
{
    TrackingSettings settings;
    settings.checkFailure = checkFailure;
    return trackSequence(modelPath, greyFrames, settings);
}

ShapeSequence trackSequence(const std::string& modelPath, const std::vector<cv::Mat>& greyFrames,
                            const TrackingSettings& settings, bool fits, double scale)
{
    FrameTracker tracker(modelPath, settings);
    ShapeSequence shapes(greyFrames.size());
    // Reused for the resized picture of each frame, so one scaled frame is held at a time.
    cv::Mat scaled;
    for (size_t t = 0; t < greyFrames.size(); ++t) {
        // Points at the caller's frame, or at the scaled copy below, which avoids copying pixels
        // when the scale is 1.
        const cv::Mat* frame = &greyFrames[t];
        if (scale != 1.0) {
            cv::resize(greyFrames[t], scaled,
                       cv::Size(static_cast<int>(greyFrames[t].cols * scale), static_cast<int>(greyFrames[t].rows * scale)),
                       0, 0, cv::INTER_LINEAR);
            frame = &scaled;
        }
        if (!tracker.track(*frame).tracked)
            continue;
        // With several faces, the one with the lowest id.
        if (settings.maxFaces > 1 && !tracker.trackedFaces().empty())
            shapes[t] = tracker.trackedFaces().front().shape.clone();
        else
            shapes[t] = (fits ? tracker.fittedShape() : tracker.shape()).clone();
        // Undoes the resampling at pixel centres: with scale 0.5, x = 10 in the small frame
        // becomes 10.5 / 0.5 - 0.5 = 20.5 in the original.
        if (scale != 1.0)
            shapes[t] = (shapes[t] + 0.5) / scale - 0.5;
    }
    return shapes;
}

FaceSequence trackFaceSequence(const std::string& modelPath, const std::vector<cv::Mat>& greyFrames,
                               const TrackingSettings& settings)
{
    FrameTracker tracker(modelPath, settings);
    FaceSequence faces(greyFrames.size());
    for (size_t t = 0; t < greyFrames.size(); ++t) {
        tracker.track(greyFrames[t]);
        for (const FaceInFrame& face : tracker.trackedFaces())
            faces[t].push_back({face.id, face.shape.clone()});
    }
    return faces;
}

ShapeSequence dlibSequence(DlibPeer& dlib, const std::vector<cv::Mat>& greyFrames, int upsample)
{
    ShapeSequence shapes(greyFrames.size());
    for (size_t t = 0; t < greyFrames.size(); ++t)
        shapes[t] = dlib.largestFaceShape(greyFrames[t], upsample);
    return shapes;
}

cv::Mat readGreyFrame(const std::string& path)
{
    cv::Mat colour;
    try {
        colour = cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return cv::Mat();
    }
    if (colour.empty())
        return colour;
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

bool readSequence(const std::string& pathOrPattern, std::vector<cv::Mat>& greyFrames)
{
    greyFrames.clear();
    const std::unique_ptr<FrameSource> source = openVideoFile(pathOrPattern);
    if (!source)
        return false;
    cv::Mat colour(source->frameSize(), CV_8UC3);
    while (source->copyLatest(colour, 0) == FrameStatus::Copied) {
        // A new matrix per frame gives cvtColor its own buffer to fill, while colour is
        // overwritten by the next read.
        greyFrames.emplace_back();
        cv::cvtColor(colour, greyFrames.back(), cv::COLOR_BGR2GRAY);
    }
    return !greyFrames.empty();
}

std::string sequencePattern(const std::string& folder, const std::vector<std::string>& frames)
{
    if (frames.empty())
        return "";
    const std::string extension = frames.front().substr(frames.front().size() - 4);
    // Each name must match its position exactly: in folder d, d/0000.jpg then d/0001.jpg gives
    // d/%04d.jpg, while a gap or a start at 0001 gives the empty string.
    for (size_t k = 0; k < frames.size(); ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "/%04zu", k);
        if (frames[k] != folder + name + extension)
            return "";
    }
    return folder + "/%04d" + extension;
}

namespace {

bool hasEnding(const std::string& name, const char* ending)
{
    const std::string e(ending);
    // The strict comparison refuses a name that is nothing but the ending, such as a file called
    // ".jpg".
    return name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
}

std::vector<std::string> listEntries(const std::string& folder, bool folders)
{
    std::vector<std::string> found;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string path = folder + "/" + name;
            struct stat info {};
            // stat follows symbolic links, so a link to a folder counts as a folder; entries that
            // cannot be examined are skipped.
            if (stat(path.c_str(), &info) != 0)
                continue;
            if (folders ? S_ISDIR(info.st_mode)
                        : S_ISREG(info.st_mode) && (hasEnding(name, ".jpg") || hasEnding(name, ".png")))
                found.push_back(path);
        }
        closedir(dir);
    }
    // readdir promises no order. The sort goes by characters, so 10.jpg comes before 2.jpg unless
    // the numbers are padded.
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

std::vector<std::string> listImages(const std::string& folder) { return listEntries(folder, false); }

std::vector<std::string> listFolders(const std::string& folder) { return listEntries(folder, true); }

int shapeCount(const ShapeSequence& shapes)
{
    return static_cast<int>(std::count_if(shapes.begin(), shapes.end(), [](const cv::Mat& s) { return !s.empty(); }));
}
