/*
 * Fits a model to held-out faces and nudges the fits by a random similarity, giving reproducible
 * starts near the true face. perturbedHeldOutFits runs one fitter over the faces and hands a copy
 * of each result to moveBySmallSimilarity.
 */
#include "PerturbedShapes.h"

#include "track/FrameTracker.h"
#include "fit/LandmarkFitter.h"
#include "model/ShapeModelBuilder.h"

#include <gtest/gtest.h>

#include <cmath>

void moveBySmallSimilarity(cv::Mat& shape, double eyes, cv::RNG& rng)
{
    const int n = shape.rows / 2;
    Similarity s;
    // The order of the draws, angle, scale, x shift, y shift, is part of the result: swapping them
    // changes the starts a seed gives.
    const double angle = rng.uniform(-0.05, 0.05), scale = rng.uniform(0.97, 1.03);
    s.a = scale * std::cos(angle);
    s.b = scale * std::sin(angle);
    const double cx = cv::mean(shape.rowRange(0, n))[0], cy = cv::mean(shape.rowRange(n, 2 * n))[0];
    // Keeps the centre in place before the shift: with s.a = 1.02, s.b = 0 and cx = 100, the first
    // part is -2.
    s.tx = cx - (s.a * cx - s.b * cy) + rng.uniform(-0.05, 0.05) * eyes;
    s.ty = cy - (s.b * cx + s.a * cy) + rng.uniform(-0.05, 0.05) * eyes;
    transformShape(shape, s);
}

std::vector<PerturbedFit> perturbedHeldOutFits(const std::string& modelPath, int count, std::uint64_t seed)
{
    std::vector<PerturbedFit> fits;
    const std::vector<AnnotatedFace> all = loadFaceFolder(std::string(LQ_DATA_DIR) + "/faces/helen-train");
    if (all.empty())
        return fits;
    std::vector<AnnotatedFace> training, validation;
    splitFaces(all, training, validation);
    TrackingSettings fitOnly;
    fitOnly.refine = false;
    FrameTracker fitter(modelPath, fitOnly);
    cv::RNG rng(seed);
    for (int k = 0; k < count && k < static_cast<int>(validation.size()); ++k) {
        const AnnotatedFace& face = validation[static_cast<size_t>(k)];
        if (!fitter.trackFrom(face.grey, face.shape).faceFound) {
            // ADD_FAILURE does not leave the function, so the fits made so far are returned.
            ADD_FAILURE() << "the fit of " << face.name << " found no face";
            return fits;
        }
        PerturbedFit fit{face, fitter.shape().clone()};
        moveBySmallSimilarity(fit.start, eyeCornerDistance(face.shape), rng);
        fits.push_back(fit);
    }
    return fits;
}
