/*
 * Builds the normal equations of a least-squares step and solves such systems by Cholesky
 * factorisation. normalEquations checks the shapes, wraps the matrices as raw pointers and steps,
 * lets the chosen kernel sum the upper triangle and the right-hand side, then mirrors that
 * triangle. solveCholeskyInPlace works on a stack copy of the right-hand side and overwrites part
 * of the system, so a caller that needs the system again must keep its own copy.
 */
#include "fit/NormalEquations.h"

#include "fit/NormalEquationsKernels.h"

#include <algorithm>
#include <cstddef>

namespace {

// Lower triangle from the upper one.
void mirror(const NormalEquationsProblem& p)
{
    // Row i takes its elements left of the diagonal from column i of the rows above, so element
    // (2, 0) is read from (0, 2). The upper triangle must be complete by then.
    for (int i = 1; i < p.u; ++i) {
        double* Ai = p.row(i);
        for (int j = 0; j < i; ++j)
            Ai[j] = p.row(j)[i];
    }
}

// The plain kernel: rows of J four at a time, each one's products added to
// the upper triangle (the inner loops run along rows of the system). The
// vector kernels (NormalEquationsAvx2.cpp) sum the same products in the same
// order, tile by tile.
void plainKernel(const NormalEquationsProblem& p)
{
    const int u = p.u;
    for (int i = 0; i < u; ++i) {
        // The sums are added to what is stored, so old contents have to go first. With no rows in
        // J both loops below are skipped and the system stays zero.
        std::fill_n(p.row(i), u, 0.0);
        p.rhs(i) = 0.0;
    }
    int L = 0;
    for (; L + 4 <= p.rows; L += 4) {
        const double* r0 = p.rowOfJ(L);
        const double* r1 = p.rowOfJ(L + 1);
        const double* r2 = p.rowOfJ(L + 2);
        const double* r3 = p.rowOfJ(L + 3);
        const double v0 = p.value(L), v1 = p.value(L + 1), v2 = p.value(L + 2),
                     v3 = p.value(L + 3);
        for (int i = 0; i < u; ++i) {
            const double a0 = r0[i], a1 = r1[i], a2 = r2[i], a3 = r3[i];
            double& b = p.rhs(i);
            // The brackets add the four products one after another, in row order, giving the same
            // roundings as four passes of the single-row loop. Adding the products to each other
            // first would change the last bits.
            b = (((b + a0 * v0) + a1 * v1) + a2 * v2) + a3 * v3;
            double* out = p.row(i);
            for (int j = i; j < u; ++j)
                out[j] = (((out[j] + a0 * r0[j]) + a1 * r1[j]) + a2 * r2[j]) + a3 * r3[j];
        }
    }
    // Takes the rows left over from the groups of four: with 10 rows, the loop above handles 0 to
    // 7 and this one 8 and 9.
    for (; L < p.rows; ++L) {
        const double* row = p.rowOfJ(L);
        const double value = p.value(L);
        for (int i = 0; i < u; ++i) {
            const double a = row[i];
            p.rhs(i) += a * value;
            double* out = p.row(i);
            for (int j = i; j < u; ++j)
                out[j] += a * row[j];
        }
    }
}

} // namespace

void normalEquations(const cv::Mat& J, const cv::Mat& v, cv::Mat& system, cv::Mat& rhs,
                     Kernel kernel)
{
    const int u = J.cols;
    // The column count of v is not checked when J has no rows, since no value is read then. The
    // outputs must already have their size and type, as nothing here allocates them.
    CV_Assert(J.type() == CV_64F && v.type() == CV_64F && system.type() == CV_64F &&
              rhs.type() == CV_64F && v.rows == J.rows && (J.rows == 0 || v.cols == 1) &&
              system.rows == u && system.cols == u && rhs.rows == u && rhs.cols == 1);
    if (u == 0)
        return;
    const NormalEquationsProblem p{J.ptr<double>(), J.step1(), J.rows, u,
                                   v.ptr<double>(), v.step1(), system.ptr<double>(),
                                   system.step1(), rhs.ptr<double>(), rhs.step1()};
    switch (variantToRun(kernel)) {
#if defined(LQ_X86_KERNELS)
    case Kernel::Avx2: normalEquationsAvx2(p); break;
#endif
    default: plainKernel(p); break;
    }
    mirror(p);
}

// ---------------------------------------------------------------------------
// Cholesky solve

bool solveCholeskyInPlace(cv::Mat& system, const cv::Mat& rhs, cv::Mat& x, Kernel kernel)
{
    const int u = system.rows;
    CV_Assert(system.type() == CV_64F && system.cols == u && u <= kMaxCholeskyUnknowns &&
              rhs.type() == CV_64F && rhs.rows == u && rhs.cols == 1 && x.type() == CV_64F &&
              x.rows == u && x.cols == 1);
    const Kernel variant = variantToRun(kernel);
    // The fixed size of this array is why u is bounded above. The solver turns y from right-hand
    // side into solution, leaving rhs as it was.
    double y[kMaxCholeskyUnknowns];
    for (int i = 0; i < u; ++i)
        y[i] = rhs.at<double>(i);
    double* E = system.ptr<double>();
    const size_t step = system.step1();
    bool solved = false;
    switch (variant) {
#if defined(LQ_X86_KERNELS)
    case Kernel::Avx2: solved = choleskySolveAvx2(E, step, u, y); break;
#endif
    default: solved = choleskySolve(E, step, u, y); break;
    }
    if (!solved)
        return false;
    // Reached after a successful solve, so on failure x keeps its earlier values.
    for (int i = 0; i < u; ++i)
        x.at<double>(i) = y[i];
    return true;
}
