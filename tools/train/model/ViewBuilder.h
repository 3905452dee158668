#pragma once
// Views of the multi-view model: the reference shape, one pose centre and
// one landmark visibility per range of head yaw, and the assignment of
// training faces to views.

#include <opencv2/core.hpp>

#include <vector>

struct ViewOptions {
    // View centres, the frontal one first.
    std::vector<double> yawDegrees = {0.0, -20.0, 20.0, -40.0, 40.0, -60.0, 60.0, -75.0, 75.0};
    int minFaces = 20;           // a view with fewer training faces is dropped
    double hideFromDegrees = 15.0; // views turned further hide the far-side jaw points
    int hiddenJawPoints = 6;     // how many far-side jaw points (from the ear) a turned view hides
    // Views turned at least this far hide hiddenJawPointsFar of them: there
    // the far side's jaw is behind the face down to the chin.
    double hideMoreFromDegrees = 50.0;
    int hiddenJawPointsFar = 6;
};

struct ViewSet {
    cv::Mat referenceShape;          // 2n x 1: the mean projected frontally at scale 1
    std::vector<double> yaws;        // radians, one per view
    std::vector<cv::Mat> centres;    // 3 x 1 CV_64F (pitch, yaw, roll) each
    std::vector<cv::Mat> visibility; // n x 1 CV_32S each
};

// View whose centre is nearest to the pose angles of a 6 x 1 global parameter
// vector, with the fitter's rule (squared distance, lowest index on ties).
int nearestView(const std::vector<cv::Mat>& centres, const cv::Mat& global);

// Views for the yaws of the options that keep at least minFaces of the
// training poses (6 x 1 global parameters each); faceView receives each
// face's view.
ViewSet buildViews(const cv::Mat& mean3D, const std::vector<cv::Mat>& poses, const ViewOptions& options,
                   std::vector<int>& faceView);

// Visibility of the landmarks for a view with head yaw `yaw` (radians).
cv::Mat viewVisibility(const cv::Mat& mean3D, double yaw, const ViewOptions& options);
