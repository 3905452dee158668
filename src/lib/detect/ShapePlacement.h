#pragma once
// How the initial shape is put into a detected face box. With p0 .. p3 the
// placement values, a box (x, y, w, h) and a roll r (radians, image
// coordinates):
//   a = p0 w cos(p1 + r) + 1, b = p0 w sin(p1 + r)  (the 1 is added to a only),
//   centre (cx, cy) = (x + w/2, y + h/2) in integers, halves rounded toward zero,
//   offset (ox, oy) = (w p2, h p3) turned by r,
//   point i = (a u - b v + cx + ox, b u + a v + cy + oy) for (u, v) = point i
//   of the initial shape.
// With r = 0 this is exactly the cascade's placement of the tracker section.
//
// The HOG detector's boxes sit differently on the face from the cascade's,
// and differently again for each of dlib's five filters (frontal, turned
// left and right, rolled left and right), so its placements are its own, one
// per filter, stored in the optional model section "hog-placement": a count
// K (1 to kMaxPlacements), then K times the initial shape (a 2n x 1 CV_64F
// matrix) and the four values, in the encoding of the tracker section;
// placement k is for the faces filter k finds, the first also for a filter
// beyond K.

#include "model/ModelExtensions.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// The formula above for an initial shape and four values.
void placeShape(const cv::Mat& initialShape, const double values[4], const cv::Rect& face, double roll,
                cv::Mat& shape);

struct ShapePlacement {
    cv::Mat initialShape; // 2n x 1 CV_64F, all x then all y
    double values[4] = {0.0, 0.0, 0.0, 0.0};

    bool empty() const { return initialShape.empty(); }
    // Writes the placed shape into `shape` (2n x 1 CV_64F, reused when it has that size).
    void place(const cv::Rect& face, double roll, cv::Mat& shape) const
    {
        placeShape(initialShape, values, face, roll, shape);
    }
};

extern const char* const kHogPlacementSection;
constexpr int kMaxPlacements = 16;

// The placement for the faces of filter `filter`: its own, or the first
// where the list has none for it. The list must not be empty.
const ShapePlacement& placementFor(const std::vector<ShapePlacement>& placements, int filter);

// The placements stored in the section of this name, for a model of n
// landmarks; none when the section is absent. A section that does not hold
// a count of 1 to kMaxPlacements and as many 2n x 1 CV_64F shapes with four
// values each (the stream readers take finite numbers only) is reported with
// the model-file error line and ModelError.
std::vector<ShapePlacement> readPlacementSection(const std::vector<ModelExtension>& extensions,
                                                 const std::string& name, int landmarks);
// The section holding the placements (1 to kMaxPlacements of them).
ModelExtension placementSection(const std::string& name, const std::vector<ShapePlacement>& placements);
