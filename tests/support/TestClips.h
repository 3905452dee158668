#pragma once
// Short test clips (MJPG in AVI) that real brovik and JVM runs play.

#include <opencv2/core.hpp>

#include <string>

// Writes `frames` frames of width x height: a left-to-right gradient, a block
// that moves right, and an "L" in the top-left quarter (a mirrored picture is
// easy to tell). Creates the directory. False when the clip could not be written.
bool writeTestClip(const std::string& path, int frames, int width, int height);

// Writes `frames` frames of syntheticFaceFrame (SyntheticTracker.h) whose face
// block moves a little from frame to frame: the synthetic tracker model
// tracks it, so a run writes a landmark line with coordinates per frame.
bool writeSyntheticFaceClip(const std::string& path, int frames, int width, int height);

// Writes frames of a video as PNG files DIR/NNNN.png, read through the run
// loop's own file source, so that they hold exactly the pixels a run of
// --video tracks: at most `count` frames from the first, numbered from
// firstName. With a region, each file is that region of the frame scaled to
// size (regions of several videos make one sequence). Creates the directory.
// Returns the count written, -1 when the video cannot be opened or a region
// lies outside its frames.
int writeVideoFrames(const std::string& video, const std::string& dir, int count, int firstName = 0,
                     const cv::Rect& region = cv::Rect(), cv::Size size = cv::Size());
