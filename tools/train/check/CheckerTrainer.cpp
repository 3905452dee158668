/*
 * Trains the linear failure checker and measures it. Annotated shapes, disturbed copies of them
 * and any labelled fits passed in are turned into texture vectors by the checker's own code, so
 * training sees the same input as checking. A weighted ridge regression gives the weights, the
 * bias is then set from the scores of the positives, and the same accept rule counts the right
 * answers. The checker's warp must be set up beforehand, since its pixel count fixes the length of
 * the weights.
 */
#include "check/CheckerTrainer.h"

#include "Metrics.h"
#include "Parallel.h"

#include <algorithm>
#include <cmath>
#include <ostream>

namespace {

struct Sample {
    cv::Mat texture; // N x 1 CV_64F, normalised as the checker does
    bool positive = false;
};

double faceSize(const cv::Mat& shape)
{
    const ShapeExtent e = shapeExtent(shape);
    return std::max(e.maxX - e.minX, e.maxY - e.minY);
}

// Turns and scales about the mean of the points, then shifts; the angle is in radians. The input
// shape is left untouched.
cv::Mat similarityAboutCentre(const cv::Mat& shape, double scale, double angle, double dx, double dy)
{
    const int n = shape.rows / 2;
    double cx = 0, cy = 0;
    for (int i = 0; i < n; ++i) {
        cx += shape.at<double>(i) / n;
        cy += shape.at<double>(n + i) / n;
    }
    const double a = scale * std::cos(angle), b = scale * std::sin(angle);
    cv::Mat out(shape.size(), CV_64F);
    for (int i = 0; i < n; ++i) {
        const double x = shape.at<double>(i) - cx, y = shape.at<double>(n + i) - cy;
        out.at<double>(i) = a * x - b * y + cx + dx;
        out.at<double>(n + i) = b * x + a * y + cy + dy;
    }
    return out;
}

// The checker's own texture vector for a shape (warp, mask walk, normalisation).
cv::Mat textureOf(FailureChecker& checker, const cv::Mat& image, const cv::Mat& shape)
{
    // Called for the texture it leaves in the checker; its verdict is ignored. The vector is
    // cloned because the next call on the same checker works on that member again.
    checker.check(image, shape);
    return checker.textureVector.clone();
}

// Lays the samples out in fixed blocks: perFace entries for each face, positives first, then the
// extra shapes. Each task writes only its own entries, so the threads need no lock.
std::vector<Sample> drawSamples(const FailureChecker& model, const std::vector<const AnnotatedFace*>& faces,
                                int positivesPerFace, int negativesPerFace, unsigned seed, int threads,
                                const std::vector<LabelledShape>& extra = {})
{
    const int perFace = positivesPerFace + negativesPerFace;
    std::vector<Sample> samples(faces.size() * perFace + extra.size());
    std::vector<FailureChecker> checkers(workerCount(threads));
    for (FailureChecker& c : checkers) {
        // Each worker gets its own copy, as a check changes the checker's state. A checker not
        // trained yet has no weights of the right length, so zeros stand in while textures are
        // taken.
        c = model;
        if (static_cast<int>(c.weights.total()) != c.warp.pixelCount)
            c.weights = cv::Mat::zeros(c.warp.pixelCount, 1, CV_64F);
    }
    parallelFor(static_cast<int>(faces.size()), threads, [&](int k, int worker) {
        // Seeding by face index makes the samples independent of the number of threads.
        cv::RNG rng(seed * 7919u + static_cast<unsigned>(k) * 104729u + 17u);
        const AnnotatedFace& face = *faces[k];
        for (int j = 0; j < perFace; ++j) {
            Sample& s = samples[k * perFace + j];
            s.positive = j < positivesPerFace;
            // The first positive is the annotation itself, the others are slight jitters of it.
            // With 3 positives and 5 negatives per face, entry 0 is exact, 1 and 2 are jittered
            // and 3 to 7 are negatives.
            const cv::Mat shape = s.positive ? (j == 0 ? face.shape : perturbedShape(face.shape, rng, true))
                                             : perturbedShape(face.shape, rng, false);
            s.texture = textureOf(checkers[worker], face.grey, shape);
        }
    });
    const size_t first = faces.size() * perFace;
    parallelFor(static_cast<int>(extra.size()), threads, [&](int k, int worker) {
        Sample& s = samples[first + static_cast<size_t>(k)];
        s.positive = extra[static_cast<size_t>(k)].positive;
        s.texture = textureOf(checkers[worker], extra[static_cast<size_t>(k)].face->grey,
                              extra[static_cast<size_t>(k)].shape);
    });
    return samples;
}

} // namespace

cv::Mat perturbedShape(const cv::Mat& shape, cv::RNG& rng, bool small)
{
    // Shifts are shares of the longer side of the face's box, so the disturbance is equally strong
    // on small and large faces.
    const double size = faceSize(shape);
    if (small) {
        // Jitter of a good fit: the checker must still accept it.
        return similarityAboutCentre(shape, 1.0 + rng.uniform(-0.04, 0.04), rng.uniform(-0.05, 0.05),
                                     rng.uniform(-0.03, 0.03) * size, rng.uniform(-0.03, 0.03) * size);
    }
    double scale = 1.0, angle = 0.0, dx = 0.0, dy = 0.0;
    // The upper bound is excluded, so the kinds 0 to 7 are equally likely. Kind 3 combines the
    // shift, scale and roll of kinds 0, 1 and 2.
    const int kind = rng.uniform(0, 8);
    if (kind == 0 || kind == 3 || kind == 4) {
        // kind 4: mostly background beside the face.
        const double distance = (kind == 4 ? rng.uniform(0.8, 1.2) : rng.uniform(0.2, 0.6)) * size;
        const double direction = rng.uniform(0.0, 2.0 * CV_PI);
        dx = distance * std::cos(direction);
        dy = distance * std::sin(direction);
    }
    // The scale ranges leave out 0.75 to 1.25, where a mesh of nearly the right size could pass
    // for a good fit if nothing else were changed.
    if (kind == 1 || kind == 3)
        scale = rng.uniform(0, 2) ? rng.uniform(1.25, 1.8) : rng.uniform(0.45, 0.75);
    if (kind == 2 || kind == 3)
        angle = (rng.uniform(0, 2) ? 1.0 : -1.0) * rng.uniform(20.0, 45.0) * CV_PI / 180.0;
    // Half of the rolled shapes also change size a little; the roll of at least 20 degrees already
    // makes them wrong.
    if (kind == 2 && rng.uniform(0, 2))
        scale = rng.uniform(0.8, 1.2);
    if (kind == 5) {
        // A mesh of half or one and a half times the face's size, inside it.
        scale = rng.uniform(0, 2) ? rng.uniform(0.45, 0.6) : rng.uniform(1.4, 1.6);
        dx = rng.uniform(-0.15, 0.15) * size;
        dy = rng.uniform(-0.15, 0.2) * size;
    }
    // Kinds 6 and 7 use the same quarter shift and 15 to 30 degree roll as the starts in
    // hardStarts, here applied to the shape itself without a fit.
    if (kind == 6) {
        const double direction = rng.uniform(0.0, 2.0 * CV_PI);
        dx = 0.25 * size * std::cos(direction);
        dy = 0.25 * size * std::sin(direction);
    }
    if (kind == 7)
        angle = (rng.uniform(0, 2) ? 1.0 : -1.0) * rng.uniform(15.0, 30.0) * CV_PI / 180.0;
    return similarityAboutCentre(shape, scale, angle, dx, dy);
}

namespace {

// How many of the samples the checker classifies right, by class.
CheckerScores scoreSamples(const FailureChecker& checker, const std::vector<Sample>& samples)
{
    CheckerScores scores;
    for (const Sample& s : samples) {
        // A score of exactly 0 counts as rejected; the bias set in training relies on this strict
        // comparison.
        const bool accepted = checker.weights.dot(s.texture) + checker.bias > 0;
        if (s.positive) {
            ++scores.positives;
            scores.truePositives += accepted ? 1 : 0;
        } else {
            ++scores.negatives;
            scores.trueNegatives += accepted ? 0 : 1;
        }
    }
    return scores;
}

} // namespace

CheckerScores trainFailureChecker(FailureChecker& checker, const std::vector<const AnnotatedFace*>& faces,
                                  const CheckerOptions& options, std::ostream& progress,
                                  const std::vector<LabelledShape>& extra)
{
    const std::vector<Sample> samples = drawSamples(checker, faces, options.positivesPerFace,
                                                    options.negativesPerFace, options.seed, options.threads, extra);
    const int dims = checker.warp.pixelCount;
    const int count = static_cast<int>(samples.size());
    // Ridge regression onto +1 / -1 with a free offset; positives and
    // negatives weighted to equal total weight.
    int positives = 0;
    for (const Sample& s : samples)
        positives += s.positive ? 1 : 0;
    const int negatives = count - positives;
    // With 100 positives and 300 negatives, wp is 2 and wn is 0.667, so each class weighs 200 in
    // total. A class without samples gets 0 instead of a division by zero.
    const double wp = positives > 0 ? 0.5 * count / positives : 0.0;
    const double wn = negatives > 0 ? 0.5 * count / negatives : 0.0;
    cv::Mat a = cv::Mat::zeros(dims + 1, dims + 1, CV_64F);
    cv::Mat rhs = cv::Mat::zeros(dims + 1, 1, CV_64F);
    cv::Mat x(count, dims + 1, CV_64F);
    cv::Mat weightedX(count, dims + 1, CV_64F);
    for (int k = 0; k < count; ++k) {
        double* row = x.ptr<double>(k);
        const double* t = samples[k].texture.ptr<double>();
        for (int d = 0; d < dims; ++d)
            row[d] = t[d];
        // The column of ones makes the last unknown the free offset.
        row[dims] = 1.0;
        const double w = samples[k].positive ? wp : wn;
        x.row(k).copyTo(weightedX.row(k));
        weightedX.row(k) *= w;
        // Sums up the right side of the normal equations, the weighted samples times their +1 or
        // -1 targets. Only one of the two factors carries the weight, here and in the product
        // below, so it counts once.
        rhs += weightedX.row(k).t() * (samples[k].positive ? 1.0 : -1.0);
    }
    // The loop after this leaves out the last diagonal entry, so the offset is not penalised. As
    // the weights add up to count when both classes are present, count / dims is the mean diagonal
    // entry of the texture part, and ridge is a fraction of it.
    cv::gemm(weightedX, x, 1.0, cv::noArray(), 0.0, a, cv::GEMM_1_T);
    // Textures have unit length, so the penalty is relative to the sample count.
    for (int d = 0; d < dims; ++d)
        a.at<double>(d, d) += options.ridge * count / dims;
    cv::Mat solution;
    cv::solve(a, rhs, solution, cv::DECOMP_CHOLESKY);
    checker.weights = solution.rowRange(0, dims).clone();

    // Bias: accept the asked share of the training positives.
    std::vector<double> positiveScores;
    for (const Sample& s : samples)
        if (s.positive)
            positiveScores.push_back(checker.weights.dot(s.texture));
    std::sort(positiveScores.begin(), positiveScores.end());
    // With 8 positives and an acceptShare of 0.75, cut is 2: the two lowest scores fall below the
    // threshold and six pass. The upper limit keeps an acceptShare of 0 inside the list. For an
    // empty list the floor gives 0, and the index is not used.
    const size_t cut = std::min(positiveScores.size() - 1,
                                static_cast<size_t>(std::floor((1.0 - options.acceptShare) * positiveScores.size())));
    // The small 1e-9 lifts the score at the cut just above 0, so that sample itself is accepted.
    // The regression's own offset serves only when there are no positives.
    checker.bias = positiveScores.empty() ? solution.at<double>(dims) : 1e-9 - positiveScores[cut];

    // Measured on the samples just trained on, with the new weights and bias, so it says little
    // about unseen faces.
    const CheckerScores scores = scoreSamples(checker, samples);
    progress << "    " << positives << " positive and " << negatives << " negative textures of " << dims
             << " pixels; training accuracy " << cv::format("%.3f", scores.accuracy()) << std::endl;
    return scores;
}

CheckerScores scoreFailureChecker(const FailureChecker& checker, const std::vector<const AnnotatedFace*>& faces,
                                  int negativesPerFace, unsigned seed, int threads)
{
    // One positive per face means the exact annotation, without jitter; the labelled extra shapes
    // play no part here.
    const std::vector<Sample> samples = drawSamples(checker, faces, 1, negativesPerFace, seed, threads);
    const CheckerScores scores = scoreSamples(checker, samples);
    return scores;
}
