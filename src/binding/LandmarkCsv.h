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
//
// The form with face ids (several faces followed, --faces above 1):
//
//   frame,face,status,x0,y0,...       header (the pose columns after them)
//   INDEX,ID,tracked,x0,y0,...        one line per face tracked in the frame, ascending id
//   INDEX,,lost                       a frame that tracks no face

#include "lindquaver/Tracker.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <string>
#include <vector>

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

    // All three return false once a line could not be written; the file then
    // takes no more lines. withFaceIds: the form with face ids.
    bool writeHeader(int landmarkCount, bool withPose = false, bool withFaceIds = false);
    // shape: the 2n x 1 CV_64F shape of a tracked frame (x's, then y's). A
    // shape of another layout than the header's n is written as lost. pose:
    // the frame's head pose, written when the header has its columns.
    bool writeFrame(long long frameIndex, bool tracked, const cv::Mat& shape,
                    const lindquaver::HeadPose& pose = lindquaver::HeadPose());
    // The lines of a frame in the form with face ids: one per face, in the
    // order given (the tracker's: ascending id); a face whose landmark count
    // is not the header's is left out, and a frame without a face left is
    // written as lost.
    bool writeFaces(long long frameIndex, const std::vector<lindquaver::TrackedFace>& faces);
    // Flushes and closes; false (after printing why) when something could
    // not be written.
    bool close();

private:
    bool endLine();
    // ",pitch,...,ty" of pose where the header has the pose columns.
    void putPose(const lindquaver::HeadPose& pose);

    std::FILE* file = nullptr;
    std::string path;
    int landmarkCount = 0;
    bool poseColumns = false;
    int writeError = 0; // errno of the first failed write, -1 when unknown
};
