#pragma once
// Tracking controller: per frame, detection and placement or template
// re-location, the fit, the optional failure check and the template renewal.
// The choice of windows and settings from frame to frame, and the reaction
// to a frame that was not tracked, are the caller's (see FrameTracker.h).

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

// How the last frame began, written by track() and trackFrom().
struct FrameStart {
    bool fromDetection = false; // the face detector ran in this frame
    bool fromShape = false;     // trackFrom(): the frame began from a given shape
    cv::Rect face;              // detection or re-location rectangle; empty when none was found
};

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
    // A frame that starts from startShape (2n x 1 CV_64F, image pixels; any
    // other size or type throws cv::Exception) in place of a detection and
    // its placement; otherwise the steps and the result of track() after a
    // detection. The next frame continues from it when it was tracked.
    int trackFrom(const cv::Mat& image, const cv::Mat& startShape,
                  const std::vector<int>& windowSizes, int iterations, double clamp,
                  double tolerance, bool checkFailure);
    // Whether the next track() starts from a detection.
    bool detectsNext(int framesPerDetection) const;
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
    FrameStart lastStart;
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
    // greyFrame becomes the image itself or its grey conversion.
    void takeFrame(const cv::Mat& image);
    // The fit from the placed parameters, the shape, the optional check and
    // the template: the end of every frame that found its start.
    int fitAndRenew(const std::vector<int>& windowSizes, int iterations, double clamp,
                    double tolerance, bool checkFailure, bool startedFromDetection);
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
