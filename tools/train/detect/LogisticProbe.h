#pragma once
// A linear probe learnt by weighted, L2-regularised logistic regression
// (Newton's method on the features standardised by their training mean and
// spread, the penalty on the standardised weights, none on the bias), then
// folded back into weights on the raw features: score = w . x + b, the
// log-odds of the positive class. Each class weighs half in the loss
// whatever its count. Deterministic (one thread for the products).

#include <opencv2/core.hpp>

#include <vector>

struct LinearScore {
    std::vector<double> weights;
    double bias = 0.0;
    double operator()(const double* features) const;
};

// rows: N x D CV_64F; positive[i]: row i's class. REQUIRES: both classes present.
LinearScore fitLogisticProbe(const cv::Mat& rows, const std::vector<bool>& positive, double lambda,
                             int maxIterations = 30);

// The value below which lies `share` (0 to 1) of the values (the lower
// empirical quantile: the k-th smallest with k = floor(share * n)).
double lowerQuantile(std::vector<double> values, double share);
