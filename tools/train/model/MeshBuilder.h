#pragma once
// Mesh of the 68-point face: the triangulation of the reference shape that
// covers the face, and the connectivity along the annotation's contours.

#include <opencv2/core.hpp>

// T x 3 CV_32S: Delaunay triangles of the shape's points whose centroid lies
// inside the face outline (jaw, then the brows from the left ear's side back),
// without the triangles of the mouth opening (all three corners on the inner lip).
cv::Mat triangulateFace(const cv::Mat& shape2D);

// 2 x K CV_32S: jaw, both brows, nose bridge, nose base, closed eyes, closed
// outer and inner lips.
cv::Mat faceConnectivity();

// Polygon of the face outline of a 68-point shape (jaw 0..16, brows 26..17).
std::vector<cv::Point2f> faceOutline(const cv::Mat& shape2D);
