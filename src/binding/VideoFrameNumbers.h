#pragma once
// The numbers of a video's frames and what could not be read, for readers
// that go on past frames that fail to decode.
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

#include <limits>

class VideoFrameNumbers {
public:
    // frameRate, declaredFrames: what the file declares (0: nothing). A
    // failed read that lasts longer than slowFailureSeconds ends the reading.
    VideoFrameNumbers(double frameRate, long long declaredFrames,
                      double slowFailureSeconds = std::numeric_limits<double>::infinity());

    // A read that gave no frame, after `seconds`: false when the reading
    // ends here (loss() is then complete).
    bool failedRead(double seconds = 0.0);
    // A frame read, with its time stamp in seconds (NaN or 0 when it has
    // none); returns the frame's number.
    long long frameRead(double stampSeconds);
    // The reader found the end of the stream itself: loss() is complete.
    void streamEnded();

    const VideoReadLoss& loss() const { return lost; }

private:
    double rate;
    double slowFailureSeconds;
    int failuresInARow = 0;
    bool damaged = false;     // a read has failed before the last frame
    double firstStamp = 0.0;  // the time stamp of frame 0
    VideoReadLoss lost;
};
