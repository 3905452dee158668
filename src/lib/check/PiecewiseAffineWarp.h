#pragma once
// Piecewise affine warp of the face region under a 2D shape into a fixed
// reference frame, with per-pixel triangle membership and barycentric
// coefficients precomputed in the model.

#include <opencv2/core.hpp>

#include <iosfwd>

class PiecewiseAffineWarp {
public:
    PiecewiseAffineWarp() = default;
    PiecewiseAffineWarp(const PiecewiseAffineWarp& other) = default; // shares data
    PiecewiseAffineWarp& operator=(const PiecewiseAffineWarp& other); // deep copies

    // Reads the section; matrices that do not fit together (sizes, types,
    // indices, pixel count) are reported as malformed.
    void readSection(std::istream& stream);
    void writeSection(std::ostream& stream) const;

    // Builds the reference frame of a triangulated reference shape (2n x 1
    // CV_64F, all x then all y; triangles T x 3 CV_32S): the frame covers
    // the whole-pixel bounding box of the triangles' vertices, origin at its
    // top-left pixel; a pixel belongs to the first triangle that contains it
    // (edges included), gets mask 1 and that triangle's index, all other
    // pixels mask 0 and index -1; alpha and beta are each triangle's
    // barycentric coordinates as affine functions of (x, y), zero for a
    // triangle of no area. Returns a warp ready for crop, as after reading.
    static PiecewiseAffineWarp fromReference(const cv::Mat& referenceShape,
                                             const cv::Mat& triangles);

    // Warps image (single channel) under shape into output (H x W, image type, 0 outside the mask).
    void crop(const cv::Mat& image, cv::Mat& output, const cv::Mat& shape);
    void computeCoefficients();
    void buildMaps();

    int pixelCount = 0;
    double originX = 0.0;
    double originY = 0.0;
    cv::Mat referenceShape; // 2n x 1 CV_64F
    cv::Mat currentShape;
    cv::Mat triangles;      // T x 3 CV_32S
    cv::Mat triangleMap;    // H x W CV_32S
    cv::Mat mask;           // H x W CV_8U (CV_32S 0/1 accepted)
    cv::Mat coefficients;   // T x 6 CV_64F
    cv::Mat alpha;          // T x 3 CV_64F
    cv::Mat beta;           // T x 3 CV_64F
    cv::Mat mapX;           // H x W CV_32F
    cv::Mat mapY;

private:
    void validate() const;
    // Fresh maps and coefficients of the sizes the model data needs, and the
    // current shape set to the reference shape.
    void allocateWork();
};
