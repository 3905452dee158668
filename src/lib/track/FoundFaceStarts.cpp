#include "track/FoundFaceStarts.h"

#include "detect/KeypointPlacement.h"
#include "model/Rotations.h"

#include <algorithm>
#include <cmath>

void rollPose(cv::Mat& global, double roll, double cx, double cy)
{
    CV_Assert(global.rows == 6 && global.cols == 1 && global.type() == CV_64F);
    double* g = global.ptr<double>();
    // The turn in the image plane is a rotation about the camera's axis
    // before the pose's own: Rz(roll) R(a, b, c), and the first two rows of
    // it are the pose's turned in the image.
    cv::Matx33d pose, turn;
    cv::Mat poseView(3, 3, CV_64F, pose.val), turnView(3, 3, CV_64F, turn.val);
    eulerToRotation(g[1], g[2], g[3], poseView);
    eulerToRotation(0.0, 0.0, roll, turnView);
    cv::Matx33d turned = turn * pose;
    rotationToEuler(cv::Mat(3, 3, CV_64F, turned.val), g[1], g[2], g[3]);
    const double c = std::cos(roll), s = std::sin(roll);
    const double dx = g[4] - cx, dy = g[5] - cy;
    g[4] = cx + c * dx - s * dy;
    g[5] = cy + s * dx + c * dy;
}

void scalePose(cv::Mat& global, double scale, double cx, double cy)
{
    CV_Assert(global.rows == 6 && global.cols == 1 && global.type() == CV_64F);
    double* g = global.ptr<double>();
    g[0] *= scale;
    g[4] = cx + scale * (g[4] - cx);
    g[5] = cy + scale * (g[5] - cy);
}

void FoundFaceStarts::placedShape(const FoundFace& face, cv::Mat& placed) const
{
    if (face.source == FoundFace::Source::Cnn && placeByKeypoints(shapeMean, face.keypoints, placed))
        return;
    if (face.source != FoundFace::Source::Cascade && !hogPlacements.empty())
        placementFor(hogPlacements, face.filter).place(face.rect, face.roll, placed);
    else
        placeShape(initialShape, placement, face.rect, 0.0, placed);
}

void FoundFaceStarts::start(const FoundFace& face, LandmarkFitter& fitter, cv::Mat& shape)
{
    ShapeModel& model = fitter.shapeModel;
    const size_t filter = static_cast<size_t>(std::max(0, face.filter));
    const ShapePlacement* hog = face.source == FoundFace::Source::Hog ? &placementFor(hogPlacements, face.filter)
                                                                       : nullptr;
    // Between two boxes an upright placement differs by a scale and an
    // offset only where it has no rotation of its own (p1 = 0).
    if (!hog || face.roll != 0.0 || hog->values[1] != 0.0) {
        placedShape(face, shape);
        model.estimateParameters(shape, fitter.localParams, fitter.globalParams);
        return;
    }
    if (hogStarts_.size() != hogPlacements.size())
        forgetStarts();
    const size_t slot = filter < hogPlacements.size() && !hogPlacements[filter].empty() ? filter : 0;
    const int side = 200;
    PlacementStart& cached = hogStarts_[slot];
    if (cached.global.empty()) {
        hog->place(cv::Rect(0, 0, side, side), 0.0, shape);
        model.estimateParameters(shape, cached.local, cached.global);
        cached.local = cached.local.clone();
        cached.global = cached.global.clone();
    }
    // The placement's scale and centre in both boxes (placeShape).
    const double scaleAt = hog->values[0] * side + 1.0;
    const double scale = (hog->values[0] * face.rect.width + 1.0) / scaleAt;
    const double fromX = side / 2 + side * hog->values[2], fromY = side / 2 + side * hog->values[3];
    const double toX = face.rect.x + face.rect.width / 2 + face.rect.width * hog->values[2];
    const double toY = face.rect.y + face.rect.height / 2 + face.rect.height * hog->values[3];
    cached.local.copyTo(fitter.localParams);
    cached.global.copyTo(fitter.globalParams);
    double* g = fitter.globalParams.ptr<double>();
    g[0] *= scale;
    g[4] = scale * (g[4] - fromX) + toX;
    g[5] = scale * (g[5] - fromY) + toY;
    model.computeShape2D(fitter.localParams, fitter.globalParams, shape);
}

double FoundFaceStarts::fitBest(const FoundFace& face, const cv::Mat& grey, const std::vector<int>& windowSizes,
                                int iterations, double clamp, double tolerance, LandmarkFitter& fitter,
                                MultiViewFailureChecker& checker, cv::Mat& shape)
{
    ShapeModel& model = fitter.shapeModel;
    fitter.localParams.copyTo(startLocal_);
    fitter.globalParams.copyTo(startGlobal_);
    fitter.fit(grey, windowSizes, iterations, clamp, tolerance);
    model.computeShape2D(fitter.localParams, fitter.globalParams, shape);
    double bestScore = checker.score(fitter.selectView(), grey, shape);
    fitter.localParams.copyTo(bestLocal_);
    fitter.globalParams.copyTo(bestGlobal_);
    // The patch experts' agreement with the best fit, measured when the
    // first scaled start needs it (negative until then).
    double bestAlignment = -1.0;
    // The placement's own start is turned or scaled about the face's centre.
    const double cx = face.rect.x + 0.5 * face.rect.width;
    const double cy = face.rect.y + 0.5 * face.rect.height;
    const auto fitFrom = [&](double roll, double scale) {
        startLocal_.copyTo(fitter.localParams);
        startGlobal_.copyTo(fitter.globalParams);
        if (roll != 0.0)
            rollPose(fitter.globalParams, roll, cx, cy);
        if (scale != 1.0)
            scalePose(fitter.globalParams, scale, cx, cy);
        fitter.fit(grey, windowSizes, iterations, clamp, tolerance);
        model.computeShape2D(fitter.localParams, fitter.globalParams, shape);
        return checker.score(fitter.selectView(), grey, shape);
    };
    const auto keep = [&](double score) {
        bestScore = score;
        fitter.localParams.copyTo(bestLocal_);
        fitter.globalParams.copyTo(bestGlobal_);
    };
    for (const double roll : rolls) {
        if (bestScore >= convincingStartScore)
            break;
        const double score = fitFrom(roll, 1.0);
        if (score >= bestScore + turnedStartLead)
            keep(score);
    }
    for (const double scale : scales) {
        if (bestScore >= convincingStartScore)
            break;
        if (bestAlignment < 0.0) {
            bestLocal_.copyTo(fitter.localParams);
            bestGlobal_.copyTo(fitter.globalParams);
            bestAlignment = fitter.alignmentScore(grey);
        }
        const double score = fitFrom(0.0, scale);
        if (score < bestScore)
            continue;
        const double alignment = fitter.alignmentScore(grey);
        if (alignment >= (1.0 + scaledStartAlignmentGain) * bestAlignment) {
            keep(score);
            bestAlignment = alignment;
        }
    }
    bestLocal_.copyTo(fitter.localParams);
    bestGlobal_.copyTo(fitter.globalParams);
    model.computeShape2D(fitter.localParams, fitter.globalParams, shape);
    return bestScore;
}
