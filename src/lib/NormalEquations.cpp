#include "NormalEquations.h"

#include "NormalEquationsKernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

namespace {

// Lower triangle from the upper one.
void mirror(const NormalEquationsProblem& p)
{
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
        // Clearing here makes a J without rows give an all-zero system and right-hand side.
        std::fill_n(p.row(i), u, 0.0);
        p.rhs(i) = 0.0;
    }
    int L = 0;
    // With 10 rows, L = 0 and 4 run as blocks, and rows 8 and 9 go through the single-row loop
    // below.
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
            // The grouping adds the products one by one in row order; summing the four first would
            // round differently from the single-row loop.
            b = (((b + a0 * v0) + a1 * v1) + a2 * v2) + a3 * v3;
            double* out = p.row(i);
            for (int j = i; j < u; ++j)
                out[j] = (((out[j] + a0 * r0[j]) + a1 * r1[j]) + a2 * r2[j]) + a3 * r3[j];
        }
    }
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
    // A v without rows may have any column count, so an empty J passes.
    CV_Assert(J.type() == CV_64F && v.type() == CV_64F && system.type() == CV_64F &&
              rhs.type() == CV_64F && v.rows == J.rows && (J.rows == 0 || v.cols == 1) &&
              system.rows == u && system.cols == u && rhs.rows == u && rhs.cols == 1);
    if (u == 0)
        return;
    // step1() counts doubles, not bytes, as the pointer arithmetic of the problem's accessors
    // requires.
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

namespace {

// Rows r0 .. r0+3 of the factor are final; subtracts their terms, in order,
// from the elements (i, k), k >= i, of the rows i below them.
void subtractPanel(double* E, size_t step, int u, int r0)
{
    const double* __restrict U0 = E + static_cast<size_t>(r0) * step;
    const double* __restrict U1 = U0 + step;
    const double* __restrict U2 = U1 + step;
    const double* __restrict U3 = U2 + step;
    for (int i = r0 + 4; i < u; ++i) {
        double* __restrict Ei = E + static_cast<size_t>(i) * step;
        const double a0 = U0[i], a1 = U1[i], a2 = U2[i], a3 = U3[i];
        for (int k = i; k < u; ++k) {
            double e = Ei[k];
            e -= a0 * U0[k];
            e -= a1 * U1[k];
            e -= a2 * U2[k];
            e -= a3 * U3[k];
            Ei[k] = e;
        }
    }
}

// Back substitution: x[i] = (y[i] - U[i][i+1] x[i+1] - ...) / U[i][i].
void backSubstitute(const double* E, size_t step, int u, double* x)
{
    for (int i = u - 1; i >= 0; --i) {
        const double* Ui = E + static_cast<size_t>(i) * step;
        double s = x[i];
        for (int k = i + 1; k < u; ++k)
            s -= Ui[k] * x[k];
        x[i] = s / Ui[i];
    }
}

} // namespace

// In the upper triangle U = L^T, row by row: row j is final once the terms
// of rows 0 .. j-1 are subtracted from it and it is scaled; then its terms
// go to the rows below. Four rows at a time for the rows below the four
// (each element still takes the terms in row order): a quarter of the
// passes over them.
bool solveCholeskyInPlace(cv::Mat& system, const cv::Mat& rhs, cv::Mat& x)
{
    const int u = system.rows;
    CV_Assert(system.type() == CV_64F && system.cols == u && u <= kMaxCholeskyUnknowns &&
              rhs.type() == CV_64F && rhs.rows == u && rhs.cols == 1 && x.type() == CV_64F &&
              x.rows == u && x.cols == 1);
    double* E = system.ptr<double>();
    const size_t step = system.step1();
    for (int r0 = 0; r0 < u; r0 += 4) {
        const int r1 = std::min(u, r0 + 4);
        for (int j = r0; j < r1; ++j) {
            double* Uj = E + static_cast<size_t>(j) * step;
            const double d = Uj[j];
            if (!(d > DBL_EPSILON) || !std::isfinite(d))
                return false;
            const double root = std::sqrt(d);
            const double inverse = 1.0 / root;
            Uj[j] = root;
            for (int k = j + 1; k < u; ++k)
                Uj[k] *= inverse;
            // Its terms to the other rows of the four.
            for (int i = j + 1; i < r1; ++i) {
                double* Ei = E + static_cast<size_t>(i) * step;
                const double a = Uj[i];
                for (int k = i; k < u; ++k)
                    Ei[k] -= a * Uj[k];
            }
        }
        if (r1 - r0 == 4)
            subtractPanel(E, step, u, r0);
    }

    // L y = rhs, a column of L at a time: y[k] is final once the terms of
    // y[0] .. y[k-1] are subtracted; then its terms go to the y below.
    double y[kMaxCholeskyUnknowns];
    for (int i = 0; i < u; ++i)
        y[i] = rhs.at<double>(i);
    for (int k = 0; k < u; ++k) {
        const double* Uk = E + static_cast<size_t>(k) * step;
        y[k] /= Uk[k];
        const double yk = y[k];
        for (int i = k + 1; i < u; ++i)
            y[i] -= Uk[i] * yk;
    }
    backSubstitute(E, step, u, y);
    for (int i = 0; i < u; ++i)
        x.at<double>(i) = y[i];
    return true;
}
