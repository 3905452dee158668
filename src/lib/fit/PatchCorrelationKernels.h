#pragma once
// What correlationCoefficient (PatchCorrelation.h) shares with its vector
// kernels: the blocks of placements, the integral rows written once for
// every kernel, and the vector variants.

#include "simd/KernelChoice.h"

#include <cstddef>

// Placements per block of the direct correlation: the block's sums stay in
// registers while the template is walked once.
const int kCorrelationBlockRows = 7;
const int kCorrelationBlockColumns = 8;

typedef double CorrelationBlock[kCorrelationBlockRows][kCorrelationBlockColumns];

// Integral rows: the row above added into the row's prefix sums of the
// values (from column 1) and of their squares (from column W + 1).
LQ_ALWAYS_INLINE void addRowAbove(const double* above, double* row, int cols, int W)
{
    for (int x = 1; x <= cols; ++x)
        row[x] = above[x] + row[x];
    for (int x = W + 1; x <= W + cols; ++x)
        row[x] = above[x] + row[x];
}

// Kernel::Avx2 (PatchCorrelationAvx2.cpp), in the order of the plain
// variants in PatchCorrelation.cpp.
void correlateBlockAvx2(const double* values, size_t stride, const float* templ,
                        size_t templStride, int h, int w, int blockRows, CorrelationBlock& out);
void finishBlockRowAvx2(const double (&correlation)[kCorrelationBlockColumns], const double* s0,
                        const double* s1, int W, int w, int count, double templMean,
                        double templNorm, double invArea, float* out);
void addRowAboveAvx2(const double* above, double* row, int cols, int W);
