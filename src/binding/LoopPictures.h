#pragma once
// The run loop's picture work of a frame: from the camera's or the video's
// buffer to the grey picture the tracker reads and, when the frame is
// shown, the colour picture the window shows and the overlay is drawn into.
//
// Each step is done once per frame and only where needed: the buffer itself
// is never written (a repeated frame looks the same the second time), a
// frame nobody sees (no window) gets no colour picture, and a camera
// picture without a window is mirrored in its grey version alone (the grey
// of the mirrored picture is the mirrored grey, pixel for pixel). With a
// scale (-s) the colour frame is resampled first and the grey made from it,
// as before, so a run gives the same landmarks with a window or without.

#include <opencv2/core.hpp>

class LoopPictures {
public:
    // scale: -s (1: none); scaledSize: the frame's size after it; mirror: a
    // camera picture; shown: a window shows the frames.
    LoopPictures(double scale, cv::Size scaledSize, bool mirror, bool shown);

    // Makes this frame's pictures from `buffer` (CV_8UC3). The storage is
    // kept from frame to frame.
    void prepare(const cv::Mat& buffer);

    // The frame to track, CV_8UC1, of the scaled size.
    const cv::Mat& grey() const { return grey_; }
    // The frame to show and draw into, CV_8UC3; empty when nobody sees it.
    cv::Mat& colour() { return colour_; }

private:
    double scale_;
    cv::Size scaledSize_;
    bool mirror_;
    bool shown_;
    cv::Mat scaled_; // the resampled colour frame (-s), also without a window
    cv::Mat colour_;
    cv::Mat grey_;
};
