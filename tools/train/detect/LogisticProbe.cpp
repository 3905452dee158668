/*
 * Fits a linear two-class score and picks thresholds from sorted values. The fit standardises the
 * columns, runs Newton steps on weights plus a bias in the last place, and converts the result so
 * that LinearScore can be applied to unscaled features. OpenCV's thread count is set to one for
 * the fit and put back before the result is built.
 */
#include "detect/LogisticProbe.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>

// Reads weights.size() values, so the caller's array must hold at least that many.
double LinearScore::operator()(const double* features) const
{
    double sum = bias;
    for (size_t k = 0; k < weights.size(); ++k)
        sum += weights[k] * features[k];
    return sum;
}

LinearScore fitLogisticProbe(const cv::Mat& rows, const std::vector<bool>& positive, double lambda, int maxIterations)
{
    CV_Assert(rows.type() == CV_64F && rows.rows == static_cast<int>(positive.size()) && rows.rows > 0);
    const int n = rows.rows, d = rows.cols;
    const long positives = std::count(positive.begin(), positive.end(), true);
    // Both counts divide the sample weights below, so neither may be zero.
    CV_Assert(positives > 0 && positives < n);
    const int threadsBefore = cv::getNumThreads();
    cv::setNumThreads(1); // the same sums in the same order on every run

    cv::Mat mean, spread;
    cv::reduce(rows, mean, 0, cv::REDUCE_AVG);
    cv::Mat centred = rows - cv::repeat(mean, n, 1);
    cv::reduce(centred.mul(centred), spread, 0, cv::REDUCE_AVG);
    cv::sqrt(spread, spread);
    // Keeps a constant column from dividing by zero; its standardised values become 0.
    spread += 1e-9;
    // Standardised rows with a constant column for the bias.
    cv::Mat z(n, d + 1, CV_64F, cv::Scalar(1.0));
    cv::divide(centred, cv::repeat(spread, n, 1), z.colRange(0, d));

    std::vector<double> sampleWeight(static_cast<size_t>(n));
    // With 2 positives in 10 rows, a positive weighs 0.25 and a negative 0.0625, 0.5 per class.
    for (int i = 0; i < n; ++i)
        sampleWeight[static_cast<size_t>(i)] = 0.5 / (positive[static_cast<size_t>(i)] ? positives : n - positives);
    cv::Mat penalty = cv::Mat::eye(d + 1, d + 1, CV_64F) * lambda;
    penalty.at<double>(d, d) = 0.0;

    cv::Mat w = cv::Mat::zeros(d + 1, 1, CV_64F), residual(n, 1, CV_64F), scaled(n, d + 1, CV_64F);
    for (int iteration = 0; iteration < maxIterations; ++iteration) {
        const cv::Mat u = z * w;
        for (int i = 0; i < n; ++i) {
            // Limiting the score to 30 either way keeps p * (1 - p) above zero in double
            // precision.
            const double p = 1.0 / (1.0 + std::exp(-std::max(-30.0, std::min(30.0, u.at<double>(i)))));
            const double s = sampleWeight[static_cast<size_t>(i)];
            residual.at<double>(i) = s * (p - (positive[static_cast<size_t>(i)] ? 1.0 : 0.0));
            // Rows scaled by the root of their curvature make scaled^T * scaled the weighted
            // Hessian.
            const double root = std::sqrt(s * p * (1.0 - p));
            const double* from = z.ptr<double>(i);
            double* to = scaled.ptr<double>(i);
            for (int k = 0; k <= d; ++k)
                to[k] = root * from[k];
        }
        cv::Mat gradient = z.t() * residual + penalty * w;
        cv::Mat hessian;
        cv::mulTransposed(scaled, hessian, true);
        hessian += penalty;
        cv::Mat step;
        cv::solve(hessian, gradient, step, cv::DECOMP_CHOLESKY);
        w -= step;
        double largest = 0.0;
        cv::minMaxLoc(cv::abs(step), nullptr, &largest);
        if (largest < 1e-9)
            break;
    }
    cv::setNumThreads(threadsBefore);

    LinearScore score;
    score.bias = w.at<double>(d);
    for (int k = 0; k < d; ++k) {
        const double raw = w.at<double>(k) / spread.at<double>(k);
        score.weights.push_back(raw);
        // A weight of 2 with spread 4 and mean 3 becomes 0.5 and takes 1.5 off the bias.
        score.bias -= raw * mean.at<double>(k);
    }
    return score;
}

double lowerQuantile(std::vector<double> values, double share)
{
    CV_Assert(!values.empty());
    std::sort(values.begin(), values.end());
    // Ten values and share 0.25 give index 2; share 1 is held to the last index.
    const size_t k = std::min(values.size() - 1, static_cast<size_t>(std::floor(share * values.size())));
    return values[k];
}
