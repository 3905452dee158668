#pragma once
// What the routines of NormalEquations.h share with their vector variants:
// the problem normalEquations hands them, and the Cholesky solve, written
// once (NormalEquations.cpp runs it as the plain variant,
// NormalEquationsAvx2.cpp compiles the same loops for AVX2).

#include "simd/KernelChoice.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

// J, v and the system as pointers and strides. Each variant of
// normalEquations fills the upper triangle of the system and the right-hand
// side; the lower triangle is mirrored after.

struct NormalEquationsProblem {
    const double* J;
    size_t jStep;
    int rows;
    int u;
    const double* v;
    size_t vStep;
    double* A;
    size_t aStep;
    double* b;
    size_t bStep;

    double* row(int i) const { return A + static_cast<size_t>(i) * aStep; }
    const double* rowOfJ(int L) const { return J + static_cast<size_t>(L) * jStep; }
    double value(int L) const { return v[static_cast<size_t>(L) * vStep]; }
    double& rhs(int i) const { return b[static_cast<size_t>(i) * bStep]; }
};

// Kernel::Avx2 (NormalEquationsAvx2.cpp).
void normalEquationsAvx2(const NormalEquationsProblem& p);

// Rows r0 .. r0+3 of the factor are final; subtracts their terms, in order,
// from the elements (i, k), k >= i, of the rows i below them.
LQ_ALWAYS_INLINE void subtractPanel(double* E, size_t step, int u, int r0)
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
LQ_ALWAYS_INLINE void backSubstitute(const double* E, size_t step, int u, double* x)
{
    for (int i = u - 1; i >= 0; --i) {
        const double* Ui = E + static_cast<size_t>(i) * step;
        double s = x[i];
        for (int k = i + 1; k < u; ++k)
            s -= Ui[k] * x[k];
        x[i] = s / Ui[i];
    }
}

// solveCholeskyInPlace (NormalEquations.h) on the u x u system at E (rows
// `step` apart), y the right-hand side on entry and the solution on a true
// return. In the upper triangle U = L^T, row by row: row j is final once the
// terms of rows 0 .. j-1 are subtracted from it and it is scaled; then its
// terms go to the rows below. Four rows at a time for the rows below the
// four (each element still takes the terms in row order): a quarter of the
// passes over them.
LQ_ALWAYS_INLINE bool choleskySolve(double* E, size_t step, int u, double* y)
{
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
    for (int k = 0; k < u; ++k) {
        const double* Uk = E + static_cast<size_t>(k) * step;
        y[k] /= Uk[k];
        const double yk = y[k];
        for (int i = k + 1; i < u; ++i)
            y[i] -= Uk[i] * yk;
    }
    backSubstitute(E, step, u, y);
    return true;
}

// Kernel::Avx2 (NormalEquationsAvx2.cpp).
bool choleskySolveAvx2(double* E, size_t step, int u, double* y);
