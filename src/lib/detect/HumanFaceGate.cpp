/*
 * Judges whether a face box holds a human face with a linear probe on a network's features. The
 * box becomes a centre and a square around it, the features at that centre are weighed into one
 * score, and the score is compared with the probe's threshold. Without a loaded network every face
 * is admitted.
 */
#include "detect/HumanFaceGate.h"

#include "detect/HumanFaceProbeWeights.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

HumanFaceProbe HumanFaceProbe::shipped()
{
    HumanFaceProbe probe;
    probe.weights.assign(std::begin(humanFaceProbe::kWeights), std::end(humanFaceProbe::kWeights));
    probe.bias = humanFaceProbe::kBias;
    probe.threshold = humanFaceProbe::kThreshold;
    return probe;
}

double HumanFaceProbe::score(const cv::Mat& features) const
{
    CV_Assert(features.type() == CV_64F && features.total() == weights.size());
    const double* f = features.ptr<double>();
    double sum = bias;
    for (size_t k = 0; k < weights.size(); ++k)
        sum += weights[k] * f[k];
    return sum;
}

HumanFaceGate::HumanFaceGate(const std::string& networkPath, HumanFaceProbe probe)
    : networkPath_(networkPath), cnn_(networkPath), probe_(std::move(probe))
{
    CV_Assert(probe_.weights.size() == static_cast<size_t>(CnnFaceDetector::kFeatureCount));
}

cv::Mat HumanFaceGate::features(const cv::Mat& grey, const cv::Rect2d& box, double* centreScore)
{
    const cv::Point2d centre(box.x + box.width / 2.0, box.y + box.height / 2.0);
    // A box of 100 by 120 is seen in a square of side 240.
    return cnn_.centreFeatures(grey, centre, kRegionSides * std::max(box.width, box.height), centreScore);
}

double HumanFaceGate::score(const cv::Mat& grey, const cv::Rect& box)
{
    const cv::Mat f = features(grey, cv::Rect2d(box.x, box.y, box.width, box.height));
    return f.empty() ? std::numeric_limits<double>::quiet_NaN() : probe_.score(f);
}

bool HumanFaceGate::admits(const cv::Mat& grey, const cv::Rect& box)
{
    if (!judges())
        return true;
    // NaN compares false, so with the network loaded a face that yields no features is refused.
    return score(grey, box) >= probe_.threshold;
}
