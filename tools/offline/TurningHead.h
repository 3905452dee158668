#pragma once
// A synthetic head turn made from one annotated photo, for measuring how a
// track follows a face that turns aside and back (no annotated video of a
// turning head exists). The model's 3D shape fitted to the annotation is
// textured with the photo and drawn turned about the head's own vertical
// axis: the 68 landmarks, a ring of points round the face (cheeks, forehead,
// chin) and a second ring further out and further back (the side of the
// head, hair, neck), each triangle of their Delaunay mesh warped from where
// it lies in the photo to where it lies turned, far triangles first, those
// turned away from the camera left out; the picture's border stays where it
// is. The head turns, the background bends round it: good enough for a
// fitter, not for a person. The truth of a frame is the 68 landmarks turned
// with it, each where it lies in 3D, hidden or not (the 3D convention).

#include "model/ShapeModel.h"

#include <opencv2/core.hpp>

#include <vector>

class TurningHead {
public:
    // grey: the photo (CV_8U); annotated: its 2n x 1 landmarks (68 points),
    // which the shape model (of as many points) is fitted to.
    TurningHead(ShapeModel& model, const cv::Mat& grey, const cv::Mat& annotated);

    // The photo with the head turned to `yawDegrees` (the fitted pose's other
    // angles, place and size kept) into `picture` (CV_8U, the photo's size)
    // and the landmarks there into `points` (2n x 1 CV_64F).
    void render(double yawDegrees, cv::Mat& picture, cv::Mat& points) const;

    // The yaw (degrees) of the fitted pose: the photo's own view.
    double photoYaw() const;

private:
    // Every mesh point (the head's, then the border's) in the picture of the
    // pose with this yaw (radians), and the head points' depth.
    void project(double yaw, std::vector<cv::Point2f>& points, std::vector<double>& depth) const;

    cv::Mat grey_;
    int landmarks_ = 0;
    double pose_[6] = {0, 0, 0, 0, 0, 0}; // the fit's global parameters
    std::vector<cv::Point3d> head_;       // landmarks and the two rings, model frame
    std::vector<cv::Point2f> border_;     // fixed points on the picture's edge
    std::vector<cv::Vec3i> triangles_;
    std::vector<cv::Point2f> source_;     // every mesh point in the photo
};
