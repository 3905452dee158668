#include "fit/LandmarkFitter.h"

#include "IO.h"
#include "fit/MeanShift.h"
#include "fit/NormalEquations.h"
#include "fit/WindowSampling.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <ostream>

namespace {

// Tag written in front of a fitter section; readers ignore it.
const int kSectionTag = 0;

// Smallest number of bytes one view takes in a fitter section: its centre
// (a 3 x 1 matrix: six tokens, each with a separator) and its visibility
// vector (at least three header tokens).
const std::uint64_t kMinViewBytes = 12 + 6;

// A source shape whose centred spread is below this fraction of its
// uncentred one has all points (numerically) in one place: no rotation or
// scale can be told from it.
const double kDegenerateSpread = 1e-12;

bool isColumn(const cv::Mat& m, int rows, int type)
{
    return m.rows == rows && m.cols == 1 && m.type() == type;
}

// Translation that moves the centroid of source onto that of target, with no
// rotation or scale; the identity when there are no points or the sums are
// not finite.
Similarity translationOnly(int k, double Sx, double Sy, double R2, double R3)
{
    Similarity s;
    if (k > 0) {
        s.tx = (R2 - Sx) / k;
        s.ty = (R3 - Sy) / k;
        if (!std::isfinite(s.tx) || !std::isfinite(s.ty))
            s.tx = s.ty = 0.0;
    }
    return s;
}

// Asks for the cache lines of `bytes` bytes from `data` on.
void askFor(const void* data, size_t bytes)
{
    for (size_t b = 0; b < bytes; b += 64)
        __builtin_prefetch(static_cast<const char*>(data) + b);
}

void askFor(const cv::Mat& m) { askFor(m.data, m.empty() ? 0 : m.step[0] * static_cast<size_t>(m.rows)); }

} // namespace

// ---------------------------------------------------------------------------
// Similarity transforms

Similarity estimateSimilarity(const cv::Mat& source, const cv::Mat& target)
{
    const int k = source.rows / 2;
    CV_Assert(source.type() == CV_64F && target.type() == CV_64F && target.rows >= 2 * k);
    double S = 0, Sx = 0, Sy = 0, R0 = 0, R1 = 0, R2 = 0, R3 = 0;
    for (int i = 0; i < k; ++i) {
        const double x = source.at<double>(i), y = source.at<double>(k + i);
        const double u = target.at<double>(i), v = target.at<double>(k + i);
        S += x * x + y * y;
        Sx += x;
        Sy += y;
        R0 += x * u + y * v;
        R1 += x * v - y * u;
        R2 += u;
        R3 += v;
    }
    // All source points in one place leave the normal equations singular;
    // the best that can be said then is where the shape went.
    const double spread = k > 0 ? S - (Sx * Sx + Sy * Sy) / k : 0.0;
    if (!(spread > kDegenerateSpread * S) || !std::isfinite(S))
        return translationOnly(k, Sx, Sy, R2, R3);

    const double dk = k;
    double system[16] = {S,  0,   Sx, Sy,  //
                         0,  S,   -Sy, Sx, //
                         Sx, -Sy, dk, 0,   //
                         Sy, Sx,  0,  dk};
    double rhs[4] = {R0, R1, R2, R3};
    double solution[4] = {0, 0, 0, 0};
    cv::Mat A(4, 4, CV_64F, system), b(4, 1, CV_64F, rhs), x(4, 1, CV_64F, solution);
    if (!cv::solve(A, b, x, cv::DECOMP_CHOLESKY) ||
        !std::all_of(solution, solution + 4, [](double v) { return std::isfinite(v); }))
        return translationOnly(k, Sx, Sy, R2, R3);
    Similarity s;
    s.a = solution[0];
    s.b = solution[1];
    s.tx = solution[2];
    s.ty = solution[3];
    return s;
}

Similarity invertSimilarity(const Similarity& s)
{
    const cv::Matx22d forward(s.a, -s.b, s.b, s.a);
    const cv::Matx22d N = forward.inv(cv::DECOMP_SVD);
    Similarity inverse;
    inverse.a = N(0, 0);
    inverse.b = N(1, 0);
    inverse.tx = -(N(0, 0) * s.tx + N(0, 1) * s.ty);
    inverse.ty = -(N(1, 0) * s.tx + N(1, 1) * s.ty);
    return inverse;
}

void transformShape(cv::Mat& shape, const Similarity& s)
{
    CV_Assert(shape.type() == CV_64F && shape.cols == 1);
    const int k = shape.rows / 2;
    for (int i = 0; i < k; ++i) {
        double& x = shape.at<double>(i);
        double& y = shape.at<double>(k + i);
        const double oldX = x, oldY = y;
        x = s.a * oldX - s.b * oldY + s.tx;
        y = s.b * oldX + s.a * oldY + s.ty;
    }
}

// ---------------------------------------------------------------------------
// Reading and writing

void LandmarkFitter::readSection(std::istream& stream)
{
    IO::readInt(stream); // section tag, not checked
    const int views = IO::readCount(stream, kMinViewBytes);
    if (views < 1)
        IO::reportMalformed(LQ_HERE);
    shapeModel.readSection(stream);
    const int n = shapeModel.pointCount();

    // The checks below guard sizes the fit relies on: a mismatch would
    // otherwise fail later, mid-frame.
    viewCentres.assign(static_cast<size_t>(views), cv::Mat());
    visibility.assign(static_cast<size_t>(views), cv::Mat());
    patchExperts.resize(static_cast<size_t>(views));
    IO::readMatrix(stream, referenceShape);
    if (!isColumn(referenceShape, 2 * n, CV_64F))
        IO::reportMalformed(LQ_HERE);
    for (cv::Mat& centre : viewCentres) {
        IO::readMatrix(stream, centre);
        if (!isColumn(centre, 3, CV_64F))
            IO::reportMalformed(LQ_HERE);
    }
    for (cv::Mat& visible : visibility) {
        IO::readMatrix(stream, visible);
        if (visible.cols != 1 || visible.type() != CV_32S)
            IO::reportMalformed(LQ_HERE);
    }
    for (std::vector<MultiPatch>& experts : patchExperts) {
        experts.resize(static_cast<size_t>(n));
        for (MultiPatch& expert : experts)
            expert.readSection(stream);
    }
    allocateWorkMatrices();
}

void LandmarkFitter::writeSection(std::ostream& stream) const
{
    const size_t views = patchExperts.size();
    CV_Assert(viewCentres.size() == views && visibility.size() == views);
    stream << kSectionTag << '\n' << views << '\n';
    shapeModel.writeSection(stream);
    IO::writeMatrix(stream, referenceShape);
    for (const cv::Mat& centre : viewCentres)
        IO::writeMatrix(stream, centre);
    for (const cv::Mat& visible : visibility)
        IO::writeMatrix(stream, visible);
    for (const std::vector<MultiPatch>& experts : patchExperts) {
        CV_Assert(static_cast<int>(experts.size()) == shapeModel.pointCount());
        for (const MultiPatch& expert : experts)
            expert.writeSection(stream);
    }
}

void LandmarkFitter::allocateWorkMatrices()
{
    const int n = shapeModel.pointCount(), m = shapeModel.modeCount();
    // Defined values until the tracker places a shape: the mean, unposed.
    localParams.create(m, 1, CV_64F);
    localParams.setTo(0.0);
    globalParams.create(6, 1, CV_64F);
    globalParams.setTo(0.0);
    globalParams.at<double>(0) = 1.0;
    currentShape.create(2 * n, 1, CV_64F);
    sampledShape.create(2 * n, 1, CV_64F);
    previousShape.create(2 * n, 1, CV_64F);
    meanShift.create(2 * n, 1, CV_64F);
    paramUpdate.create(6 + m, 1, CV_64F);
    gradient.create(6 + m, 1, CV_64F);
    jacobian.create(2 * n, 6 + m, CV_64F);
    hessian.create(6 + m, 6 + m, CV_64F);
    responseMaps.resize(static_cast<size_t>(n));
    responseBuffers.resize(static_cast<size_t>(n));
    windowBuffers.resize(static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------
// Fitting

bool LandmarkFitter::isActive(int view, int landmark) const
{
    const cv::Mat& visible = visibility[static_cast<size_t>(view)];
    if (visible.rows != shapeModel.pointCount())
        return true;
    return visible.at<int>(landmark) != 0;
}

int LandmarkFitter::selectView() const
{
    const size_t views = patchExperts.size();
    if (views <= 1)
        return 0;
    const double g1 = globalParams.at<double>(1);
    const double g2 = globalParams.at<double>(2);
    const double g3 = globalParams.at<double>(3);
    int best = 0;
    double bestDistance = 0.0;
    for (size_t j = 0; j < views; ++j) {
        const cv::Mat& c = viewCentres[j];
        const double d1 = g1 - c.at<double>(0), d2 = g2 - c.at<double>(1),
                     d3 = g3 - c.at<double>(2);
        const double distance = d1 * d1 + d2 * d2 + d3 * d3;
        // Strictly smaller only: among equal distances the lowest index stays.
        if (j == 0 || distance < bestDistance) {
            best = static_cast<int>(j);
            bestDistance = distance;
        }
    }
    return best;
}

void LandmarkFitter::sampleWindow(const cv::Mat& image, int landmark, const Similarity& toImage,
                                  int width, int height)
{
    cv::Mat& buffer = windowBuffers[static_cast<size_t>(landmark)];
    if (buffer.type() != CV_32F || buffer.cols < width || buffer.rows < height) {
        const bool keep = buffer.type() == CV_32F;
        buffer.create(keep ? std::max(buffer.rows, height) : height,
                      keep ? std::max(buffer.cols, width) : width, CV_32F);
    }
    cv::Mat window = buffer(cv::Rect(0, 0, width, height));

    // One window pixel is one unit of the reference frame, rotated with the
    // face, centred on the landmark; the patch-expert training samples its
    // windows through the same routine.
    const int n = shapeModel.pointCount();
    sampleRotatedWindow(image, toImage.a, toImage.b, currentShape.at<double>(landmark),
                        currentShape.at<double>(n + landmark), window);
}

double LandmarkFitter::alignmentScore(const cv::Mat& image)
{
    if (patchExperts.empty() || image.empty())
        return 0.0;
    CV_Assert(image.type() == CV_8UC1);
    const int n = shapeModel.pointCount();
    shapeModel.computeShape2D(localParams, globalParams, currentShape);
    const Similarity toImage = estimateSimilarity(referenceShape, currentShape);
    const int view = selectView();
    std::vector<MultiPatch>& experts = patchExperts[static_cast<size_t>(view)];
    double sum = 0.0;
    int count = 0;
    cv::Mat response;
    for (int i = 0; i < n; ++i) {
        if (!isActive(view, i))
            continue;
        MultiPatch& expert = experts[static_cast<size_t>(i)];
        if (expert.patches.empty())
            continue;
        // The best response within a pixel of the landmark: a fit that
        // settled on the features stays within the patch's own sharpness.
        const int w = 3;
        sampleWindow(image, i, toImage, expert.width + w - 1, expert.height + w - 1);
        const cv::Mat window =
            windowBuffers[static_cast<size_t>(i)](cv::Rect(0, 0, expert.width + w - 1, expert.height + w - 1));
        double best = 0.0;
        for (Patch& patch : expert.patches) {
            patch.computeResponse(window, response, responseWork_);
            double top = 0.0;
            cv::minMaxLoc(response, nullptr, &top);
            best += top / static_cast<double>(expert.patches.size());
        }
        sum += best;
        ++count;
    }
    return count > 0 ? sum / count : 0.0;
}

void LandmarkFitter::fit(const cv::Mat& image, const std::vector<int>& windowSizes,
                         int iterations, double clamp, double tolerance)
{
    if (windowSizes.empty() || patchExperts.empty() || image.empty())
        return;
    CV_Assert(image.type() == CV_8UC1);
    const int n = shapeModel.pointCount();
    for (const int w : windowSizes) {
        if (w < 1)
            continue; // no response map of that size exists
        shapeModel.computeShape2D(localParams, globalParams, currentShape);
        const Similarity toImage = estimateSimilarity(referenceShape, currentShape);
        const Similarity toReference = invertSimilarity(toImage);
        const int view = selectView();
        std::vector<MultiPatch>& experts = patchExperts[static_cast<size_t>(view)];
        CV_Assert(static_cast<int>(experts.size()) == n);

        for (int i = 0; i < n; ++i) {
            askForExperts(experts, i);
            if (!isActive(view, i))
                continue;
            MultiPatch& expert = experts[static_cast<size_t>(i)];
            cv::Mat& buffer = responseBuffers[static_cast<size_t>(i)];
            if (buffer.type() != CV_64F || buffer.rows < w || buffer.cols < w)
                buffer.create(w, w, CV_64F);
            cv::Mat& map = responseMaps[static_cast<size_t>(i)];
            map = buffer(cv::Rect(0, 0, w, w));
            if (expert.patches.empty()) {
                // The response is uniform whatever the window; the stored
                // template size has no data behind it and may be anything,
                // so no window of that size is sampled.
                map.setTo(1.0 / (static_cast<double>(w) * w));
                continue;
            }
            const int width = expert.width + w - 1;
            const int height = expert.height + w - 1;
            sampleWindow(image, i, toImage, width, height);
            const cv::Mat window = windowBuffers[static_cast<size_t>(i)](cv::Rect(0, 0, width, height));
            expert.computeResponse(window, map, responseWork_);
        }

        transformShape(currentShape, toReference);
        shapeModel.applySimilarity(toReference.a, toReference.b, toReference.tx, toReference.ty,
                                   globalParams);
        currentShape.copyTo(sampledShape);
        optimize(view, w, iterations, true, tolerance, clamp);
        optimize(view, w, iterations, false, tolerance, clamp);
        shapeModel.applySimilarity(toImage.a, toImage.b, toImage.tx, toImage.ty, globalParams);
    }
}

void LandmarkFitter::askForExperts(const std::vector<MultiPatch>& experts, int i) const
{
    // Two landmarks ahead the patches (whose matrices say where the
    // templates are) and the response map, one ahead the templates and the
    // window: a landmark's own reads then find them in the cache.
    const size_t later = static_cast<size_t>(i) + 2, next = static_cast<size_t>(i) + 1;
    if (later < experts.size()) {
        askFor(experts[later].patches.data(), experts[later].patches.size() * sizeof(Patch));
        askFor(responseBuffers[later]);
    }
    if (next < experts.size()) {
        for (const Patch& patch : experts[next].patches) {
            askFor(patch.weights);
            askFor(patch.correlationTemplate.source);
        }
        askFor(windowBuffers[next]);
    }
}

void LandmarkFitter::optimize(int view, int w, int iterations, bool rigid, double tolerance,
                              double clamp)
{
    const int n = shapeModel.pointCount(), m = shapeModel.modeCount();
    const double sigma2 = (w * w) / 36.0;
    const int unknowns = rigid ? 6 : 6 + m;
    // The rigid pass works on views of the members, so its results land there.
    cv::Mat increment = paramUpdate.rowRange(0, unknowns);
    cv::Mat rhs = gradient.rowRange(0, unknowns);
    cv::Mat J = jacobian.colRange(0, unknowns);
    cv::Mat system = hessian(cv::Rect(0, 0, unknowns, unknowns));
    const int centre = (w - 1) / 2;

    for (int t = 0; t < iterations; ++t) {
        // The rigid pass leaves the local parameters as they are (it adds
        // +0.0 to them, which can only turn -0.0 into +0.0, a difference no
        // sum from 0.0 sees): the 3D shape of its first iteration serves all.
        if (rigid && t >= 1)
            shapeModel.computeShape2DOfLastShape(globalParams, currentShape);
        else
            shapeModel.computeShape2D(localParams, globalParams, currentShape);
        if (t >= 1 && cv::norm(currentShape, previousShape, cv::NORM_L2) < tolerance)
            break;
        currentShape.copyTo(previousShape);
        // At the parameters the shape was just computed from.
        if (rigid)
            shapeModel.rigidJacobianOfLastShape(globalParams, J);
        else
            shapeModel.fullJacobianOfLastShape(globalParams, J);

        // Each active landmark is pulled towards the kernel-weighted centre
        // of mass of its response map; an inactive one takes no part.
        const double* current = currentShape.ptr<double>();
        const double* sampled = sampledShape.ptr<double>();
        double* shift = meanShift.ptr<double>();
        MeanShiftOffsets offsets(w, sigma2, shift, n);
        for (int i = 0; i < n; ++i) {
            if (!isActive(view, i)) {
                std::fill_n(J.ptr<double>(i), unknowns, 0.0);
                std::fill_n(J.ptr<double>(n + i), unknowns, 0.0);
                shift[i] = shift[n + i] = 0.0;
                continue;
            }
            const double dx = current[i] - sampled[i] + centre;
            const double dy = current[n + i] - sampled[n + i] + centre;
            offsets.add(i, responseMaps[static_cast<size_t>(i)], dx, dy);
        }
        offsets.finish();

        normalEquations(J, meanShift, system, rhs);
        if (!rigid) {
            for (int j = 0; j < m; ++j) {
                const double rho = 0.5 * sigma2 / shapeModel.eigenvalues.at<double>(j);
                system.at<double>(6 + j, 6 + j) += rho;
                rhs.at<double>(6 + j) -= rho * localParams.at<double>(j);
            }
        }

        paramUpdate.setTo(0.0);
        // A system that is not positive definite (no active landmark, a
        // collapsed shape) or a non-finite solution moves nothing.
        const bool solved = unknowns <= kMaxCholeskyUnknowns
                                ? solveCholeskyInPlace(system, rhs, increment)
                                : cv::solve(system, rhs, increment, cv::DECOMP_CHOLESKY);
        if (!solved || !cv::checkRange(increment))
            paramUpdate.setTo(0.0);
        shapeModel.updateParameters(paramUpdate, localParams, globalParams);
        if (!rigid)
            shapeModel.clampLocalParameters(localParams, clamp);
    }
}
