/*
 * Learns a deformable 3D landmark model from 2D annotations. buildShapeModel gets a first rigid
 * mean by factorisation, puts it into a standard frame, then repeats rounds: fit a pose to each
 * shape, lift the annotation to 3D with the model's depth, average, and take the principal modes
 * of what rigid motion cannot explain. A round fits with the mean and modes left by the one before
 * it. At the end the model is turned, rescaled and measured against the annotations. 3D shapes are
 * 3n x 1 doubles holding all x, then all y, then all z.
 */
#include "model/ShapeModelBuilder.h"

#include "FaceData.h"
#include "Parallel.h"
#include "model/Rotations.h"
#include "SectionReadBack.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <stdexcept>

namespace {

// n x 3 matrix (one landmark per row) of a 3n x 1 shape, as a copy.
cv::Mat pointsOf(const cv::Mat& shape3D)
{
    // Changing the row count with reshape needs continuous storage, so a column of a wider matrix
    // must be cloned before it comes here.
    return shape3D.reshape(1, 3).t();
}

cv::Mat shapeOf(const cv::Mat& points)
{
    cv::Mat t = points.t();
    return t.reshape(1, points.rows * 3).clone();
}

// Moves the centroid to the origin in place: rowRange is a view, so the subtraction writes into
// the caller's matrix.
void centre3D(cv::Mat& shape3D)
{
    const int n = shape3D.rows / 3;
    for (int k = 0; k < 3; ++k) {
        cv::Mat part = shape3D.rowRange(k * n, (k + 1) * n);
        part -= cv::mean(part)[0];
    }
}

// X -> -X with the landmark permutation: the shape of the mirrored face.
cv::Mat mirror3D(const cv::Mat& shape3D)
{
    const int n = shape3D.rows / 3;
    cv::Mat out(shape3D.size(), CV_64F);
    const std::vector<int>& flip = mirrorPermutation68();
    for (int i = 0; i < n; ++i) {
        // Negating x turns a left landmark into a right one, so point i takes the coordinates of
        // its partner. Other markups have no partner table here, and their points keep their own
        // index.
        const int j = (n == 68) ? flip[i] : i;
        out.at<double>(i) = -shape3D.at<double>(j);
        out.at<double>(n + i) = shape3D.at<double>(n + j);
        out.at<double>(2 * n + i) = shape3D.at<double>(2 * n + j);
    }
    return out;
}

double meanPointDistance3D(const cv::Mat& a, const cv::Mat& b)
{
    const int n = a.rows / 3;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double dx = a.at<double>(i) - b.at<double>(i);
        const double dy = a.at<double>(n + i) - b.at<double>(n + i);
        const double dz = a.at<double>(2 * n + i) - b.at<double>(2 * n + i);
        sum += std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    return sum / n;
}

// Points are rows, so the rotation is applied transposed from the right. The result is copied into
// the existing matrix.
void rotate3D(cv::Mat& shape3D, const cv::Mat& rotation)
{
    cv::Mat p = pointsOf(shape3D);
    cv::Mat r = p * rotation.t();
    shapeOf(r).copyTo(shape3D);
}

// Rotation by `fraction` of the angle of rotation q, about the same axis.
cv::Mat partialRotation(const cv::Mat& q, double fraction)
{
    // A rotation's trace is 1 + 2 cos(angle). Rounding can push the value slightly outside [-1,
    // 1], where acos would return NaN, hence the clamp.
    const double cosine = std::max(-1.0, std::min(1.0, 0.5 * (cv::trace(q)[0] - 1.0)));
    const double angle = std::acos(cosine);
    cv::Mat axis = (cv::Mat_<double>(3, 1) << q.at<double>(2, 1) - q.at<double>(1, 2),
                    q.at<double>(0, 2) - q.at<double>(2, 0), q.at<double>(1, 0) - q.at<double>(0, 1));
    const double length = cv::norm(axis);
    // The antisymmetric part has length 2 sin(angle), so it gives no axis at 0 or at 180 degrees;
    // both cases return the identity.
    if (length < 1e-12)
        return cv::Mat::eye(3, 3, CV_64F);
    axis /= length;
    const double t = angle * fraction;
    const double x = axis.at<double>(0), y = axis.at<double>(1), z = axis.at<double>(2);
    cv::Mat k = (cv::Mat_<double>(3, 3) << 0, -z, y, z, 0, -x, -y, x, 0);
    // Rodrigues' formula with k as the cross-product matrix of the unit axis. A negative fraction
    // turns the other way: 20 degrees with -0.5 gives -10.
    return cv::Mat::eye(3, 3, CV_64F) + std::sin(t) * k + (1.0 - std::cos(t)) * (k * k);
}

// Rotation of the mean that makes it bilaterally symmetric about X = 0: the
// mirror image is a rotation of the shape (two reflections), and half of that
// rotation turns the symmetry plane onto X = 0.
cv::Mat symmetryRotation(const cv::Mat& mean)
{
    cv::Mat p = pointsOf(mean);
    cv::Mat q = pointsOf(mirror3D(mean));
    // Least-squares rotation from the mean onto its mirror image (Kabsch). It assumes centred
    // points, which normaliseFrame provides before the call.
    cv::Mat cov = q.t() * p;
    cv::SVD svd(cov);
    cv::Mat d = cv::Mat::eye(3, 3, CV_64F);
    // Without this sign the product could be a reflection; flipping the direction of the smallest
    // singular value costs the least fit.
    d.at<double>(2, 2) = cv::determinant(svd.u * svd.vt) < 0 ? -1.0 : 1.0;
    cv::Mat full = svd.u * d * svd.vt;
    cv::Mat best = cv::Mat::eye(3, 3, CV_64F);
    double bestError = meanPointDistance3D(mean, mirror3D(mean));
    // A mean tilted by 5 degrees about Z has a mirror image tilted by -5, so the full rotation is
    // -10 and its half brings the face upright. Both directions are judged by the remaining
    // asymmetry, and the identity stays if neither improves it.
    for (double sign : {0.5, -0.5}) {
        const cv::Mat half = partialRotation(full, sign);
        cv::Mat candidate = mean.clone();
        rotate3D(candidate, half);
        const double error = meanPointDistance3D(candidate, mirror3D(candidate));
        if (error < bestError) {
            bestError = error;
            best = half;
        }
    }
    return best;
}

// Coefficients of the symmetric 3 x 3 matrix L in u L v^T.
void quadricRow(const double* u, const double* v, double* row)
{
    // The unknowns are ordered L00, L01, L02, L11, L12, L22. Off-diagonal entries occur twice in
    // the product, hence two terms. factoriseMean rebuilds L in the same order.
    row[0] = u[0] * v[0];
    row[1] = u[0] * v[1] + u[1] * v[0];
    row[2] = u[0] * v[2] + u[2] * v[0];
    row[3] = u[1] * v[1];
    row[4] = u[1] * v[2] + u[2] * v[1];
    row[5] = u[2] * v[2];
}

// Rigid factorisation of centred, size-normalised 2D shapes under a scaled
// orthographic camera: rank-3 SVD, then the metric upgrade that makes every
// camera's two rows orthogonal and of equal length.
cv::Mat factoriseMean(const std::vector<cv::Mat>& shapes)
{
    const int n = shapes[0].rows / 2;
    const int f = static_cast<int>(shapes.size());
    cv::Mat w(2 * f, n, CV_64F);
    for (int k = 0; k < f; ++k) {
        cv::Mat s = shapes[k].reshape(1, 2).clone(); // 2 x n
        for (int r = 0; r < 2; ++r)
            s.row(r) -= cv::mean(s.row(r))[0];
        // Unit norm gives each shape the same weight whatever its size in the image; the small
        // term avoids division by zero when all points coincide.
        s /= cv::norm(s) + 1e-12;
        s.copyTo(w.rowRange(2 * k, 2 * k + 2));
    }
    cv::SVD svd(w, cv::SVD::MODIFY_A);
    cv::Mat root = cv::Mat::zeros(3, 3, CV_64F);
    for (int k = 0; k < 3; ++k)
        root.at<double>(k, k) = std::sqrt(svd.w.at<double>(k));
    // Splitting the singular values evenly gives cameras * structure as the best rank-3 fit of w.
    // It is unique only up to an invertible 3 x 3 matrix Q between the factors, which the steps
    // below determine through L = Q Q^T.
    cv::Mat cameras = svd.u.colRange(0, 3) * root; // 2f x 3
    cv::Mat structure = root * svd.vt.rowRange(0, 3); // 3 x n

    cv::Mat a(2 * f, 6, CV_64F);
    for (int k = 0; k < f; ++k) {
        const double* r0 = cameras.ptr<double>(2 * k);
        const double* r1 = cameras.ptr<double>(2 * k + 1);
        double g00[6], g11[6];
        quadricRow(r0, r0, g00);
        quadricRow(r1, r1, g11);
        // Two equations per camera: r0 L r0^T - r1 L r1^T = 0 for equal row length and r0 L r1^T =
        // 0 for orthogonality.
        double* row = a.ptr<double>(2 * k);
        for (int j = 0; j < 6; ++j)
            row[j] = g00[j] - g11[j];
        quadricRow(r0, r1, a.ptr<double>(2 * k + 1));
    }
    cv::Mat l;
    // The system is homogeneous, so solveZ returns the unit vector with the smallest residual. Its
    // sign is arbitrary, but L must be positive, so a negative trace flips it. The lost scale is
    // set later by the eye distance.
    cv::SVD::solveZ(a, l);
    const double* v = l.ptr<double>();
    cv::Mat lm = (cv::Mat_<double>(3, 3) << v[0], v[1], v[2], v[1], v[3], v[4], v[2], v[4], v[5]);
    if (cv::trace(lm)[0] < 0)
        lm = -lm;
    cv::Mat evals, evecs;
    cv::eigen(lm, evals, evecs);
    const double top = evals.at<double>(0);
    cv::Mat q = cv::Mat::zeros(3, 3, CV_64F);
    for (int k = 0; k < 3; ++k) {
        // Noise can make an eigenvalue zero or negative. The floor keeps the square root real and
        // q invertible. cv::eigen sorts in descending order and stores eigenvectors as rows.
        const double e = std::max(evals.at<double>(k), 1e-6 * top);
        cv::Mat col = evecs.row(k).t() * std::sqrt(e);
        col.copyTo(q.col(k));
    }
    cv::Mat points = (q.inv() * structure).t(); // n x 3
    cv::Mat mean = shapeOf(points);
    centre3D(mean);
    return mean;
}

// Pose under which a model point X lands at s * R(a, b, c) * X + (tx, ty) in the image; the
// lifting in buildShapeModel inverts this relation.
struct Pose {
    double s = 1, a = 0, b = 0, c = 0, tx = 0, ty = 0;
};

// Average rotation of the shapes' poses with respect to `mean`, as a rotation.
cv::Mat averageRotation(const std::vector<cv::Mat>& shapes, const cv::Mat& mean, int threads)
{
    std::vector<cv::Mat> rotations(shapes.size());
    // Each task writes only its own slot, so no lock is needed.
    parallelFor(static_cast<int>(shapes.size()), threads, [&](int k, int) {
        Pose p;
        alignShape3DTo2D(shapes[k], mean, p.s, p.a, p.b, p.c, p.tx, p.ty);
        eulerToRotation(p.a, p.b, p.c, rotations[k]);
    });
    cv::Mat sum = cv::Mat::zeros(3, 3, CV_64F);
    // Non-finite rotations are left out, as one of them would spoil the whole sum. The sum is not
    // divided by the count because orthonormalising removes the scale.
    for (const cv::Mat& r : rotations)
        if (cv::checkRange(r))
            sum += r;
    orthonormalizeRotation(sum);
    return sum;
}

// Puts the mean into the frame where the average photo is frontal, the face
// is symmetric about X = 0, the nose points towards the camera (-Z: image x
// right and y down make +Z point into the scene) and the eyes are `eyeDistance` apart.
void normaliseFrame(cv::Mat& mean, const std::vector<cv::Mat>& shapes, double eyeDistance, int threads,
                    cv::Mat& frameRotation)
{
    const int n = mean.rows / 3;
    centre3D(mean);
    frameRotation = cv::Mat::eye(3, 3, CV_64F);
    if (n == 68) {
        // Nose tip (30) against the jaw (0..16): fix the depth direction first.
        double jawZ = 0.0;
        for (int i = 0; i <= 16; ++i)
            jawZ += mean.at<double>(2 * n + i) / 17.0;
        // Orthographic views fit a shape and its depth-mirrored twin equally well, so
        // factorisation may return either. This has to be settled before poses are estimated,
        // since rotations cannot undo a reflection.
        if (mean.at<double>(2 * n + 30) > jawZ) {
            mean.rowRange(2 * n, 3 * n) *= -1.0;
            frameRotation.at<double>(2, 2) = -1.0; // a reflection, applied only to the mean
        }
    }
    cv::Mat average = averageRotation(shapes, mean, threads);
    rotate3D(mean, average);
    // New steps multiply from the left, so the result is sym * average * depth flip, with the flip
    // acting first. Symmetrising and scaling below are not part of it; callers that move other
    // shapes into this frame must rescale them.
    frameRotation = average * frameRotation;
    if (n == 68) {
        cv::Mat sym = symmetryRotation(mean);
        rotate3D(mean, sym);
        frameRotation = sym * frameRotation;
        // Averaging with the mirror image removes the asymmetry that no rotation can. A landmark
        // that is its own partner ends at x = 0.
        mean = 0.5 * (mean + mirror3D(mean));
    }
    centre3D(mean);
    const double eyes = eyeCornerDistance(frontalProjection(mean));
    // The distance is measured in the x-y projection, not in 3D. It is 0 for markups without the
    // eye corners, and the size then stays as it is.
    if (eyes > 0)
        mean *= eyeDistance / eyes;
}

// Orthonormal basis of the rigid motions of the mean: translations, scale, rotations.
cv::Mat rigidBasis(const cv::Mat& mean)
{
    const int n = mean.rows / 3;
    cv::Mat b = cv::Mat::zeros(3 * n, 7, CV_64F);
    for (int i = 0; i < n; ++i) {
        const double x = mean.at<double>(i), y = mean.at<double>(n + i), z = mean.at<double>(2 * n + i);
        b.at<double>(i, 0) = 1.0;
        b.at<double>(n + i, 1) = 1.0;
        b.at<double>(2 * n + i, 2) = 1.0;
        b.at<double>(i, 3) = x;
        b.at<double>(n + i, 3) = y;
        b.at<double>(2 * n + i, 3) = z;
        // Gx p = (0, -z, y), Gy p = (z, 0, -x), Gz p = (-y, x, 0)
        b.at<double>(n + i, 4) = -z;
        b.at<double>(2 * n + i, 4) = y;
        b.at<double>(i, 5) = z;
        b.at<double>(2 * n + i, 5) = -x;
        b.at<double>(i, 6) = -y;
        b.at<double>(n + i, 6) = x;
    }
    // Gram-Schmidt in place, as col is a view into b. The projection in buildShapeModel relies on
    // orthonormal columns. The mean must not be degenerate: with all points on one line, a
    // rotation column would vanish and the division by its norm would fail.
    for (int j = 0; j < b.cols; ++j) {
        cv::Mat col = b.col(j);
        for (int k = 0; k < j; ++k)
            col -= b.col(k) * b.col(k).dot(col);
        col /= cv::norm(col);
    }
    return b;
}

// shape3D may be read only while valid is true: a failed fit returns before writing it, so it can
// be empty or still hold the previous round's points.
struct Lifted {
    cv::Mat shape3D; // 3n x 1 in the model frame
    bool valid = false;
};

} // namespace

// Distance between landmarks 36 and 45, the unit for model size and fit error. Returns 0 when the
// markup has no point 45, which callers take as no scale available.
double eyeCornerDistance(const cv::Mat& shape2D)
{
    const int n = shape2D.rows / 2;
    if (n <= 45)
        return 0.0;
    return std::hypot(shape2D.at<double>(36) - shape2D.at<double>(45),
                      shape2D.at<double>(n + 36) - shape2D.at<double>(n + 45));
}

// Drops z and scales x and y. The clone keeps the scaling away from the input, because rowRange
// shares its data.
cv::Mat frontalProjection(const cv::Mat& shape3D, double scale)
{
    const int n = shape3D.rows / 3;
    cv::Mat out = shape3D.rowRange(0, 2 * n).clone();
    out *= scale;
    return out;
}

ShapeModel makeShapeModel(const cv::Mat& basis, const cv::Mat& eigenvalues, const cv::Mat& mean)
{
    ShapeModel source;
    source.basis = basis;
    source.eigenvalues = eigenvalues;
    source.mean = mean;
    return readBack(source);
}

// Mean landmark distance as a fraction of the shape's own eye distance: 3 pixels off at every
// point with eyes 100 pixels apart gives 0.03. Without eye corners the result stays in the shape's
// units. The fitted parameters are handed back in local and global.
double modelFitError(ShapeModel& model, const cv::Mat& shape2D, cv::Mat& local, cv::Mat& global)
{
    model.estimateParameters(shape2D, local, global);
    cv::Mat fitted;
    model.computeShape2D(local, global, fitted);
    const double eyes = eyeCornerDistance(shape2D);
    const int n = shape2D.rows / 2;
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += std::hypot(fitted.at<double>(i) - shape2D.at<double>(i),
                          fitted.at<double>(n + i) - shape2D.at<double>(n + i));
    return eyes > 0 ? sum / n / eyes : sum / n;
}

// All shapes must be 2n x 1 CV_64F with the same n, taken from the first one. Their order matters
// when meanShapes is set, since the leading ones define the mean.
BuiltShapeModel buildShapeModel(const std::vector<cv::Mat>& shapes, const ShapeModelOptions& options,
                                std::ostream& progress)
{
    if (shapes.size() < 4)
        throw std::runtime_error("the shape model needs at least 4 annotated shapes");
    const int n = shapes[0].rows / 2;
    const int count = static_cast<int>(shapes.size());
    const int workers = workerCount(options.threads);

    // With 500 shapes, meanShapes = 200 uses the first 200, while 800 or 0 uses all 500. The
    // remaining shapes influence the modes but not the mean or the frame.
    const int defining = options.meanShapes > 0 ? std::min(options.meanShapes, count) : count;
    const std::vector<cv::Mat> meanSet(shapes.begin(), shapes.begin() + defining);
    BuiltShapeModel result;
    cv::Mat frame;
    result.mean = factoriseMean(meanSet);
    normaliseFrame(result.mean, meanSet, options.eyeDistance, options.threads, frame);
    progress << "  shape model: factorisation of " << count << " shapes done" << std::endl;

    std::vector<Lifted> lifted(count);
    for (int iteration = 0; iteration < options.iterations; ++iteration) {
        // False in the first round, and again after a round that kept no modes; poses are then
        // fitted to the rigid mean alone.
        const bool withModes = !result.basis.empty();
        std::vector<ShapeModel> models;
        // One model per worker, so that threads do not share the object they fit with. The worker
        // index selects it, so workerCount and parallelFor must get the same thread setting.
        if (withModes)
            for (int w = 0; w < workers; ++w)
                models.push_back(makeShapeModel(result.basis, result.eigenvalues, result.mean));

        parallelFor(count, options.threads, [&](int k, int worker) {
            const cv::Mat& shape = shapes[k];
            Pose p;
            cv::Mat s3;
            if (withModes) {
                cv::Mat local, global;
                models[worker].estimateParameters(shape, local, global);
                models[worker].computeShape3D(local, s3);
                p.s = global.at<double>(0);
                p.a = global.at<double>(1);
                p.b = global.at<double>(2);
                p.c = global.at<double>(3);
                p.tx = global.at<double>(4);
                p.ty = global.at<double>(5);
            } else {
                s3 = result.mean.clone();
                alignShape3DTo2D(shape, s3, p.s, p.a, p.b, p.c, p.tx, p.ty);
            }
            Lifted& out = lifted[k];
            // The lifting divides by the scale, so zero, negative or non-finite values exclude the
            // shape from this round. It is tried again in the next one.
            out.valid = std::isfinite(p.s) && p.s > 0 && std::isfinite(p.a) && std::isfinite(p.b) &&
                        std::isfinite(p.c);
            if (!out.valid)
                return;
            cv::Mat r;
            eulerToRotation(p.a, p.b, p.c, r);
            out.shape3D.create(3 * n, 1, CV_64F);
            for (int i = 0; i < n; ++i) {
                const double px = s3.at<double>(i), py = s3.at<double>(n + i), pz = s3.at<double>(2 * n + i);
                // The annotation has no depth, so z comes from the posed model while x and y stay
                // as observed. Applying R^T and dividing by the scale leads back to the model
                // frame. With R the identity, scale 2 and tx = 10, an observed x of 30 gives (30 -
                // 10) / 2 = 10.
                const double z = p.s * (r.at<double>(2, 0) * px + r.at<double>(2, 1) * py + r.at<double>(2, 2) * pz);
                const double v[3] = {shape.at<double>(i) - p.tx, shape.at<double>(n + i) - p.ty, z};
                for (int d = 0; d < 3; ++d)
                    out.shape3D.at<double>(d * n + i) =
                        (r.at<double>(0, d) * v[0] + r.at<double>(1, d) * v[1] + r.at<double>(2, d) * v[2]) / p.s;
            }
            // Remove translation and scale against the current mean.
            centre3D(out.shape3D);
            const double ll = out.shape3D.dot(out.shape3D);
            // Least-squares factor that brings the shape closest to the mean. It holds only for
            // centred shapes, so centring comes first.
            if (ll > 0)
                out.shape3D *= out.shape3D.dot(result.mean) / ll;
        });

        cv::Mat sum = cv::Mat::zeros(3 * n, 1, CV_64F);
        int valid = 0, meanValid = 0;
        for (int k = 0; k < count; ++k)
            if (lifted[k].valid) {
                ++valid;
                if (k < defining) {
                    sum += lifted[k].shape3D;
                    ++meanValid;
                }
            }
        if (meanValid < 4)
            throw std::runtime_error("shape model: pose estimation failed for almost every shape");
        cv::Mat mean = sum / meanValid;
        const cv::Mat oldMean = result.mean.clone();
        // Updates frame to the turn from the frame the shapes were lifted in to that of the new
        // mean. The lifted shapes still lie in the old one and must follow before they are
        // compared.
        normaliseFrame(mean, meanSet, options.eyeDistance, options.threads, frame);

        // Bring the lifted shapes into the new frame and size, then take
        // the deviations orthogonal to rigid motion.
        const cv::Mat rigid = rigidBasis(mean);
        cv::Mat deviations(valid, 3 * n, CV_64F);
        double total = 0.0, nonRigid = 0.0;
        int row = 0;
        double weightSum = 0.0;
        for (int k = 0; k < count; ++k) {
            Lifted& l = lifted[static_cast<size_t>(k)];
            if (!l.valid)
                continue;
            cv::Mat s = l.shape3D.clone();
            rotate3D(s, frame);
            centre3D(s);
            const double ss = s.dot(s);
            // The new mean was rescaled and frame carries no scale, so the size is fitted anew.
            if (ss > 0)
                s *= s.dot(mean) / ss;
            cv::Mat d = s - mean;
            total += d.dot(d);
            // Removes the part that a small shift, scaling or rotation of the mean could produce,
            // so the modes do not compete with the pose parameters.
            d -= rigid * (rigid.t() * d);
            nonRigid += d.dot(d);
            // The shapes beyond the mean's own weigh extraWeight in the modes.
            const double w = k < defining ? 1.0 : options.extraWeight;
            weightSum += w;
            // The square root is used because the covariance multiplies each row by itself: a
            // weight of 0.25 halves the row and contributes 0.25 of its square, matching what
            // weightSum counts.
            cv::Mat(d.t() * std::sqrt(w)).copyTo(deviations.row(row++));
        }
        // Deviations are taken from the symmetrised model mean and are not centred again, so a
        // common offset of the samples counts as variance.
        cv::Mat covariance = deviations.t() * deviations / weightSum;
        cv::Mat evals, evecs;
        cv::eigen(covariance, evals, evecs);
        double all = 0.0;
        for (int k = 0; k < evals.rows; ++k)
            all += std::max(evals.at<double>(k), 0.0);
        int modes = 0;
        double kept = 0.0;
        // Takes modes from the largest down. Eigenvalues 6, 3, 1 with varianceKept 0.85 need more
        // than one mode (6 < 8.5) and stop at two (9), giving explained = 0.9. The last condition
        // refuses directions with practically no variance, such as the rigid ones projected out
        // above.
        while (modes < std::min(options.maxModes, evals.rows) && kept < options.varianceKept * all &&
               evals.at<double>(modes) > 1e-12 * all) {
            kept += evals.at<double>(modes);
            ++modes;
        }
        result.mean = mean;
        // Eigenvectors come as rows; the basis holds them as columns, 3n x modes.
        result.basis = evecs.rowRange(0, modes).t();
        result.basis = result.basis.clone();
        result.eigenvalues = evals.rowRange(0, modes).clone();
        result.summary.modes = modes;
        result.summary.explained = all > 0 ? kept / all : 0.0;
        result.summary.rigidShare = total > 0 ? 1.0 - nonRigid / total : 0.0;
        progress << "  shape model round " << iteration + 1 << "/" << options.iterations << ": " << modes
                 << " modes explain " << cv::format("%.1f", 100.0 * result.summary.explained)
                 << "% of the non-rigid variance; mean moved by "
                 << cv::format("%.3f", meanPointDistance3D(oldMean, mean)) << std::endl;
    }

    // Reached with no iterations or when no mode was kept. The empty matrices still carry the
    // right row and column counts.
    if (result.basis.empty()) {
        result.basis = cv::Mat::zeros(3 * n, 0, CV_64F);
        result.eigenvalues = cv::Mat::zeros(0, 1, CV_64F);
    }
    if (result.basis.cols > 0) {
        // The poses that estimateParameters finds (with the modes) average to
        // the identity only up to a small pitch: turn the model by that average
        // so that the mean's frontal projection is the typical photo's view.
        std::vector<ShapeModel> models;
        for (int w = 0; w < workers; ++w)
            models.push_back(makeShapeModel(result.basis, result.eigenvalues, result.mean));
        std::vector<cv::Mat> rotations(defining);
        parallelFor(defining, options.threads, [&](int k, int worker) {
            cv::Mat local, global;
            models[worker].estimateParameters(shapes[k], local, global);
            eulerToRotation(global.at<double>(1), global.at<double>(2), global.at<double>(3), rotations[k]);
        });
        cv::Mat average = cv::Mat::zeros(3, 3, CV_64F);
        for (const cv::Mat& r : rotations)
            if (cv::checkRange(r))
                average += r;
        orthonormalizeRotation(average);
        rotate3D(result.mean, average);
        for (int j = 0; j < result.basis.cols; ++j) {
            // Rotating the mean and every mode alike keeps the columns orthonormal and the
            // eigenvalues valid. The clone provides the continuous storage that rotate3D needs.
            cv::Mat col = result.basis.col(j).clone();
            rotate3D(col, average);
            col.copyTo(result.basis.col(j));
        }
        const double eyes = eyeCornerDistance(frontalProjection(result.mean));
        if (eyes > 0) {
            // The turn changes the projected eye distance, so the size is set again. Eigenvalues
            // are variances and grow with the square: k = 1.1 multiplies them by 1.21, while the
            // unit-length modes stay as they are.
            const double k = options.eyeDistance / eyes;
            result.mean *= k;
            result.eigenvalues *= k * k;
        }
    }
    // The final turn can undo part of the symmetry: pitch about X preserves it, turns about Y or Z
    // do not. A perfectly symmetric mean gives 0.
    result.summary.asymmetry = meanPointDistance3D(result.mean, mirror3D(result.mean));
    if (result.basis.cols > 0) {
        std::vector<ShapeModel> models;
        // The models are built again because the earlier ones hold the mean and eigenvalues from
        // before the turn and rescaling.
        for (int w = 0; w < workers; ++w)
            models.push_back(makeShapeModel(result.basis, result.eigenvalues, result.mean));
        std::vector<double> errors(count, 0.0);
        parallelFor(count, options.threads, [&](int k, int worker) {
            cv::Mat local, global;
            errors[k] = modelFitError(models[worker], shapes[k], local, global);
        });
        double sum = 0.0;
        for (double e : errors)
            sum += e;
        // Averages over all shapes, including those beyond the mean's own and those whose pose
        // failed in a round.
        result.summary.meanResidual = sum / count;
    }
    return result;
}
