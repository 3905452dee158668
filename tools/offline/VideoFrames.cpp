/*
 * Finds video files and turns them into grey frames of one fixed size, all held in memory. Each
 * decoded frame passes through padInto, which returns a newly allocated picture, so the buffer of
 * the decoding loop can be reused for the next read.
 */
#include "VideoFrames.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <dirent.h>
#include <fstream>

cv::Mat padInto(const cv::Mat& frame, cv::Size size)
{
    cv::Mat grey;
    if (frame.channels() == 3)
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    else if (frame.channels() == 4)
        cv::cvtColor(frame, grey, cv::COLOR_BGRA2GRAY);
    else
        grey = frame;
    // The 1.0 keeps small frames from being enlarged. A 1280 x 720 frame for 640 x 480 gives
    // min(1, 0.5, 0.667) = 0.5, becomes 640 x 360 and is placed at y = 60.
    const double factor = std::min({1.0, static_cast<double>(size.width) / grey.cols,
                                    static_cast<double>(size.height) / grey.rows});
    if (factor < 1.0) {
        cv::Mat scaled;
        // The clamp ensures that the rounded size fits, as the rectangle cut from the picture
        // below must lie inside it.
        const cv::Size target(std::min(size.width, static_cast<int>(grey.cols * factor + 0.5)),
                              std::min(size.height, static_cast<int>(grey.rows * factor + 0.5)));
        cv::resize(grey, scaled, target, 0, 0, cv::INTER_AREA);
        grey = scaled;
    }
    cv::Mat picture(size, CV_8UC1, cv::Scalar(0));
    const cv::Rect place((size.width - grey.cols) / 2, (size.height - grey.rows) / 2, grey.cols,
                         grey.rows);
    grey.copyTo(picture(place));
    return picture;
}

std::vector<cv::Mat> loadPaddedVideo(const std::string& path, int maxFrames)
{
    std::vector<cv::Mat> frames;
    // OpenCV prints its own warnings for paths that name no file.
    if (!std::ifstream(path))
        return frames;
    cv::VideoCapture video(path);
    if (!video.isOpened())
        return frames;
    cv::Mat frame;
    // The limit is tested before read, so no frame is decoded beyond it.
    while ((maxFrames <= 0 || static_cast<int>(frames.size()) < maxFrames) && video.read(frame) &&
           !frame.empty())
        frames.push_back(padInto(frame));
    return frames;
}

std::vector<std::string> listVideos(const std::string& folder)
{
    std::vector<std::string> videos;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // The length test keeps the start position of compare from wrapping below zero.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mp4") == 0)
                videos.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    // readdir promises no order, so sorting makes runs repeatable.
    std::sort(videos.begin(), videos.end());
    return videos;
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only the last extension goes: a.b.mp4 gives a.b.
    const size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}
