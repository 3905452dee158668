#include "Metrics.h"

#include <algorithm>
#include <cmath>

double meanOf(const std::vector<double>& values)
{
    if (values.empty())
        return 0.0;
    double sum = 0.0;
    for (double v : values)
        sum += v;
    return sum / static_cast<double>(values.size());
}

double medianOf(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : 0.5 * (values[half - 1] + values[half]);
}

double failureRate(const std::vector<double>& errors, double threshold)
{
    if (errors.empty())
        return 0.0;
    const auto failures = std::count_if(errors.begin(), errors.end(), [&](double e) { return !(e <= threshold); });
    return static_cast<double>(failures) / static_cast<double>(errors.size());
}

double cumulativeShare(const std::vector<double>& errors, double e)
{
    if (errors.empty())
        return 0.0;
    const auto within = std::count_if(errors.begin(), errors.end(), [&](double x) { return x <= e; });
    return static_cast<double>(within) / static_cast<double>(errors.size());
}

double areaUnderCurve(const std::vector<double>& errors, double threshold)
{
    if (errors.empty() || !(threshold > 0.0))
        return 0.0;
    // The curve is a step function; face k contributes the stretch from its
    // error up to the threshold.
    double sum = 0.0;
    for (double e : errors)
        if (e < threshold)
            sum += 1.0 - std::max(e, 0.0) / threshold;
    return sum / static_cast<double>(errors.size());
}

ErrorSummary summariseErrors(const std::vector<double>& errors, double threshold)
{
    ErrorSummary summary;
    summary.count = static_cast<int>(errors.size());
    summary.mean = meanOf(errors);
    summary.median = medianOf(errors);
    summary.failureRate = failureRate(errors, threshold);
    summary.auc = areaUnderCurve(errors, threshold);
    return summary;
}

std::vector<double> normalisedPointErrors(const cv::Mat& predicted, const cv::Mat& annotated)
{
    const int n = annotated.rows / 2;
    if (predicted.rows != annotated.rows || n <= 45)
        return {};
    const double eyes = std::hypot(annotated.at<double>(36) - annotated.at<double>(45),
                                   annotated.at<double>(n + 36) - annotated.at<double>(n + 45));
    if (!(eyes > 0.0))
        return {};
    std::vector<double> errors(n);
    for (int i = 0; i < n; ++i)
        errors[i] = std::hypot(predicted.at<double>(i) - annotated.at<double>(i),
                               predicted.at<double>(n + i) - annotated.at<double>(n + i)) / eyes;
    return errors;
}

const std::vector<FacePart>& faceParts68()
{
    static const std::vector<FacePart> parts = {
        {"jaw", 0, 17}, {"brows", 17, 27}, {"nose", 27, 36}, {"eyes", 36, 48}, {"mouth", 48, 68}};
    return parts;
}
