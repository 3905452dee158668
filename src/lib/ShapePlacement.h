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
// so its placement is its own, stored in the optional model section
// "hog-placement": the initial shape (a 2n x 1 CV_64F matrix) and the four
// values, in the encoding of the tracker section.

#include "ModelExtensions.h"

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

// The placement stored in the section of this name, for a model of n
// landmarks; an empty placement when the section is absent. A section that
// does not hold a 2n x 1 CV_64F shape and four values (the stream readers
// take finite numbers only) is reported with the model-file error line and
// ModelError.
ShapePlacement readPlacementSection(const std::vector<ModelExtension>& extensions, const std::string& name,
                                    int landmarks);
// The section holding a placement.
ModelExtension placementSection(const std::string& name, const ShapePlacement& placement);
