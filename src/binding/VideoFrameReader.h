#pragma once
// Reads a video's frames in order through an opened cv::VideoCapture, on
// past frames that fail to decode, numbered as the file numbers them
// (VideoFrameNumbers).

#include "Camera.h"
#include "VideoFrameNumbers.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

class VideoFrameReader {
public:
    // capture: opened, used only through this reader from now on. A failed
    // read that lasts longer than slowFailureSeconds ends the reading.
    VideoFrameReader(cv::VideoCapture& capture, double slowFailureSeconds);

    // The next frame that decodes; false at the end.
    bool next(cv::Mat& frame);
    // The rate the file declares, 0 when it declares none that a file can have.
    double frameRate() const { return rate; }
    // The file's number of the frame read last, and what could not be read.
    const VideoReadLoss& loss() const { return numbers.loss(); }

private:
    cv::VideoCapture& capture;
    double rate;
    VideoFrameNumbers numbers;
};
