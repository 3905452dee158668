/*
 * Evaluates a mean-plus-modes 3D shape, projects it with a scaled orthographic camera, fits it to
 * 2D shapes, and supplies the derivatives and parameter updates for iterative fitting. Reading a
 * section must come first, since it sets the three model matrices and sizes the scratch that the
 * other operations work in. Most calls go through the shared shape3D_, so one object must not be
 * used by two threads at once. A flag records whether that shape still belongs to the last 2D
 * projection, and the "last shape" calls insist on it.
 */
#include "model/ShapeModel.h"

#include "IO.h"
#include "ModelError.h"
#include "model/Rotations.h"
#include "model/ShapeModelKernels.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <ostream>

namespace {

// Tag written in front of a shape model section; readers ignore it.
const int kSectionTag = 4;

// Rotation generators about the model's x, y and z axes.
const double kGenerators[3][3][3] = {
    {{0, 0, 0}, {0, 0, -1}, {0, 1, 0}},
    {{0, 0, 1}, {0, 0, 0}, {-1, 0, 0}},
    {{0, -1, 0}, {1, 0, 0}, {0, 0, 0}},
};

// Strided view of the elements of a CV_64F vector (one row, one column, or a
// continuous matrix walked in storage order). Makes no copy.
struct Elements {
    double* data;
    // Counted in doubles, not bytes. A single column cut from a matrix 10 doubles wide has stride
    // 10.
    size_t stride;
    int size;
    // Returns a writable reference even from a const view, so outputs can be filled through a
    // const Elements.
    double& operator[](int i) const { return data[static_cast<size_t>(i) * stride]; }
};

// The view holds a bare pointer, so it is valid only while the matrix keeps its storage. Constness
// is cast away so that one type serves inputs and outputs; callers must write only through views
// of matrices they may change.
Elements elements(const cv::Mat& m)
{
    CV_Assert(m.type() == CV_64F);
    if (m.empty())
        return {nullptr, 1, 0};
    // Columns are handled before the continuity check because a column of a wider matrix is not
    // continuous, yet the stride walks it correctly.
    if (m.cols == 1)
        return {const_cast<double*>(m.ptr<double>(0)), m.step1(0), m.rows};
    CV_Assert(m.rows == 1 || m.isContinuous());
    return {const_cast<double*>(m.ptr<double>(0)), 1, static_cast<int>(m.total())};
}

bool hasSize(const cv::Mat& m, int rows, int cols)
{
    return m.rows == rows && m.cols == cols && m.type() == CV_64F;
}

// A matrix that already fits keeps its storage and contents, which is what makes repeated calls
// free of allocation. Newly created storage is uninitialised, so callers must fill it.
void ensure(cv::Mat& m, int rows, int cols)
{
    if (!hasSize(m, rows, cols))
        m.create(rows, cols, CV_64F);
}

// c = a * b for 3 x 3 CV_64F matrices; c must be distinct from a and b.
void multiply3x3(const cv::Mat& a, const cv::Mat& b, cv::Mat& c)
{
    for (int i = 0; i < 3; ++i) {
        const double* ai = a.ptr<double>(i);
        // Each row of c is stored while later rows still have to read all of b, so sharing storage
        // would corrupt the product.
        double* ci = c.ptr<double>(i);
        for (int j = 0; j < 3; ++j)
            ci[j] = ai[0] * b.at<double>(0, j) + ai[1] * b.at<double>(1, j) +
                    ai[2] * b.at<double>(2, j);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// ShapeModel

void ShapeModel::readSection(std::istream& stream)
{
    IO::readInt(stream); // section tag, not checked
    // Reading into locals means that an exception on the way leaves the current model unchanged.
    cv::Mat newBasis, newEigenvalues, newMean;
    IO::readMatrix(stream, newBasis);
    IO::readMatrix(stream, newEigenvalues);
    IO::readMatrix(stream, newMean);
    // Sizes the operations rely on; anything else would fail later, mid-frame.
    if (newBasis.type() != CV_64F || newEigenvalues.type() != CV_64F || newMean.type() != CV_64F)
        IO::reportMalformed(LQ_HERE);
    // Zero needs its own test because 0 % 3 is 0. A mean of 204 rows gives 68 points; one of 200
    // rows is refused.
    if (newMean.rows == 0 || newMean.rows % 3 != 0 || newMean.cols != 1)
        IO::reportMalformed(LQ_HERE);
    if (newBasis.rows != newMean.rows)
        IO::reportMalformed(LQ_HERE);
    // clampLocalParameters looks up one eigenvalue per mode. Surplus eigenvalues are accepted and
    // simply not used there.
    if (newEigenvalues.total() < static_cast<size_t>(newBasis.cols))
        IO::reportMalformed(LQ_HERE);
    basis = newBasis;
    eigenvalues = newEigenvalues;
    mean = newMean;
    // Must follow the assignments above, because the scratch sizes come from the new mean and
    // basis.
    allocateScratch();
    // Any shape held in the scratch was computed from the previous model.
    shape3DOfLastShape2D_ = false;
}

// The order tag, basis, eigenvalues, mean has to stay in step with readSection, which identifies
// the matrices by position alone.
void ShapeModel::writeSection(std::ostream& stream) const
{
    stream << kSectionTag << '\n';
    IO::writeMatrix(stream, basis);
    IO::writeMatrix(stream, eigenvalues);
    IO::writeMatrix(stream, mean);
}

void ShapeModel::allocateScratch()
{
    ensure(shape3D_, 3 * pointCount(), 1);
    ensure(rotation_, 3, 3);
    ensure(projection_, 2, 3);
    ensure(projectionX_, 2, 3);
    ensure(projectionY_, 2, 3);
    ensure(projectionZ_, 2, 3);
    ensure(rotationA_, 3, 3);
    ensure(rotationB_, 3, 3);
    ensure(rotationC_, 3, 3);
    ensure(previousLocal_, modeCount(), 1);
    alignment_.reserve(pointCount());
}

// Zero local parameters give the mean shape. The scale starts at 1 because a scale of 0 would
// collapse every point onto the translation.
void ShapeModel::identityParameters(cv::Mat& local, cv::Mat& global) const
{
    local = cv::Mat::zeros(modeCount(), 1, CV_64F);
    global = (cv::Mat_<double>(6, 1) << 1, 0, 0, 0, 0, 0);
}

namespace {

// out[r] = mu[r] + (0.0 + basis[r][0] p[0] + basis[r][1] p[1] + ...), the
// sum in that order. Eight rows at a time: eight independent chains of
// additions instead of one whose latency every term waits for.
void meanPlusBasisTimes(const cv::Mat& basis, const Elements& mu, const Elements& p,
                        const Elements& out)
{
    const int rows = basis.rows, m = basis.cols;
    const int block = 8;
    int r = 0;
    // With 204 rows, 25 blocks cover rows 0 to 199 and the loop after this one handles the last
    // four.
    for (; r + block <= rows; r += block) {
        const double* b[block];
        for (int k = 0; k < block; ++k)
            b[k] = basis.ptr<double>(r + k);
        double sum[block] = {};
        for (int j = 0; j < m; ++j) {
            const double pj = p[j];
            for (int k = 0; k < block; ++k)
                sum[k] += b[k][j] * pj;
        }
        // The mean is added after the whole sum, as in the single-row loop, so both loops follow
        // the same order of additions.
        for (int k = 0; k < block; ++k)
            out[r + k] = mu[r + k] + sum[k];
    }
    for (; r < rows; ++r) {
        const double* row = basis.ptr<double>(r);
        double sum = 0.0;
        for (int j = 0; j < m; ++j)
            sum += row[j] * p[j];
        out[r] = mu[r] + sum;
    }
}

} // namespace

void ShapeModel::computeShape3D(const cv::Mat& local, cv::Mat& shape3D) const
{
    const int rows = mean.rows, m = modeCount();
    const Elements p = elements(local);
    CV_Assert(p.size == m);
    ensure(shape3D, rows, 1);
    meanPlusBasisTimes(basis, elements(mean), p, elements(shape3D));
}

namespace {

// Takes the six values whether the pose is a row or a column; the caller must supply at least six.
void copyPose(const cv::Mat& global, double (&pose)[6])
{
    const Elements g = elements(global);
    for (int k = 0; k < 6; ++k)
        pose[k] = g[k];
}

} // namespace

void ShapeModel::computeShape2D(const cv::Mat& local, const cv::Mat& global, cv::Mat& shape2D)
{
    double pose[6];
    copyPose(global, pose);
    // Cleared before the shape is overwritten and set again only once it is complete, so an
    // exception in between cannot leave a half-written shape marked as reusable.
    shape3DOfLastShape2D_ = false;
    computeShape3D(local, shape3D_);
    shape3DOfLastShape2D_ = true;
    projectShape3D(pose, shape2D);
}

// Skips the product with the basis, so a new pose costs only a rotation and a projection. The flag
// stays set, and the call can be repeated with other poses.
void ShapeModel::computeShape2DOfLastShape(const cv::Mat& global, cv::Mat& shape2D)
{
    CV_Assert(shape3DOfLastShape2D_);
    double pose[6];
    copyPose(global, pose);
    projectShape3D(pose, shape2D);
}

// Only two rotation rows are used, since an orthographic camera ignores depth. With scale 2, no
// rotation and translation (10, 5), the point (3, 4, 7) lands at (16, 13).
void ShapeModel::projectShape3D(const double (&g)[6], cv::Mat& shape2D)
{
    const int n = pointCount();
    const double s = g[0], tx = g[4], ty = g[5];
    eulerToRotation(g[1], g[2], g[3], rotation_);
    ensure(shape2D, 2 * n, 1);
    const Elements out = elements(shape2D);
    const double* S = shape3D_.ptr<double>(0);
    // Copies: the output could alias the rotation's storage as far as the
    // compiler knows, which would reload them for every point.
    const double* r0 = rotation_.ptr<double>(0);
    const double* r1 = rotation_.ptr<double>(1);
    const double r00 = r0[0], r01 = r0[1], r02 = r0[2], r10 = r1[0], r11 = r1[1], r12 = r1[2];
    for (int i = 0; i < n; ++i) {
        const double X = S[i], Y = S[n + i], Z = S[2 * n + i];
        out[i] = tx + s * (r00 * X + r01 * Y + r02 * Z);
        out[n + i] = ty + s * (r10 * X + r11 * Y + r12 * Z);
    }
}

void ShapeModel::estimateParameters(const cv::Mat& shape2D, cv::Mat& local, cv::Mat& global)
{
    ensure(local, modeCount(), 1);
    local.setTo(0.0);
    estimateParametersFrom(shape2D, local, global, 100);
}

// Each round aligns the current 3D shape to the image points, lifts those points back into the
// model frame using the model's own depths, and projects the result onto the modes to get new
// local parameters. The depths improve as the shape does, which is why the steps alternate.
void ShapeModel::estimateParametersFrom(const cv::Mat& shape2D, cv::Mat& local, cv::Mat& global, int maxRounds)
{
    const int n = pointCount(), m = modeCount();
    CV_Assert(shape2D.type() == CV_64F && static_cast<int>(shape2D.total()) == 2 * n);
    CV_Assert(local.type() == CV_64F && static_cast<int>(local.total()) == m && maxRounds >= 1);
    shape3DOfLastShape2D_ = false; // shape3D_ serves as scratch here
    ensure(global, 6, 1);
    ensure(previousLocal_, local.rows, local.cols);
    local.copyTo(previousLocal_);
    cv::Mat& previous = previousLocal_;
    cv::Mat& R = rotationA_;
    const Elements points = elements(shape2D);
    double pose[6] = {1, 0, 0, 0, 0, 0};
    for (int k = 0;;) {
        computeShape3D(local, shape3D_);
        alignment_.align(shape2D, shape3D_, pose[0], pose[1], pose[2], pose[3], pose[4], pose[5]);
        const double s = pose[0], tx = pose[4], ty = pose[5];
        eulerToRotation(pose[1], pose[2], pose[3], R);
        const double* r0 = R.ptr<double>(0);
        const double* r1 = R.ptr<double>(1);
        const double* r2 = R.ptr<double>(2);
        double* S = shape3D_.ptr<double>(0);
        double offset[3];
        // Inverts the translation: from image = s * R * X + t follows X = R^T * (image - t) / s.
        // The third row is absent because t has no depth component.
        for (int j = 0; j < 3; ++j)
            offset[j] = -(1.0 / s) * (r0[j] * tx + r1[j] * ty);
        for (int i = 0; i < n; ++i) {
            // Depth of the current model point in the aligned pose, then the
            // observed image point at that depth, back in the model frame.
            const double z = s * (S[i] * r2[0] + S[n + i] * r2[1] + S[2 * n + i] * r2[2]);
            // The depth above was taken from all three old coordinates, so the point can now be
            // overwritten in place.
            const double x = points[i], y = points[n + i];
            S[i] = (r0[0] * x + r1[0] * y + r2[0] * z) / s + offset[0];
            S[n + i] = (r0[1] * x + r1[1] * y + r2[1] * z) / s + offset[1];
            S[2 * n + i] = (r0[2] * x + r1[2] * y + r2[2] * z) / s + offset[2];
        }
        double* p = local.ptr<double>(0);
        const double* mu = mean.ptr<double>(0);
        for (int j = 0; j < m; ++j)
            p[j] = 0.0;
        // Computes basis^T * (shape - mean), the least-squares solution when the basis columns are
        // orthonormal. It runs row by row to follow the matrix's storage order.
        for (int r = 0; r < mean.rows; ++r) {
            const double* row = basis.ptr<double>(r);
            const double diff = S[r] - mu[r];
            for (int j = 0; j < m; ++j)
                p[j] += row[j] * diff;
        }
        ++k;
        estimateIterations_ = k;
        // Compares the results of two successive rounds, so the first round cannot end the loop
        // here. If round 2 moves the parameters by only 4e-6, the loop stops with a count of 2.
        if (k > 1 && cv::norm(local, previous, cv::NORM_L2) < 1e-5)
            break;
        local.copyTo(previous);
        if (k == maxRounds)
            break;
    }
    // This pose was aligned before the final round's update of the local parameters; after
    // convergence the two differ only slightly.
    const Elements g = elements(global);
    for (int i = 0; i < 6; ++i)
        g[i] = pose[i];
}

// With an eigenvalue of 4 and c = 3 the limit is 6, so -7.5 becomes -6 and 5 stays. A zero
// eigenvalue forces its parameter to zero.
void ShapeModel::clampLocalParameters(cv::Mat& local, double c) const
{
    const Elements p = elements(local);
    const Elements lambda = elements(eigenvalues);
    CV_Assert(p.size <= lambda.size);
    for (int j = 0; j < p.size; ++j) {
        const double v = std::sqrt(lambda[j]) * c;
        if (std::fabs(p[j]) > v)
            p[j] = p[j] > 0 ? v : -v;
    }
}

void ShapeModel::prepareJacobian(const cv::Mat& local, const cv::Mat& global)
{
    // The scratch is about to hold the shape of these parameters, so the "last shape" calls must
    // be refused until computeShape2D runs again.
    shape3DOfLastShape2D_ = false;
    computeShape3D(local, shape3D_);
    preparePose(global);
}

// Leaves shape3D_ alone, which lets the "last shape" Jacobians change the pose without recomputing
// the shape.
void ShapeModel::preparePose(const cv::Mat& global)
{
    const Elements g = elements(global);
    eulerToRotation(g[1], g[2], g[3], rotation_);
    ensure(projection_, 2, 3);
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 3; ++k)
            projection_.at<double>(r, k) = g[0] * rotation_.at<double>(r, k);
    cv::Mat* products[3] = {&projectionX_, &projectionY_, &projectionZ_};
    // Projection times generator is the derivative for a small turn applied on the right of the
    // rotation, the same convention updateParameters uses. For the x axis, a projection row (p0,
    // p1, p2) becomes (0, p2, -p1).
    for (int axis = 0; axis < 3; ++axis) {
        cv::Mat& out = *products[axis];
        ensure(out, 2, 3);
        for (int r = 0; r < 2; ++r) {
            const double* pr = projection_.ptr<double>(r);
            double* o = out.ptr<double>(r);
            for (int col = 0; col < 3; ++col)
                o[col] = pr[0] * kGenerators[axis][0][col] + pr[1] * kGenerators[axis][1][col] +
                         pr[2] * kGenerators[axis][2][col];
        }
    }
}

// The AVX2 case exists only in builds that define LQ_X86_KERNELS; other choices run the portable
// loop. jStep counts doubles between rows, not bytes.
void writeJacobianRows(const JacobianParts& parts, double* J, size_t jStep, Kernel kernel)
{
    switch (variantToRun(kernel)) {
#if defined(LQ_X86_KERNELS)
    case Kernel::Avx2: writeJacobianRowsAvx2(parts, J, jStep); break;
#endif
    default: jacobianRows(parts, J, jStep); break;
    }
}

void ShapeModel::rigidJacobian(const cv::Mat& local, const cv::Mat& global, cv::Mat& jacobian)
{
    // A wrong size throws instead of reallocating, so a view into a larger matrix is filled in
    // place.
    CV_Assert(hasSize(jacobian, 2 * pointCount(), 6));
    prepareJacobian(local, global);
    writeRigidJacobian(jacobian);
}

void ShapeModel::fullJacobian(const cv::Mat& local, const cv::Mat& global, cv::Mat& jacobian)
{
    CV_Assert(hasSize(jacobian, 2 * pointCount(), 6 + modeCount()));
    prepareJacobian(local, global);
    writeFullJacobian(jacobian);
}

void ShapeModel::rigidJacobianOfLastShape(const cv::Mat& global, cv::Mat& jacobian)
{
    CV_Assert(shape3DOfLastShape2D_ && hasSize(jacobian, 2 * pointCount(), 6));
    preparePose(global);
    writeRigidJacobian(jacobian);
}

void ShapeModel::fullJacobianOfLastShape(const cv::Mat& global, cv::Mat& jacobian)
{
    CV_Assert(shape3DOfLastShape2D_ && hasSize(jacobian, 2 * pointCount(), 6 + modeCount()));
    preparePose(global);
    writeFullJacobian(jacobian);
}

// Expects shape3D_, rotation_ and the generator products to be current. The null basis and zero
// mode count limit the output to the six pose columns.
void ShapeModel::writeRigidJacobian(cv::Mat& jacobian)
{
    const cv::Mat* products[3] = {&projectionX_, &projectionY_, &projectionZ_};
    const JacobianParts parts{shape3D_.ptr<double>(0), pointCount(), RigidRows(rotation_, products),
                              {}, {}, nullptr, 0, 0};
    writeJacobianRows(parts, jacobian.ptr<double>(), jacobian.step1());
}

void ShapeModel::writeFullJacobian(cv::Mat& jacobian)
{
    const cv::Mat* products[3] = {&projectionX_, &projectionY_, &projectionZ_};
    JacobianParts parts{shape3D_.ptr<double>(0), pointCount(), RigidRows(rotation_, products),
                        {}, {}, basis.ptr<double>(), basis.step1(), modeCount()};
    // The derivative by a local parameter is the projection of that mode's displacement of the
    // point, so the scaled projection rows go along with the basis.
    std::copy_n(projection_.ptr<double>(0), 3, parts.p0);
    std::copy_n(projection_.ptr<double>(1), 3, parts.p1);
    writeJacobianRows(parts, jacobian.ptr<double>(), jacobian.step1());
}

// The increment holds scale, three small rotations, tx, ty, then the modes. The rotations are
// composed as a matrix instead of being added to the angles, because they are turns in the model's
// own frame and not changes of the Euler angles.
void ShapeModel::updateParameters(const cv::Mat& delta, cv::Mat& local, cv::Mat& global)
{
    const int m = modeCount();
    const Elements d = elements(delta);
    const Elements p = elements(local);
    const Elements g = elements(global);
    // Checked before anything is written, so a size mismatch leaves the parameters untouched.
    CV_Assert(d.size == 6 + m && p.size == m && g.size == 6);
    for (int j = 0; j < m; ++j)
        p[j] += d[6 + j];
    g[0] += d[0];
    g[4] += d[4];
    g[5] += d[5];
    eulerToRotation(g[1], g[2], g[3], rotationA_);
    ensure(rotationB_, 3, 3);
    ensure(rotationC_, 3, 3);
    double* r0 = rotationB_.ptr<double>(0);
    double* r1 = rotationB_.ptr<double>(1);
    double* r2 = rotationB_.ptr<double>(2);
    // Builds the identity plus the small turn's generators, which is a rotation only to first
    // order, hence the orthonormalization. With d[3] = 0.1 alone, the result is a turn about z of
    // atan(0.1), about 0.0997 radians.
    r0[0] = 1.0;
    r0[1] = -d[3];
    r0[2] = d[2];
    r1[0] = d[3];
    r1[1] = 1.0;
    r1[2] = -d[1];
    r2[0] = -d[2];
    r2[1] = d[1];
    r2[2] = 1.0;
    orthonormalizeRotation(rotationB_);
    multiply3x3(rotationA_, rotationB_, rotationC_);
    double a = 0.0, b = 0.0, c = 0.0;
    rotationToEuler(rotationC_, a, b, c);
    g[1] = a;
    g[2] = b;
    g[3] = c;
}

void ShapeModel::applySimilarity(double a, double b, double tx, double ty, cv::Mat& global)
{
    const Elements g = elements(global);
    CV_Assert(g.size == 6);
    const double theta = std::atan2(b, a);
    // For a = 3, b = 4 the angle is about 0.927, its cosine 0.6 and the scale factor 5.
    const double k = a / std::cos(theta);
    ensure(rotationA_, 3, 3);
    ensure(rotationC_, 3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            rotationA_.at<double>(i, j) = 0.0;
    rotationA_.at<double>(0, 0) = std::cos(theta);
    rotationA_.at<double>(0, 1) = -std::sin(theta);
    rotationA_.at<double>(1, 0) = std::sin(theta);
    rotationA_.at<double>(1, 1) = std::cos(theta);
    rotationA_.at<double>(2, 2) = 1.0;
    eulerToRotation(g[1], g[2], g[3], rotationB_);
    // The image-plane turn goes on the left because it acts after the model's rotation, unlike the
    // increment in updateParameters.
    multiply3x3(rotationA_, rotationB_, rotationC_);
    g[0] = g[0] * k;
    double angleA = 0.0, angleB = 0.0, angleC = 0.0;
    rotationToEuler(rotationC_, angleA, angleB, angleC);
    g[1] = angleA;
    g[2] = angleB;
    g[3] = angleC;
    // Both old values are saved because g[4] is overwritten before g[5] is computed. With a = 3, b
    // = 4, tx = 1, ty = 2, the translation (10, 20) becomes (-49, 102).
    const double oldX = g[4], oldY = g[5];
    g[4] = a * oldX - b * oldY + tx;
    g[5] = a * oldY + b * oldX + ty;
}
