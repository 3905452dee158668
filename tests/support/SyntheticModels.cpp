/*
 * Draws a random curved mean and random orthonormal modes from one seeded generator and writes
 * them as a shape model section; the ready model is that text read back. The mean is drawn before
 * the modes, so changing the order or number of draws changes the model a seed gives.
 */
#include "SyntheticModels.h"

#include "IO.h"

#include <opencv2/core.hpp>

#include <sstream>
#include <stdexcept>

std::string syntheticShapeModelSection(int points, const std::vector<double>& variances,
                                       std::uint64_t seed)
{
    const int n = points, m = static_cast<int>(variances.size());
    // A space of 3n dimensions has no more than 3n orthonormal directions; a further column would
    // shrink to rounding noise before it is normalised.
    if (n < 4 || m > 3 * n)
        throw std::invalid_argument("syntheticShapeModelSection: bad sizes");
    cv::RNG rng(seed);
    ShapeModel model;
    model.mean.create(3 * n, 1, CV_64F);
    for (int i = 0; i < n; ++i) {
        const double u = rng.uniform(-1.0, 1.0), v = rng.uniform(-1.0, 1.0);
        model.mean.at<double>(i) = 40.0 * u;
        model.mean.at<double>(n + i) = 50.0 * v;
        // Depth is 20 in the middle (u = v = 0) and falls to 0 at the corners.
        model.mean.at<double>(2 * n + i) = 20.0 * (1.0 - 0.6 * u * u - 0.4 * v * v);
    }
    // Random directions, made orthonormal by two passes of Gram-Schmidt.
    model.basis.create(3 * n, m, CV_64F);
    if (m > 0)
        rng.fill(model.basis, cv::RNG::NORMAL, 0.0, 1.0);
    for (int j = 0; j < m; ++j) {
        // A view into the basis, so the steps below change the matrix in place.
        cv::Mat column = model.basis.col(j);
        // The second pass removes the parts along earlier columns that rounding left after the
        // first.
        for (int pass = 0; pass < 2; ++pass)
            for (int k = 0; k < j; ++k) {
                const cv::Mat previous = model.basis.col(k);
                column -= previous * previous.dot(column);
            }
        column /= cv::norm(column);
    }
    // Without modes an empty CV_64F column keeps the element type.
    model.eigenvalues = m > 0 ? cv::Mat(variances, true) : cv::Mat(0, 1, CV_64F);
    std::ostringstream out;
    IO::prepareOutput(out);
    model.writeSection(out);
    return out.str();
}

ShapeModel makeSyntheticShapeModel(int points, const std::vector<double>& variances,
                                   std::uint64_t seed)
{
    std::istringstream in(syntheticShapeModelSection(points, variances, seed));
    ShapeModel model;
    model.readSection(in);
    return model;
}
