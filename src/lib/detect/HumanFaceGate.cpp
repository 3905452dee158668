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
    probe.hogBoxScale = humanFaceProbe::kHogBoxScale;
    probe.hogBoxShift[0] = humanFaceProbe::kHogBoxShiftX;
    probe.hogBoxShift[1] = humanFaceProbe::kHogBoxShiftY;
    return probe;
}

cv::Rect2d HumanFaceProbe::asCnnBox(const cv::Rect2d& box, GateBox from) const
{
    if (from == GateBox::Cnn)
        return box;
    const double side = std::max(box.width, box.height);
    const double cx = box.x + box.width / 2.0 + hogBoxShift[0] * side;
    const double cy = box.y + box.height / 2.0 + hogBoxShift[1] * side;
    const double s = side * hogBoxScale;
    return cv::Rect2d(cx - s / 2.0, cy - s / 2.0, s, s);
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
    return cnn_.centreFeatures(grey, centre, kRegionSides * std::max(box.width, box.height), centreScore);
}

double HumanFaceGate::score(const cv::Mat& grey, const cv::Rect& box, GateBox from)
{
    const cv::Mat f = features(grey, probe_.asCnnBox(cv::Rect2d(box.x, box.y, box.width, box.height), from));
    return f.empty() ? std::numeric_limits<double>::quiet_NaN() : probe_.score(f);
}

namespace {

GateBox gateBoxOf(const FoundFace& face)
{
    return face.source == FoundFace::Source::Hog ? GateBox::Hog : GateBox::Cnn;
}

} // namespace

double HumanFaceGate::score(const cv::Mat& grey, const FoundFace& face)
{
    return score(grey, face.rect, gateBoxOf(face));
}

bool HumanFaceGate::admits(const cv::Mat& grey, const FoundFace& face)
{
    return admits(grey, face.rect, gateBoxOf(face));
}

bool HumanFaceGate::admits(const cv::Mat& grey, const cv::Rect& box, GateBox from)
{
    if (!judges())
        return true;
    return score(grey, box, from) >= probe_.threshold;
}
