#include "model/ViewBuilder.h"

#include "model/ShapeModelBuilder.h"

#include <cmath>
#include <cstdlib>

int nearestView(const std::vector<cv::Mat>& centres, const cv::Mat& global)
{
    if (centres.size() <= 1)
        return 0;
    int best = 0;
    double bestDistance = 0.0;
    for (size_t v = 0; v < centres.size(); ++v) {
        double d = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double e = global.at<double>(k + 1) - centres[v].at<double>(k);
            d += e * e;
        }
        if (v == 0 || d < bestDistance) {
            bestDistance = d;
            best = static_cast<int>(v);
        }
    }
    return best;
}

cv::Mat viewVisibility(const cv::Mat& mean3D, double yaw, const ViewOptions& options)
{
    const int n = mean3D.rows / 3;
    cv::Mat visible(n, 1, CV_32S, cv::Scalar(1));
    if (n != 68 || std::fabs(yaw) < options.hideFromDegrees * CV_PI / 180.0)
        return visible;
    // With image x to the right and depth into the scene, a positive yaw
    // turns the photo-left half (X < 0) away from the camera; the jaw line of
    // that half is then hidden behind the cheek, from the ear downwards.
    const double farSign = yaw > 0 ? -1.0 : 1.0;
    const int hidden = std::fabs(yaw) >= options.hideMoreFromDegrees * CV_PI / 180.0 ? options.hiddenJawPointsFar
                                                                                    : options.hiddenJawPoints;
    for (int i = 0; i <= 16; ++i) {
        const bool farSide = mean3D.at<double>(i) * farSign > 0;
        const int fromEar = farSide ? (mean3D.at<double>(i) < 0 ? i : 16 - i) : 99;
        if (farSide && fromEar < hidden)
            visible.at<int>(i) = 0;
    }
    return visible;
}

ViewSet buildViews(const cv::Mat& mean3D, const std::vector<cv::Mat>& poses, const ViewOptions& options,
                   std::vector<int>& faceView)
{
    std::vector<double> yaws;
    for (double d : options.yawDegrees)
        yaws.push_back(d * CV_PI / 180.0);
    if (yaws.empty())
        yaws.push_back(0.0);

    auto centresOf = [](const std::vector<double>& ys) {
        std::vector<cv::Mat> centres;
        for (double y : ys)
            centres.push_back((cv::Mat_<double>(3, 1) << 0.0, y, 0.0));
        return centres;
    };
    // Drop the least populated view while it has fewer faces than asked for
    // (the first view is kept in any case).
    for (;;) {
        const std::vector<cv::Mat> centres = centresOf(yaws);
        std::vector<int> counts(yaws.size(), 0);
        for (const cv::Mat& p : poses)
            ++counts[nearestView(centres, p)];
        int worst = -1;
        for (size_t v = 1; v < yaws.size(); ++v)
            if (counts[v] < options.minFaces && (worst < 0 || counts[v] < counts[worst]))
                worst = static_cast<int>(v);
        if (worst < 0)
            break;
        yaws.erase(yaws.begin() + worst);
    }

    ViewSet views;
    views.referenceShape = frontalProjection(mean3D);
    views.yaws = yaws;
    views.centres = centresOf(yaws);
    for (double y : yaws)
        views.visibility.push_back(viewVisibility(mean3D, y, options));
    faceView.assign(poses.size(), 0);
    for (size_t k = 0; k < poses.size(); ++k)
        faceView[k] = nearestView(views.centres, poses[k]);
    return views;
}
