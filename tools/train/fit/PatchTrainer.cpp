/*
 * Learns template classifiers for landmarks per view and measures how well such experts locate
 * them. Faces, optionally with mirror images, are split by view into training and calibration
 * sets, and a view and landmark pair with enough faces becomes one independent task. A task
 * samples windows in the reference frame, fits templates by logistic or ridge regression, then
 * calibrates scale and bias on whole response maps. After the threads have joined, pairs without
 * an expert borrow one from a near view. The measurement displaces known landmarks by random
 * offsets and reports the distance left.
 */
#include "fit/PatchTrainer.h"

#include "fit/LandmarkFitter.h"
#include "fit/WindowSampling.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <ostream>
#include <random>
#include <thread>

namespace {

int threadCount(int requested)
{
    if (requested > 0)
        return requested;
    // hardware_concurrency may return 0 when the number is unknown, which then counts as one
    // thread.
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

// Runs task(k) for k in [0, count) on `threads` threads; tasks are handed out
// in order, results must not depend on which thread runs them.
template <typename Task>
void parallelFor(int count, int threads, Task task)
{
    // The atomic increment hands each index to exactly one thread, so tasks need no further lock
    // to divide the work.
    std::atomic<int> next(0);
    auto worker = [&]() {
        for (int k = next++; k < count; k = next++)
            task(k);
    };
    // There are never more threads than tasks, and a count of zero still leaves one worker, which
    // finds nothing to do and returns.
    const int used = std::max(1, std::min(threads, count));
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread is itself a worker.
    for (int t = 1; t < used; ++t)
        pool.emplace_back(worker);
    worker();
    // The workers hold references to next and task, both local here, so the joins must come before
    // the return.
    for (std::thread& thread : pool)
        thread.join();
}

// Feature image of a sampled window, computed on the whole window as
// Patch::computeResponse does. The intensity feature is the window itself;
// the others are written into `buffer`, which must not share the window's data.
const cv::Mat& featureImage(int type, const cv::Mat& window, cv::Mat& buffer)
{
    // The result refers either to the window or to the buffer, so it is valid only until the next
    // call or the next sampling overwrites them.
    if (type == Patch::Intensity)
        return window;
    buffer.create(window.size(), CV_32F);
    if (type == Patch::Gradient)
        Patch::gradientImage(window, buffer);
    else
        Patch::binaryPatternImage(window, buffer);
    return buffer;
}

// Writes the zero-mean, unit-norm version of a patch into one row of CV_32F.
// A flat patch gives a zero row (normalised correlation is undefined there).
void normalisedRow(const cv::Mat& patch, float* row)
{
    const int count = patch.rows * patch.cols;
    double mean = 0.0;
    for (int r = 0; r < patch.rows; ++r) {
        const float* p = patch.ptr<float>(r);
        for (int c = 0; c < patch.cols; ++c)
            mean += p[c];
    }
    mean /= count;
    double norm = 0.0;
    int k = 0;
    for (int r = 0; r < patch.rows; ++r) {
        const float* p = patch.ptr<float>(r);
        for (int c = 0; c < patch.cols; ++c, ++k) {
            row[k] = p[c] - mean;
            norm += row[k] * row[k];
        }
    }
    norm = std::sqrt(norm);
    // The threshold also catches patches whose remaining norm is only rounding noise, which
    // division would blow up into a full-strength pattern.
    const double inverse = norm > 1e-9 ? 1.0 / norm : 0.0;
    for (int j = 0; j < count; ++j)
        row[j] *= inverse;
}

// H = sum over the rows x_k of the CV_32F matrix X of w_k x_k x_k^T (all
// w_k = 1 without weights), as a d x d CV_64F matrix. Blocks of rows are
// transposed so that the inner products run over contiguous memory; partial
// sums are kept in float for a bounded number of rows only.
void weightedGram(const cv::Mat& X, const std::vector<double>* weights, cv::Mat& H)
{
    // With blocks of 64 rows and a flush every 16 blocks, a float partial sum covers at most 1024
    // rows before it moves into the double matrix. B must stay a multiple of 8 for the inner loop
    // below.
    const int N = X.rows, d = X.cols, B = 64, flushEvery = 16;
    H = cv::Mat::zeros(d, d, CV_64F);
    // Row j of block holds feature j for 64 samples side by side, the transpose of the layout in
    // X.
    std::vector<float> block(static_cast<size_t>(d) * B), partial(static_cast<size_t>(d) * d, 0.0f);
    auto flush = [&]() {
        for (int i = 0; i < d; ++i) {
            double* h = H.ptr<double>(i);
            float* q = &partial[static_cast<size_t>(i) * d];
            // Only the upper triangle is accumulated; the lower one is filled in at the very end.
            // Clearing q here starts the next run of blocks from zero.
            for (int j = i; j < d; ++j) {
                h[j] += q[j];
                q[j] = 0.0f;
            }
        }
    };
    for (int first = 0, blocks = 0; first < N; first += B) {
        const int count = std::min(B, N - first);
        for (int k = 0; k < B; ++k) {
            if (k < count) {
                const float* x = X.ptr<float>(first + k);
                // The root goes into both factors of a product, so x_i * x_j carries the full
                // weight once. Weights must therefore not be negative.
                const float root = weights ? static_cast<float>(std::sqrt((*weights)[first + k])) : 1.0f;
                for (int j = 0; j < d; ++j)
                    block[static_cast<size_t>(j) * B + k] = x[j] * root;
            } else {
                // A short last block is padded with zeros so that the products can run over all 64
                // entries. With N = 100 the second block holds 36 rows and 28 zeros, and no value
                // of the first block is left behind.
                for (int j = 0; j < d; ++j)
                    block[static_cast<size_t>(j) * B + k] = 0.0f;
            }
        }
        for (int i = 0; i < d; ++i) {
            const float* a = &block[static_cast<size_t>(i) * B];
            float* q = &partial[static_cast<size_t>(i) * d];
            for (int j = i; j < d; ++j) {
                const float* b = &block[static_cast<size_t>(j) * B];
                // Eight separate sums are combined in a fixed order, so the rounding does not
                // depend on how the loop is scheduled.
                float sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
                for (int k = 0; k < B; k += 8)
                    for (int u = 0; u < 8; ++u)
                        sums[u] += a[k + u] * b[k + u];
                q[j] += ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
            }
        }
        if (++blocks % flushEvery == 0)
            flush();
    }
    // Collects the blocks added since the last multiple of 16; without it the final rows would be
    // missing.
    flush();
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < i; ++j)
            H.at<double>(i, j) = H.at<double>(j, i);
}

// z = X beta (X CV_32F, beta d x 1 CV_64F).
void multiply(const cv::Mat& X, const cv::Mat& beta, std::vector<double>& z)
{
    // One score per row of X; beta must hold X.cols doubles in contiguous memory.
    z.resize(X.rows);
    const double* b = beta.ptr<double>();
    for (int k = 0; k < X.rows; ++k) {
        const float* x = X.ptr<float>(k);
        double sum = 0.0;
        for (int j = 0; j < X.cols; ++j)
            sum += x[j] * b[j];
        z[k] = sum;
    }
}

// g = X^T r (X CV_32F), d x 1 CV_64F.
void multiplyTransposed(const cv::Mat& X, const std::vector<double>& r, cv::Mat& g)
{
    g = cv::Mat::zeros(X.cols, 1, CV_64F);
    double* out = g.ptr<double>();
    for (int k = 0; k < X.rows; ++k) {
        const float* x = X.ptr<float>(k);
        for (int j = 0; j < X.cols; ++j)
            out[j] += x[j] * r[k];
    }
}

// Weighted, L2-regularised logistic regression by Newton's method.
// X: N x d CV_32F (a constant column, if wanted, is part of X and listed as
// `unregularised`), labels 0/1, per-sample weights. Returns beta (d x 1
// CV_64F) with P(label 1 | x) = 1 / (1 + exp(-x . beta)).
cv::Mat fitLogistic(const cv::Mat& X, const std::vector<double>& labels, const std::vector<double>& weights,
                    double lambda, int unregularised)
{
    const int N = X.rows;
    const int d = X.cols;
    cv::Mat beta = cv::Mat::zeros(d, 1, CV_64F);
    std::vector<double> z, residual(N), curvature(N);
    cv::Mat gradient, hessian, step;
    // This is the objective whose gradient and Hessian are built below, penalty included. The
    // three must change together, or the step halving would judge steps by a different function.
    auto loss = [&](const cv::Mat& b) {
        std::vector<double> zz;
        multiply(X, b, zz);
        double sum = 0.0;
        for (int k = 0; k < N; ++k) {
            // log(1 + exp(-v)) for label 1, log(1 + exp(v)) for label 0, stably.
            const double t = labels[k] > 0.5 ? -zz[k] : zz[k];
            // The exponent is never positive, so exp cannot overflow. A score of -800 with label 1
            // gives t = 800 and a loss of 800 times the weight instead of infinity.
            sum += weights[k] * (t > 0 ? t + std::log1p(std::exp(-t)) : std::log1p(std::exp(t)));
        }
        for (int j = 0; j < d; ++j)
            if (j != unregularised)
                sum += 0.5 * lambda * b.at<double>(j) * b.at<double>(j);
        return sum;
    };
    double current = loss(beta);
    for (int iteration = 0; iteration < 30; ++iteration) {
        multiply(X, beta, z);
        for (int k = 0; k < N; ++k) {
            const double p = 1.0 / (1.0 + std::exp(-z[k]));
            residual[k] = weights[k] * (p - labels[k]);
            // The floor keeps a saturated sample's curvature positive, since p * (1 - p) rounds to
            // zero for large scores.
            curvature[k] = weights[k] * std::max(p * (1.0 - p), 1e-12);
        }
        multiplyTransposed(X, residual, gradient);
        weightedGram(X, &curvature, hessian);
        for (int j = 0; j < d; ++j) {
            if (j == unregularised)
                continue;
            // The derivative of 0.5 * lambda * beta^2 is lambda * beta, and its second derivative
            // lambda goes on the diagonal. The unregularised column gets neither.
            gradient.at<double>(j) += lambda * beta.at<double>(j);
            hessian.at<double>(j, j) += lambda;
        }
        // Cholesky needs a positive definite matrix and reports failure otherwise; the SVD then
        // still gives a least-squares step.
        if (!cv::solve(hessian, gradient, step, cv::DECOMP_CHOLESKY))
            cv::solve(hessian, gradient, step, cv::DECOMP_SVD);
        // Newton step, halved while the loss does not decrease.
        double factor = 1.0;
        cv::Mat candidate;
        double next = current;
        // Up to 20 halvings shrink the step to about a millionth of its length. An equal loss is
        // accepted, so a start at the minimum ends normally.
        for (int halving = 0; halving < 20; ++halving) {
            candidate = beta - factor * step;
            next = loss(candidate);
            if (next <= current)
                break;
            factor *= 0.5;
        }
        // Written as a negation so that a NaN loss stops the loop as well; beta keeps the last
        // accepted value.
        if (!(next <= current))
            break;
        beta = candidate;
        // The largest move of a coefficient actually made, hence the step times its accepted
        // factor.
        const double change = cv::norm(step, cv::NORM_INF) * factor;
        const double decrease = current - next;
        current = next;
        // The decrease is compared relative to the loss, but never to less than 1, so small losses
        // do not keep the loop going.
        if (change < 1e-7 || decrease <= 1e-10 * std::max(1.0, std::fabs(current)))
            break;
    }
    return beta;
}

// Ridge regression: beta minimising |X beta - targets|^2 + lambda |beta|^2
// (the `unregularised` column excluded from the penalty); X CV_32F.
cv::Mat fitRidge(const cv::Mat& X, const std::vector<double>& targets, double lambda, int unregularised)
{
    cv::Mat gram, rhs, beta;
    // Without weights the Gram matrix counts each row once. The problem is quadratic, so a single
    // solve gives the minimum and no iteration is needed.
    weightedGram(X, nullptr, gram);
    multiplyTransposed(X, targets, rhs);
    for (int j = 0; j < gram.rows; ++j)
        if (j != unregularised)
            gram.at<double>(j, j) += lambda;
    if (!cv::solve(gram, rhs, beta, cv::DECOMP_CHOLESKY))
        cv::solve(gram, rhs, beta, cv::DECOMP_SVD);
    return beta;
}

// One usable face in one view. grey is borrowed from an AnnotatedFace, which must outlive the
// sample and must not move in memory.
struct FaceSample {
    const cv::Mat* grey;
    cv::Mat shape;
    Similarity toImage; // reference frame -> image
    bool projectedJaw = false; // the jaw follows the 3D convention (JawMarkup::Projected)
};

// Each call advances the generator, so adding, removing or reordering calls changes the later
// draws of the same task.
double uniform(std::mt19937& random, double low, double high)
{
    return std::uniform_real_distribution<double>(low, high)(random);
}

struct ExpertTask {
    int view;
    int landmark;
};

// Trains the expert of one landmark in one view from its faces.
MultiPatch trainExpert(const std::vector<const FaceSample*>& trainingFaces,
                       const std::vector<const FaceSample*>& calibrationFaces, int landmark,
                       const PatchTrainingOptions& options, std::mt19937& random)
{
    // Shapes hold the n x values first and the n y values after them, so a landmark's y sits at n
    // + landmark.
    const int n = trainingFaces.empty() ? 0 : trainingFaces[0]->shape.rows / 2;
    // Only 68-point shapes have a jaw here, points 0 to 16, and these may use their own patch
    // size.
    const bool jaw = n == 68 && landmark <= 16;
    const int p = jaw && options.jawPatchSize > 0 ? options.jawPatchSize : options.patchSize;
    const int d = p * p;
    const int searchRadius = (options.searchSize - 1) / 2;
    // By default the negatives reach 3 pixels beyond the search area: a searchSize of 11 gives a
    // radius of 5 and R = 8.
    const int R = options.negativeMaxOffset > 0 ? options.negativeMaxOffset : searchRadius + 3;
    // Held between 1 and R, so the ring leaves out the centre and still contains offsets when R is
    // at least 1.
    const int minOffset = std::max(1, std::min(options.negativeMinOffset, R));
    // Room for a patch at offsets up to R on either side. With p = 11 and R = 8 the window is 27
    // wide, the centred patch starts at 8, and the one at offset 8 ends exactly at the border.
    const int B = p + 2 * R;
    const int typeCount = static_cast<int>(options.featureTypes.size());

    // Offsets of the negatives: every integer offset in the ring minOffset..R.
    std::vector<cv::Point> ring;
    // The distance is the larger of the two axis offsets, so the ring is square. R = 8 and
    // minOffset = 3 give 17 * 17 - 5 * 5 = 264 offsets.
    for (int dy = -R; dy <= R; ++dy)
        for (int dx = -R; dx <= R; ++dx)
            if (std::max(std::abs(dx), std::abs(dy)) >= minOffset)
                ring.emplace_back(dx, dy);

    const int copies = 1 + std::max(0, options.jitteredCopies);
    const bool ridge = options.classifier == 1;
    // Ridge: every placement within 2 pixels plus as many random others.
    std::vector<cv::Point> near;
    // These 25 placements, the centre among them, reach 2 pixels out, so ridge training needs R of
    // at least 2 to stay inside the window.
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            near.emplace_back(dx, dy);
    // With 15 negatives per sample, ridge takes 40 rows from a window and logistic regression 16.
    const int perSample = ridge ? static_cast<int>(near.size()) + options.negativesPerSample
                                : 1 + options.negativesPerSample;
    const int N = static_cast<int>(trainingFaces.size()) * copies * perSample;
    std::vector<cv::Mat> X(typeCount);
    // The extra last column is the constant 1 that serves as the intercept.
    for (cv::Mat& m : X)
        m.create(N, d + 1, CV_32F);
    std::vector<double> labels(N), weights(N);
    cv::Mat window(B, B, CV_32F), featureBuffer;
    int row = 0;
    const double sigma2 = options.targetSigma * options.targetSigma;
    for (const FaceSample* face : trainingFaces) {
        const double x = face->shape.at<double>(landmark);
        const double y = face->shape.at<double>(n + landmark);
        for (int copy = 0; copy < copies; ++copy) {
            // Copy 0 keeps the face's own similarity, so each face contributes one window without
            // jitter.
            double a = face->toImage.a, b = face->toImage.b;
            if (copy > 0) {
                const double s = 1.0 + uniform(random, -options.scaleJitter, options.scaleJitter);
                const double t = uniform(random, -options.rotationJitter, options.rotationJitter);
                const double c = s * std::cos(t), e = s * std::sin(t);
                // Multiplies (a, b) as a complex number by the jitter's scale and rotation. Both
                // products need the old a, hence the temporaries; a = 2, b = 0 with scale 1.1 and
                // no turn gives a = 2.2.
                const double a2 = a * c - b * e, b2 = a * e + b * c;
                a = a2;
                b = b2;
            }
            // The window is centred on the annotation, which makes the patch at (R, R) the exact
            // placement.
            sampleRotatedWindow(*face->grey, a, b, x, y, window);
            std::vector<cv::Point> offsets;
            // The offsets are drawn once per window and shared by all feature types, so row k
            // means the same placement in each X[t]. Joint training depends on this when it sets
            // the columns side by side. In logistic mode the centre must come first, since the
            // labels treat k == 0 as the positive.
            if (ridge)
                offsets = near;
            else
                offsets.emplace_back(0, 0);
            // Drawn with replacement, so an offset can occur more than once; in ridge mode it can
            // also repeat a near one.
            while (static_cast<int>(offsets.size()) < perSample)
                offsets.push_back(ring[std::uniform_int_distribution<int>(0, static_cast<int>(ring.size()) - 1)(random)]);
            for (int t = 0; t < typeCount; ++t) {
                const cv::Mat& feature = featureImage(options.featureTypes[t], window, featureBuffer);
                for (int k = 0; k < perSample; ++k) {
                    // The feature is computed on the whole window before the patch is cut out, so
                    // patch borders see their real neighbours, as they do when responses are
                    // computed.
                    const cv::Mat patch = feature(cv::Rect(R + offsets[k].x, R + offsets[k].y, p, p));
                    float* out = X[t].ptr<float>(row + k);
                    normalisedRow(patch, out);
                    out[d] = 1.0f;
                }
            }
            for (int k = 0; k < perSample; ++k) {
                if (ridge) {
                    // The ridge target falls off smoothly with distance: with targetSigma = 1,
                    // offset (1, 1) has r2 = 2 and a target of exp(-1), about 0.37.
                    const double r2 = offsets[k].x * offsets[k].x + offsets[k].y * offsets[k].y;
                    labels[row + k] = std::exp(-0.5 * r2 / sigma2);
                    weights[row + k] = 1.0;
                } else {
                    labels[row + k] = k == 0 ? 1.0 : 0.0;
                    // Classes weigh the same in total.
                    weights[row + k] = k == 0 ? 1.0 : 1.0 / options.negativesPerSample;
                }
            }
            // Moves on only after all types have filled these rows; after the last copy of the
            // last face row equals N.
            row += perSample;
        }
    }

    MultiPatch expert;
    expert.width = p;
    expert.height = p;
    double totalWeight = 0.0;
    // The penalty is multiplied by this total, so the regularisation option keeps its relative
    // strength as faces are added. In logistic mode a window with negatives adds 2: 1 for the
    // positive and 1 for the negatives together.
    for (double w : weights)
        totalWeight += w;
    const int S = options.searchSize;
    // A p-wide template fits at S positions in a window of p + S - 1 pixels: 11 and 11 give a
    // 21-pixel window and an 11 x 11 score map.
    const int Wc = p + S - 1;
    cv::Mat calibrationWindow(Wc, Wc, CV_32F), scores;
    const int centre = (S - 1) / 2;
    // Templates: one classifier per feature type, or one on the concatenated
    // features whose weights are split into the templates.
    std::vector<cv::Mat> betas(typeCount);
    if (options.jointTraining && typeCount > 1) {
        cv::Mat joint(N, typeCount * d + 1, CV_32F);
        // The constant columns of the separate matrices are left out; the joint matrix gets a
        // single one at the end, whose index is passed as unregularised.
        for (int t = 0; t < typeCount; ++t)
            X[t].colRange(0, d).copyTo(joint.colRange(t * d, (t + 1) * d));
        joint.col(typeCount * d).setTo(1.0);
        const cv::Mat beta = ridge ? fitRidge(joint, labels, options.regularisation * totalWeight, typeCount * d)
                                   : fitLogistic(joint, labels, weights, options.regularisation * totalWeight,
                                                 typeCount * d);
        for (int t = 0; t < typeCount; ++t)
            betas[t] = beta.rowRange(t * d, (t + 1) * d).clone();
    } else {
        for (int t = 0; t < typeCount; ++t)
            betas[t] = ridge ? fitRidge(X[t], labels, options.regularisation * totalWeight, d)
                             : fitLogistic(X[t], labels, weights, options.regularisation * totalWeight, d);
    }
    // Releases the training matrices before the calibration matrix is allocated; the templates
    // live on in betas.
    X.clear();
    for (int t = 0; t < typeCount; ++t) {
        Patch patch;
        patch.type = options.featureTypes[t];
        patch.weights.create(p, p, CV_32F);
        // Unfolds row by row, the order normalisedRow wrote: with p = 11, j = 25 is row 2, column
        // 3. The fitted intercept is not carried over, because normalised correlation removes the
        // mean and the calibration finds its own bias.
        for (int j = 0; j < d; ++j)
            patch.weights.at<float>(j / p, j % p) = static_cast<float>(betas[t].at<double>(j));
        expert.patches.push_back(patch);
    }

    // Calibration: normalised-correlation scores over whole response maps of
    // windows centred on the annotation, sampled as the fitter samples them;
    // the centre placement is the positive. Jointly, the scores of all types
    // enter one logistic regression, so that the product of the patches'
    // responses approximates it where responses are small (most of the map).
    const std::vector<const FaceSample*>& calibration = calibrationFaces.empty() ? trainingFaces : calibrationFaces;
    // One row per placement: 50 faces with S = 11 give 50 * 121 = 6050 rows.
    const int M = static_cast<int>(calibration.size()) * S * S;
    cv::Mat V(M, typeCount + 1, CV_32F);
    // All placements weigh the same here, unlike in training. The intercept thus reflects that
    // only one placement in S * S is the positive.
    std::vector<double> calibrationLabels(M), calibrationWeights(M, 1.0);
    int m = 0;
    for (const FaceSample* face : calibration) {
        sampleRotatedWindow(*face->grey, face->toImage.a, face->toImage.b, face->shape.at<double>(landmark),
                            face->shape.at<double>(n + landmark), calibrationWindow);
        // Fills one score column per type for this face's block of rows. It must finish before the
        // next loop, which moves m past that block.
        for (int t = 0; t < typeCount; ++t) {
            const cv::Mat& feature = featureImage(expert.patches[t].type, calibrationWindow, featureBuffer);
            cv::matchTemplate(feature, expert.patches[t].weights, scores, cv::TM_CCOEFF_NORMED);
            for (int r = 0; r < S; ++r)
                for (int c = 0; c < S; ++c)
                    V.at<float>(m + r * S + c, t) = scores.at<float>(r, c);
        }
        for (int r = 0; r < S; ++r)
            for (int c = 0; c < S; ++c, ++m) {
                V.at<float>(m, typeCount) = 1.0f;
                calibrationLabels[m] = (r == centre && c == centre) ? 1.0 : 0.0;
            }
    }
    std::vector<double> scales(typeCount), biases(typeCount);
    if (options.jointCalibration && typeCount > 1) {
        const cv::Mat ab = fitLogistic(V, calibrationLabels, calibrationWeights, 1e-6 * M, typeCount);
        // The response has exp(v * scale + bias) with a plus sign, while the fit uses exp(-x .
        // beta), so both values change sign. The one intercept is split evenly among the types: -6
        // with two types gives each patch a bias of 3.
        for (int t = 0; t < typeCount; ++t) {
            scales[t] = -ab.at<double>(t);
            biases[t] = -ab.at<double>(typeCount) / typeCount;
        }
    } else {
        // The constant column is written once, and only the score column is replaced per type, so
        // each patch is calibrated as if it stood alone.
        cv::Mat single(M, 2, CV_32F);
        V.col(typeCount).copyTo(single.col(1));
        for (int t = 0; t < typeCount; ++t) {
            V.col(t).copyTo(single.col(0));
            const cv::Mat ab = fitLogistic(single, calibrationLabels, calibrationWeights, 1e-6 * M, 1);
            scales[t] = -ab.at<double>(0);
            biases[t] = -ab.at<double>(1);
        }
    }
    for (int t = 0; t < typeCount; ++t) {
        // Response 1 / (1 + exp(v scale + bias)) = sigmoid(beta v + beta_bias).
        Patch& patch = expert.patches[t];
        // Scaling both values by sharpness steepens the curve but leaves the score at which the
        // response is 0.5, -bias / scale, where it was.
        patch.scale = scales[t] * options.sharpness;
        patch.bias = biases[t] * options.sharpness;
        // The negated test sends a NaN scale down this path too. With the replacement values,
        // correlations from -1 to 1 give responses within about 0.00025 of 0.5.
        if (!(patch.scale < 0.0)) {
            // The template does not rank the annotation above its
            // surroundings on faces it was not fitted to: make its response
            // flat rather than misleading.
            patch.scale = -1e-3;
            patch.bias = 0.0;
        }
    }
    return expert;
}

} // namespace

// The result is indexed by view, then landmark. Work runs in a fixed order: mirror the faces,
// collect samples, split them, train in parallel, then fill the gaps. Samples keep pointers into
// the face lists and the sets keep pointers into the samples, so each list must be complete before
// the next stage starts.
std::vector<std::vector<MultiPatch>> trainPatchExperts(const std::vector<AnnotatedFace>& faces,
                                                       const std::vector<int>& faceView,
                                                       int viewCount, const cv::Mat& referenceShape,
                                                       const std::vector<cv::Mat>& visibility,
                                                       const PatchTrainingOptions& options,
                                                       std::ostream& progress)
{
    const int n = referenceShape.rows / 2;
    std::vector<std::vector<MultiPatch>> experts(viewCount, std::vector<MultiPatch>(n));
    if (viewCount <= 0 || n <= 0)
        return experts;

    // Faces and their mirror images, each with its view and similarity.
    std::vector<AnnotatedFace> mirrored;
    std::vector<int> mirroredView;
    if (options.addMirrored) {
        for (size_t k = 0; k < faces.size(); ++k) {
            // A face without an entry in faceView gets view -1 and is skipped.
            const int v = k < faceView.size() ? faceView[k] : -1;
            if (v < 0 || v >= viewCount || faces[k].shape.rows != referenceShape.rows)
                continue;
            mirrored.push_back(mirrorFace(faces[k]));
            // Without a table the views are taken as ordered symmetrically: of 7 views, view 1
            // mirrors to view 5. The clamp on the next line keeps a table entry inside the range
            // of views.
            const int mv = static_cast<size_t>(v) < options.mirrorViews.size() ? options.mirrorViews[v]
                                                                              : viewCount - 1 - v;
            mirroredView.push_back(std::min(std::max(mv, 0), viewCount - 1));
        }
    }
    std::vector<FaceSample> samples;
    std::vector<int> sampleView;
    auto addFace = [&](const AnnotatedFace& face, int v) {
        if (v < 0 || v >= viewCount || face.shape.rows != referenceShape.rows || face.grey.empty())
            return;
        FaceSample sample;
        sample.grey = &face.grey;
        sample.shape = face.shape;
        // Maps the reference shape onto this face, so sampling with it brings windows to the
        // reference scale and rotation.
        sample.toImage = estimateSimilarity(referenceShape, face.shape);
        sample.projectedJaw = face.jaw == JawMarkup::Projected;
        samples.push_back(sample);
        sampleView.push_back(v);
    };
    for (size_t k = 0; k < faces.size(); ++k)
        addFace(faces[k], k < faceView.size() ? faceView[k] : -1);
    // Runs only after mirrored is full, since its growth would move the images the samples point
    // to. The originals come first, and this order decides which samples calibrate.
    for (size_t k = 0; k < mirrored.size(); ++k)
        addFace(mirrored[k], mirroredView[k]);

    // Per view: training and calibration faces (every calibrationEvery-th face of the view).
    std::vector<std::vector<const FaceSample*>> training(viewCount), calibration(viewCount);
    std::vector<int> seen(viewCount, 0);
    for (size_t k = 0; k < samples.size(); ++k) {
        const int v = sampleView[k];
        // Counted separately in each view: a value of 5 takes the view's samples 4, 9, 14 and so
        // on, from zero. A value of 0 or less puts all into training, and trainExpert then
        // calibrates on the training faces.
        const bool calibrates = options.calibrationEvery > 0 &&
                                seen[v] % options.calibrationEvery == options.calibrationEvery - 1;
        (calibrates ? calibration : training)[v].push_back(&samples[k]);
        ++seen[v];
    }

    // A landmark counts as visible when the view has no table or one of another length; only an
    // explicit 0 hides it.
    auto visible = [&](int v, int i) {
        const cv::Mat& vis = static_cast<size_t>(v) < visibility.size() ? visibility[v] : cv::Mat();
        return vis.rows != n || vis.at<int>(i) != 0;
    };
    // The jaw points of a view that takes no projected jaws train on the
    // other faces of the view alone.
    auto outlineOnly = [](const std::vector<const FaceSample*>& faces) {
        std::vector<const FaceSample*> kept;
        for (const FaceSample* f : faces)
            if (!f->projectedJaw)
                kept.push_back(f);
        return kept;
    };
    std::vector<std::vector<const FaceSample*>> jawTraining(viewCount), jawCalibration(viewCount);
    std::vector<char> jawRestricted(viewCount, 0);
    for (int v = 0; v < viewCount; ++v) {
        // A view beyond the end of options.projectedJaw is not restricted.
        jawRestricted[v] = static_cast<size_t>(v) < options.projectedJaw.size() && !options.projectedJaw[v];
        jawTraining[v] = jawRestricted[v] ? outlineOnly(training[v]) : training[v];
        jawCalibration[v] = jawRestricted[v] ? outlineOnly(calibration[v]) : calibration[v];
    }
    const auto isJaw = [&](int i) { return n == 68 && i <= 16; };
    const int minimumFaces = 10;
    std::vector<ExpertTask> tasks;
    for (int v = 0; v < viewCount; ++v) {
        progress << "patch experts: view " << v << ": " << training[v].size() << " training and "
                 << calibration[v].size() << " calibration faces";
        if (jawRestricted[v])
            progress << " (jaw: " << jawTraining[v].size() << " and " << jawCalibration[v].size() << ")";
        progress << "\n";
        // Only the number of training faces decides whether a task is made. Jaw points of a
        // restricted view have their own minimum, tested against the reduced list. Pairs that fail
        // either test are filled in after training.
        for (int i = 0; i < n; ++i) {
            const bool restricted = isJaw(i) && jawRestricted[v];
            if (visible(v, i) &&
                static_cast<int>((restricted ? jawTraining[v] : training[v]).size()) >=
                    (restricted ? options.minimumOutlineJawFaces : minimumFaces))
                tasks.push_back({v, i});
        }
    }
    progress << "patch experts: training " << tasks.size() << " experts (patch " << options.patchSize
             << ", search " << options.searchSize << ", " << options.featureTypes.size()
             << " feature type(s))" << std::endl;

    // Marks experts trained here, not borrowed ones, so the filling loop never passes on an expert
    // that was itself borrowed.
    std::vector<char> trained(static_cast<size_t>(viewCount) * n, 0);
    std::mutex progressMutex;
    int done = 0;
    parallelFor(static_cast<int>(tasks.size()), threadCount(options.threads), [&](int k) {
        const ExpertTask task = tasks[k];
        // Per-expert seeds keep the result independent of the thread schedule.
        std::seed_seq seeds{options.seed, static_cast<unsigned>(task.view), static_cast<unsigned>(task.landmark)};
        std::mt19937 random(seeds);
        const bool jaw = isJaw(task.landmark);
        // In an unrestricted view the jaw lists equal the full ones, so a jaw point can use them
        // in either case.
        MultiPatch expert = trainExpert(jaw ? jawTraining[task.view] : training[task.view],
                                        jaw ? jawCalibration[task.view] : calibration[task.view], task.landmark,
                                        options, random);
        // Training runs outside the lock. The lock covers the result tables, the done counter and
        // the progress stream, which the threads share.
        std::lock_guard<std::mutex> lock(progressMutex);
        experts[task.view][task.landmark] = expert;
        trained[static_cast<size_t>(task.view) * n + task.landmark] = 1;
        ++done;
        const int total = static_cast<int>(tasks.size());
        // Reports when another twentieth is reached: with 40 tasks that is every second one. The
        // first test also guarantees the final line.
        if (done == total || (done * 20) / total != ((done - 1) * 20) / total)
            progress << "patch experts: " << done << "/" << total << std::endl;
    });

    // Hidden landmarks (and views without enough faces) borrow the expert of
    // the nearest view that has one; a landmark trained nowhere gets a flat
    // template, which gives a uniform response.
    for (int v = 0; v < viewCount; ++v) {
        for (int i = 0; i < n; ++i) {
            if (trained[static_cast<size_t>(v) * n + i])
                continue;
            int source = -1;
            // Yaws are used only when there is exactly one per view. The strict comparison lets
            // the lower view index win a tie.
            if (static_cast<int>(options.viewYaws.size()) == viewCount) {
                double nearest = 0.0;
                for (int candidate = 0; candidate < viewCount; ++candidate) {
                    const double d = std::fabs(options.viewYaws[candidate] - options.viewYaws[v]);
                    if (candidate != v && trained[static_cast<size_t>(candidate) * n + i] &&
                        (source < 0 || d < nearest)) {
                        source = candidate;
                        nearest = d;
                    }
                }
            }
            // Falls back on the distance between view indices when the yaws gave no source. View 3
            // tries 2, 4, 1, 5 and so on, skipping indices out of range.
            for (int distance = 1; distance < viewCount && source < 0; ++distance) {
                for (int candidate : {v - distance, v + distance})
                    if (candidate >= 0 && candidate < viewCount &&
                        trained[static_cast<size_t>(candidate) * n + i]) {
                        source = candidate;
                        break;
                    }
            }
            if (source >= 0) {
                experts[v][i] = experts[source][i];
            } else {
                // The zero template still has the regular patch size, so a fitter can sample a
                // window for it like for any other expert.
                MultiPatch flat;
                flat.width = options.patchSize;
                flat.height = options.patchSize;
                Patch patch;
                patch.type = Patch::Intensity;
                patch.weights = cv::Mat::zeros(options.patchSize, options.patchSize, CV_32F);
                flat.patches.push_back(patch);
                experts[v][i] = flat;
            }
        }
    }
    return experts;
}

namespace {

// Independent copy of an expert list (templates and work buffers unshared),
// so that threads can compute responses at the same time.
std::vector<std::vector<MultiPatch>> cloneExperts(const std::vector<std::vector<MultiPatch>>& experts)
{
    std::vector<std::vector<MultiPatch>> copy(experts.size());
    for (size_t v = 0; v < experts.size(); ++v) {
        for (const MultiPatch& source : experts[v]) {
            MultiPatch target;
            target.width = source.width;
            target.height = source.height;
            for (const Patch& p : source.patches) {
                Patch q;
                q.type = p.type;
                q.scale = p.scale;
                q.bias = p.bias;
                // Assigning a cv::Mat would share its pixel data between threads, hence the clone.
                // Only type, scale, bias and template are carried over; anything else in a Patch
                // starts at its default.
                q.weights = p.weights.clone();
                target.patches.push_back(q);
            }
            copy[v].push_back(target);
        }
    }
    return copy;
}

} // namespace

// Starts each visible landmark at a random displacement from its annotation, computes the expert's
// response there, and measures how far the map's peak and a mean-shift estimate end up from the
// truth. Errors are in reference-frame pixels, which makes faces of different sizes comparable.
PatchLocalisation measurePatchLocalisation(const std::vector<std::vector<MultiPatch>>& experts,
                                           const std::vector<AnnotatedFace>& faces,
                                           const std::vector<int>& faceView,
                                           const cv::Mat& referenceShape,
                                           const std::vector<cv::Mat>& visibility, int searchSize,
                                           double maxStartOffset, unsigned seed, int threads)
{
    PatchLocalisation result;
    const int n = referenceShape.rows / 2;
    // Points 36 and 45 exist only in shapes with more than 45 points; otherwise the field keeps
    // its default.
    if (n > 45)
        result.referenceEyeDistance = std::hypot(referenceShape.at<double>(36) - referenceShape.at<double>(45),
                                                 referenceShape.at<double>(n + 36) - referenceShape.at<double>(n + 45));
    const int used = std::max(1, std::min(threadCount(threads), static_cast<int>(faces.size())));
    std::vector<std::vector<std::vector<MultiPatch>>> copies;
    for (int t = 0; t < used; ++t)
        copies.push_back(cloneExperts(experts));
    struct Sums {
        int samples = 0;
        double start = 0, peak = 0, meanShift = 0;
        std::vector<double> landmarkPeak, landmarkMeanShift;
        std::vector<int> landmarkSamples;
    };
    // Each face has its own sums, added up in face order after the joins, so rounding does not
    // depend on which thread measured which face.
    std::vector<Sums> perFace(faces.size());
    std::atomic<int> next(0);
    auto worker = [&](int t) {
        std::vector<std::vector<MultiPatch>>& own = copies[t];
        cv::Mat window, response;
        const int S = searchSize;
        const int centre = (S - 1) / 2;
        // The Gaussian window has a standard deviation of S / 6, about 1.8 cells for S = 11.
        const double sigma2 = S * S / 36.0;
        for (int k = next++; k < static_cast<int>(faces.size()); k = next++) {
            const int v = static_cast<size_t>(k) < faceView.size() ? faceView[k] : -1;
            if (v < 0 || v >= static_cast<int>(own.size()) || faces[k].shape.rows != referenceShape.rows)
                continue;
            // Seeded by the face index, so the displacements are the same for any number of
            // threads.
            std::seed_seq seeds{seed, static_cast<unsigned>(k)};
            std::mt19937 random(seeds);
            const Similarity s = estimateSimilarity(referenceShape, faces[k].shape);
            Sums& sums = perFace[k];
            // Sized only for faces that are measured. A skipped face leaves empty vectors, and the
            // final loop over landmarkSamples passes it by.
            sums.landmarkPeak.assign(n, 0.0);
            sums.landmarkMeanShift.assign(n, 0.0);
            sums.landmarkSamples.assign(n, 0);
            for (int i = 0; i < n; ++i) {
                const cv::Mat& vis = static_cast<size_t>(v) < visibility.size() ? visibility[v] : cv::Mat();
                if (vis.rows == n && vis.at<int>(i) == 0)
                    continue;
                MultiPatch& expert = own[v][i];
                const double ox = uniform(random, -maxStartOffset, maxStartOffset);
                const double oy = uniform(random, -maxStartOffset, maxStartOffset);
                // The displacement is drawn in the reference frame and turned and scaled into the
                // image: with a = 2 and b = 0, ox = 1.5 moves the start 3 image pixels.
                const double x = faces[k].shape.at<double>(i) + s.a * ox - s.b * oy;
                const double y = faces[k].shape.at<double>(n + i) + s.b * ox + s.a * oy;
                // The size follows the expert, since jaw patches may differ from the others; the
                // response is S x S in either case.
                window.create(expert.height + S - 1, expert.width + S - 1, CV_32F);
                sampleRotatedWindow(faces[k].grey, s.a, s.b, x, y, window);
                expert.computeResponse(window, response);
                cv::Point peak;
                cv::minMaxLoc(response, nullptr, nullptr, nullptr, &peak);
                // Begins at the displaced start. Each of up to 10 rounds moves to the mean of the
                // cells, weighted by response and by nearness to the current position.
                double mx = centre, my = centre;
                for (int iteration = 0; iteration < 10; ++iteration) {
                    double sum = 0, sx = 0, sy = 0;
                    for (int r = 0; r < S; ++r)
                        for (int c = 0; c < S; ++c) {
                            const double w = response.at<double>(r, c) *
                                             std::exp(-0.5 * ((mx - c) * (mx - c) + (my - r) * (my - r)) / sigma2);
                            sum += w;
                            sx += w * c;
                            sy += w * r;
                        }
                    // An all-zero or NaN sum keeps the last position instead of dividing by it.
                    if (!(sum > 0))
                        break;
                    mx = sx / sum;
                    my = sy / sum;
                }
                // The window centre lies (ox, oy) from the truth and the peak lies peak - centre
                // from there, so their sum is the remaining error. With centre 5, ox = 2 and
                // peak.x = 3 the x error is 0.
                const double peakError = std::hypot(ox + peak.x - centre, oy + peak.y - centre);
                const double meanShiftError = std::hypot(ox + mx - centre, oy + my - centre);
                // The error of not moving at all, the baseline for the other two.
                sums.start += std::hypot(ox, oy);
                sums.peak += peakError;
                sums.meanShift += meanShiftError;
                ++sums.samples;
                sums.landmarkPeak[i] += peakError;
                sums.landmarkMeanShift[i] += meanShiftError;
                ++sums.landmarkSamples[i];
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < used; ++t)
        pool.emplace_back(worker, t);
    worker(0);
    for (std::thread& thread : pool)
        thread.join();
    result.landmarkPeakError.assign(n, 0.0);
    result.landmarkMeanShiftError.assign(n, 0.0);
    std::vector<int> landmarkSamples(n, 0);
    for (const Sums& sums : perFace) {
        for (size_t i = 0; i < sums.landmarkSamples.size(); ++i) {
            result.landmarkPeakError[i] += sums.landmarkPeak[i];
            result.landmarkMeanShiftError[i] += sums.landmarkMeanShift[i];
            landmarkSamples[i] += sums.landmarkSamples[i];
        }
        result.samples += sums.samples;
        result.startError += sums.start;
        result.peakError += sums.peak;
        result.meanShiftError += sums.meanShift;
    }
    // Without samples the averages stay at zero sums and no division takes place.
    if (result.samples > 0) {
        result.startError /= result.samples;
        result.peakError /= result.samples;
        result.meanShiftError /= result.samples;
    }
    // Averaged over the samples of this landmark alone, since hidden landmarks are measured less
    // often; one never measured stays 0.
    for (int i = 0; i < n; ++i)
        if (landmarkSamples[i] > 0) {
            result.landmarkPeakError[i] /= landmarkSamples[i];
            result.landmarkMeanShiftError[i] /= landmarkSamples[i];
        }
    return result;
}
