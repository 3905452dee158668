#pragma once
// What normalEquations (NormalEquations.h) hands its variants: J, v and the
// system as pointers and strides. Each variant fills the upper triangle of
// the system and the right-hand side; the lower triangle is mirrored after.

#include <cstddef>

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
