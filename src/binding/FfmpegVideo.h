#pragma once
// A video file (or image sequence) read with FFmpeg's libraries directly,
// decoded on one thread into the caller's buffer. The frames are those
// OpenCV's FFmpeg back end gives, bit for bit: the first video stream, the
// same decoder, the same conversion to blue-green-red (swscale, bicubic
// flag), the stream's rotation applied as OpenCV applies it, and its frame
// rate read as OpenCV reads it. What differs is the cost: OpenCV decodes on
// a thread per processor, each holding frames of its own (36 MB at 640x480
// and 100 MB at 1920x1080 on 15 processors, docs/benchmarks.md), and copies
// every frame once more on its way out.

#include "Camera.h"

#include <memory>
#include <string>

class FfmpegVideoFile : public FrameSource {
public:
    FfmpegVideoFile();
    ~FfmpegVideoFile() override;
    FfmpegVideoFile(const FfmpegVideoFile&) = delete;
    FfmpegVideoFile& operator=(const FfmpegVideoFile&) = delete;

    // Opens the file and decodes its first frame; false when FFmpeg cannot
    // open it, it has no video stream or no frame that decodes.
    bool open(const std::string& path);

    cv::Size frameSize() const override;
    double recordedFrameRate() const override;
    // Converts the next frame into buffer (frameSize(), CV_8UC3; a frame of
    // another size is scaled to it); the wait is not used, a file is read in
    // step with the caller.
    FrameStatus copyLatest(cv::Mat& buffer, int timeoutMs) override;
    // Frames that fail to decode are read past and keep the file's numbers
    // (VideoFrameNumbers).
    long long videoFrameNumber() const override;
    VideoReadLoss readLoss() const override;

private:
    bool openQuietly(const std::string& path);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};
