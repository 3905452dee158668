#pragma once
// Face detector settings chosen by measurement, and the initial shape with
// the four placement values that put it into a detected face rectangle.

#include "FaceData.h"
#include "detect/FaceDetector.h"
#include "detect/FaceSearch.h"
#include "detect/ShapePlacement.h"

#include <opencv2/core.hpp>

#include <iosfwd>
#include <vector>

struct DetectorSettings {
    double reduction = 1.5;
    double pyramidStep = 1.1;
    int requiredNeighbours = 3;
    int smallestFace = 20;
};

struct DetectionScore {
    int images = 0;
    int hits = 0;
    double secondsPerImage = 0.0;
    double rate() const { return images > 0 ? double(hits) / images : 0.0; }
};

// A copy of `source` with the settings, read back through its own section
// reader (so that the cascade evaluator is prepared).
FaceDetector makeDetector(const FaceDetector& source, const DetectorSettings& settings);

// True when the rectangle finds the annotated face: its centre lies inside the
// landmarks' bounding box and its side is 0.5 to 2 times the box's longer side.
bool detectionMatches(const cv::Rect& rect, const cv::Mat& shape);

// Detections of every face photo (rectangle (0,0,0,0) when none).
std::vector<cv::Rect> detectFaces(const FaceDetector& detector, const std::vector<const AnnotatedFace*>& faces,
                                  int threads, double* seconds = nullptr);

DetectionScore scoreDetections(const std::vector<cv::Rect>& rects, const std::vector<const AnnotatedFace*>& faces);

// The faces the HOG search (FaceSearch with its default settings, no last
// face, no cascade) finds in every photo; a face that is not found() where
// none is.
std::vector<FoundFace> searchHogFaces(const std::vector<const AnnotatedFace*>& faces, int threads,
                                      double* seconds = nullptr);

// A frame put into a 640 x 480 picture the way a webcam would show it: scaled
// down to fit when larger, centred, black around it.
cv::Mat padInto640x480(const cv::Mat& frame);

struct PlacementFit {
    cv::Mat initialShape; // 2n x 1, of size `size` (the faces' normalised mean)
    double placement[4] = {0, 0, 0, 0};
};

// Least-squares initial shape and placement for annotated shapes and their
// detected rectangles (only pairs where the detection matches take part):
// the mean shape in rectangle-normalised coordinates (made symmetric for 68
// points), scaled to `size` so that the 1.0 the placement adds to a is
// negligible; p1 = 0, p0 = 1 / size, (p2, p3) the mean's centre. Where
// `rolls` is given, each shape is first turned back by its rectangle's roll
// about the rectangle's centre; `symmetric` false keeps the mean as it is.
PlacementFit fitPlacement(const std::vector<cv::Mat>& shapes, const std::vector<cv::Rect>& rects, double size = 0.01,
                          const std::vector<double>& rolls = {}, bool symmetric = true);

// The HOG detector's placements, one per filter (ShapePlacement.h), fitted
// on the faces each filter found (`found`, one per face); a filter that
// found fewer than `fewest` faces gets the placement of all faces. Empty
// when no face was found at all.
std::vector<ShapePlacement> fitHogPlacements(const std::vector<const AnnotatedFace*>& faces,
                                             const std::vector<FoundFace>& found, int fewest = 30);

// The shape placed into a rectangle with the tracker's placement formula.
cv::Mat placedShape(const cv::Mat& initialShape, const double placement[4], const cv::Rect& rect,
                    double roll = 0.0);
