#pragma once
// Cascade face detector. The boosted Haar cascade is stored inside the
// tracker model file; it is evaluated on a reduced, histogram-equalised copy
// of the frame and the largest detection is returned in frame pixels.

#include "detect/HaarCascade.h"

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <iosfwd>
#include <string>
#include <vector>

class FaceDetector {
public:
    // Section: tag, required neighbours, smallest face, reduction, pyramid
    // step, stage count, window width and height, stage records.
    void readSection(std::istream& stream);
    void writeSection(std::ostream& stream) const;

    // Largest face in an 8-bit grey or BGR image, in its pixels; (0,0,0,0) for none.
    cv::Rect detect(const cv::Mat& image);
    void release();
    // Detections of the latest call in reduced-image pixels, grouped, in a
    // fixed order (see detect).
    const std::vector<cv::Rect>& detections() const { return detections_; }

    // Builds the evaluator from `cascade` (called by readSection; also for
    // detectors assembled in code). Only stage chains are evaluated: a
    // cascade whose stages form a tree, or whose trees, indices or
    // rectangles would make the evaluation read outside its data, is
    // reported with an error line and ModelError.
    void prepareCascade();

    // Size of the reduced image for a frame of size `frame`: each side
    // divided by `reduction`, rounded to the nearest integer, ties to even.
    static cv::Size reducedSize(cv::Size frame, double reduction);
    // The detection of largest area (the earliest of equal areas) scaled by
    // `reduction`, each value truncated toward zero; (0,0,0,0) for none.
    static cv::Rect selectLargest(const std::vector<cv::Rect>& detections, double reduction);

    int requiredNeighbours = 0;
    int smallestFace = 0;
    double reduction = 1.0;
    double pyramidStep = 1.1;
    HaarCascade cascade;
    cv::Mat reducedImage;

private:
    cv::Ptr<cv::CascadeClassifier> classifier_;
    std::vector<cv::Rect> candidates_;
    std::vector<cv::Rect> detections_;
    cv::Mat grey_;
};
