#pragma once
// The reference frame of a 2D shape (2n x 1 CV_64F, all x then all y): the
// similarity that maps the model's reference shape onto it, by least
// squares. Displacements held in it move with the face; the refiner reads
// its features in it and the frame policy blends refinements in it. And the
// affine map of a shape's points (the refiner's face frame).

#include "fit/LandmarkFitter.h"

#include <opencv2/core.hpp>

// The linear part (m00, m01, m10, m11) of a similarity; the identity where it
// is degenerate.
void linearPart(const Similarity& s, double (&linear)[4]);
// The linear part (m00, m01, m10, m11) of the similarity that maps
// `reference` onto `shape`, both 2n x 1 CV_64F: reference-frame vectors to
// image vectors. The identity when it is degenerate.
void referenceToImage(const cv::Mat& reference, const cv::Mat& shape, double (&linear)[4]);

// The displacement `to` - `from` (2D shapes) in the reference frame of
// `frameShape`: image vectors taken back by the inverse of the linear map of
// referenceToImage(reference, frameShape). Into `offset` (2n x 1 CV_64F).
void referenceOffset(const cv::Mat& reference, const cv::Mat& frameShape, const cv::Mat& to,
                     const cv::Mat& from, cv::Mat& offset);
// Adds a reference-frame displacement to `shape`, carried into the image by
// the linear map of referenceToImage(reference, shape).
void addReferenceOffset(const cv::Mat& reference, cv::Mat& shape, const cv::Mat& offset);

// Moves every point of a 2D shape by the affine map (m00 m01 m02 m10 m11 m12),
// or by its inverse.
void mapShape(cv::Mat& shape, const double (&map)[6], bool inverse);

