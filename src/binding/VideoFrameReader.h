#pragma once
// Reads a video's frames in order through an opened cv::VideoCapture, on
// past frames that fail to decode, and numbers them as the file does.
//
// A frame that fails to decode (a damaged block of the file) makes one read
// fail, and the reads after it go on; at the file's end every read fails.
// So the reading ends after a number of failures in a row: 300 before the
// end the file declares, 25 after it or in a file that declares none, or a
// failed read that took longer than the reader's limit (a stream that does
// not answer). Frames are numbered one by one until a read has failed; after
// that they keep the numbers their time stamps give (a failed read stands for
// one frame or several), so the frames after a gap keep the file's numbers.

#include "Camera.h"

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
    const VideoReadLoss& loss() const { return lost; }

private:
    cv::VideoCapture& capture;
    double slowFailureSeconds;
    double rate = 0.0;
    bool damaged = false;      // a read has failed before the last frame
    double firstStampMs = 0.0; // the time stamp of frame 0
    VideoReadLoss lost;
};
