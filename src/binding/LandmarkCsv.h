#pragma once
// The --landmarks output: one CSV line per processed frame.
//
//   frame,status,x0,y0,x1,y1,...      header, n pairs
//   INDEX,tracked,x0,y0,...           a tracked frame, 2n coordinates
//   INDEX,lost                        a frame that was not tracked
//
// Every line goes to the file as soon as it is complete, so that a run that
// ends in any way leaves only whole lines behind, and a file that cannot
// take a line (a full disk) is known at that frame.
//
// With the head pose (--pose) the header ends with
// ",pitch,yaw,roll,scale,tx,ty" and every tracked row with the frame's pose:
// the angles in degrees, the scale, the translation in frame pixels.

#include "lindquaver/Tracker.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <string>

class LandmarkCsvWriter {
public:
    LandmarkCsvWriter() = default;
    ~LandmarkCsvWriter(); // flushes and closes
    LandmarkCsvWriter(const LandmarkCsvWriter&) = delete;
    LandmarkCsvWriter& operator=(const LandmarkCsvWriter&) = delete;

    // Creates (truncates) the file. On failure returns false with a message
    // (one line, no line end) in error.
    bool open(const std::string& path, std::string& error);
    bool isOpen() const { return file != nullptr; }

    // Both return false once a line could not be written; the file then
    // takes no more lines.
    bool writeHeader(int landmarkCount, bool withPose = false);
    // shape: the 2n x 1 CV_64F shape of a tracked frame (x's, then y's). A
    // shape of another layout than the header's n is written as lost. pose:
    // the frame's head pose, written when the header has its columns.
    bool writeFrame(long long frameIndex, bool tracked, const cv::Mat& shape,
                    const lindquaver::HeadPose& pose = lindquaver::HeadPose());
    // Flushes and closes; false (after printing why) when something could
    // not be written.
    bool close();

private:
    bool endLine();

    std::FILE* file = nullptr;
    std::string path;
    int landmarkCount = 0;
    bool poseColumns = false;
    int writeError = 0; // errno of the first failed write, -1 when unknown
};
