#pragma once
// dlib's HOG frontal face detector (get_frontal_face_detector: five linear
// filters over HOG features, frontal, turned left and right, rolled left and
// right, on an image pyramid with steps of 5/6), run on one scan of a frame:
// a region of it, resampled by a factor, optionally turned about its centre.
// The cost of a scan follows the
// number of pixels it resamples to, not the frame's size; FaceSearch builds
// the scans. The filter finds faces of about 80 pixels and more in the
// resampled image.
//
// The detector is read once per process, at the first scan of any
// HogFaceDetector (about 2 ms: FrontalFaceDetectorData.h). Each
// HogFaceDetector works on a copy of its own and is used by one thread at a
// time.

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

struct HogScan {
    cv::Rect region;          // part of the frame to scan; empty: the whole frame
    double scale = 1.0;       // resampling factor from frame pixels to scan pixels
    // Faces turned by this angle from upright are looked for (image
    // coordinates, y down: positive is clockwise on the screen); the region
    // is turned back by it before the filters run.
    double rollDegrees = 0.0;
};

// A face the detector found, in frame pixels: a square box whose centre is
// the face's centre, and the roll of the scan that found it in radians.
struct FaceBox {
    cv::Rect rect;
    double roll = 0.0;
    double confidence = 0.0; // the filter's score above its threshold
    int filter = 0;          // which of dlib's filters found it (0 frontal, 1 and 2 turned, 3 and 4 rolled)
};

class HogFaceDetector {
public:
    HogFaceDetector();
    ~HogFaceDetector();
    HogFaceDetector(const HogFaceDetector& other);
    HogFaceDetector& operator=(const HogFaceDetector& other);

    // Faces found by one scan of an 8-bit grey frame, strongest first.
    std::vector<FaceBox> detect(const cv::Mat& grey, const HogScan& scan);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
