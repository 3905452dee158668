/*
 * Draws short MJPG clips frame by frame and, in the other direction, turns a video into numbered
 * PNG files. Both clip writers open their output through openClip and derive each picture from the
 * frame index, so equal arguments draw equal pictures. The clip is completed when the local writer
 * goes out of scope. Extraction reads through a local Camera until the count is reached or a frame
 * is not copied.
 */
#include "TestClips.h"

#include "Camera.h"
#include "SyntheticTracker.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace {

// An MJPG writer for path at 25 frames a second, its directory created.
bool openClip(cv::VideoWriter& writer, const std::string& path, int width, int height)
{
    std::error_code error;
    // The error is dropped here; a directory that could not be made shows as open returning false.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    return writer.open(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(width, height));
}

} // namespace

bool writeTestClip(const std::string& path, int frames, int width, int height)
{
    cv::VideoWriter writer;
    if (!openClip(writer, path, width, height))
        return false;
    cv::Mat background(height, width, CV_8UC3);
    for (int x = 0; x < width; ++x)
        background.col(x).setTo(cv::Scalar(40 + 160 * x / width, 90, 200 - 160 * x / width));
    cv::Mat frame;
    for (int i = 0; i < frames; ++i) {
        // Starting from the clean background keeps earlier blocks and numbers from piling up.
        background.copyTo(frame);
        // At width 320 the block wraps at 280: frame 69 is at 276, frame 70 at 0. The max keeps
        // the divisor positive at widths up to 40.
        const int blockX = (i * 4) % std::max(width - 40, 1);
        cv::rectangle(frame, cv::Rect(blockX, height / 2, 40, 40), cv::Scalar(255, 255, 255), cv::FILLED);
        cv::rectangle(frame, cv::Rect(width / 8, height / 6, 12, height / 4), cv::Scalar(0, 255, 255), cv::FILLED);
        cv::rectangle(frame, cv::Rect(width / 8, height / 6 + height / 4 - 12, width / 6, 12), cv::Scalar(0, 255, 255),
                      cv::FILLED);
        cv::putText(frame, std::to_string(i), cv::Point(width - 60, height - 12), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                    cv::Scalar(0, 0, 0), 2);
        writer.write(frame);
    }
    return true;
}

bool writeSyntheticFaceClip(const std::string& path, int frames, int width, int height)
{
    cv::VideoWriter writer;
    if (!openClip(writer, path, width, height))
        return false;
    const int side = std::min(width, height) / 2;
    cv::Mat colour;
    for (int i = 0; i < frames; ++i) {
        // At 320 x 240 the side is 120 and x runs from 98 to 102, repeating every five frames.
        const cv::Rect face(width / 2 - side / 2 + i % 5 - 2, height / 2 - side / 2, side, side);
        cv::cvtColor(syntheticFaceFrame(cv::Size(width, height), face), colour, cv::COLOR_GRAY2BGR);
        writer.write(colour);
    }
    return true;
}

int writeVideoFrames(const std::string& video, const std::string& dir, int count, int firstName,
                     const cv::Rect& region, cv::Size size)
{
    Camera camera;
    if (!camera.setupVideo(video))
        return -1;
    const int device = Camera::videoDevice;
    cv::Mat frame(camera.height(device), camera.width(device), CV_8UC3), picture;
    // The intersection must equal the region, so one partly outside is refused too.
    if (!region.empty() && (region & cv::Rect(0, 0, frame.cols, frame.rows)) != region)
        return -1;
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    int written = 0;
    while (written < count && camera.copyLatestFrame(device, frame) == FrameStatus::Copied) {
        picture = frame;
        if (!region.empty())
            cv::resize(frame(region), picture, size, 0, 0, cv::INTER_LINEAR);
        char name[32];
        std::snprintf(name, sizeof name, "/%04d.png", firstName + written);
        // A failed write also gives -1, and files already written stay.
        if (!cv::imwrite(dir + name, picture))
            return -1;
        ++written;
    }
    return written;
}
