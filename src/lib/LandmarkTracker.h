#pragma once
// Tracking controller: per frame, detection and placement or template
// re-location, the fit, the optional failure check and the template renewal.

#include "FaceDetector.h"
#include "FailureChecker.h"
#include "LandmarkFitter.h"
#include "ModelExtensions.h"
#include "ShapeRefiner.h"
#include "TemplateSearch.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

class LandmarkTracker {
public:
    LandmarkTracker() = default;
    explicit LandmarkTracker(const std::string& path);
    ~LandmarkTracker();
    LandmarkTracker(const LandmarkTracker&) = delete;
    LandmarkTracker& operator=(const LandmarkTracker&) = delete;

    void load(const std::string& path);
    void readSection(std::istream& stream);
    void writeSection(std::ostream& stream) const;

    // 0 when the frame was tracked, -1 when not.
    int track(const cv::Mat& image, const std::vector<int>& windowSizes, int framesPerDetection,
              int iterations, double clamp, double tolerance, bool checkFailure);
    void requestDetection() { frameCounter = -1; }

    cv::Rect relocateFace(const cv::Mat& greyFrame);
    cv::Rect updateTemplate(const cv::Mat& greyFrame, bool startedFromDetection);
    // Row and column of the highest score, scanning row by row from the top:
    // ties keep the upper, then the left one; NaN never wins; (0, 0) when no
    // score exceeds -2.
    static cv::Point bestMatchPosition(const cv::Mat& scores);
    // Writes initialShape placed into the face rectangle into shape.
    void placeInitialShape(const cv::Rect& face);
    // Makes `trained` the model's refiner and its optional section (an empty
    // refiner removes the section), as a file written now and read back
    // would have it.
    void setRefiner(const ShapeRefiner& trained);

    LandmarkFitter fitter;
    FaceDetector detector;
    std::int64_t frameCounter = -1;
    MultiViewFailureChecker checker;
    cv::Mat shape;        // 2n x 1 CV_64F, storage kept for the tracker's life
    cv::Mat initialShape; // 2n x 1 CV_64F
    cv::Rect templateRect;
    double placement[4] = {0.0, 0.0, 0.0, 0.0};
    cv::Mat greyFrame;
    cv::Mat faceTemplate;
    cv::Mat matchScores;
    cv::Mat smallFrame;
    // Optional sections read after the tracker section, in file order; the
    // parts that know a name read it from here, and writeSection writes all of
    // them back, known or not.
    std::vector<ModelExtension> extensions;
    // Refiner of the published landmarks, from the optional section
    // kShapeRefinerSection; empty (refines nothing) without one.
    ShapeRefiner refiner;

private:
    // Reads `refiner` from its section, or empties it; n: landmark count.
    void readRefiner(int n);
    // Resizes grey to 0.3 of its size into smallFrame.
    void reduceFrame(const cv::Mat& grey);

    cv::Mat convertedFrame_; // grey conversion of a colour input
    // Grow-only storage behind faceTemplate and matchScores, which are
    // top-left regions of them, so that size changes of the template from
    // frame to frame do not allocate.
    cv::Mat templateBuffer_;
    cv::Mat scoreBuffer_;
    TemplateSearch search_;
};
