#pragma once
// The rows of the shape model's Jacobians (ShapeModel.h), written once:
// ShapeModel.cpp runs them as the plain variant, ShapeModelAvx2.cpp compiles
// the same loops for AVX2, which vectorises the mode columns.

#include "simd/KernelChoice.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstddef>

// The 3 x 3 rows that columns 0 to 3 of the Jacobian take dot products with
// (the rotation's first two rows, then the projection times each
// generator), copied out of their matrices once per Jacobian.
struct RigidRows {
    double r[8][3];

    RigidRows(const cv::Mat& R, const cv::Mat* products[3])
    {
        const cv::Mat* sources[8] = {&R, &R, products[0], products[0],
                                     products[1], products[1], products[2], products[2]};
        for (int k = 0; k < 8; ++k)
            std::copy_n(sources[k]->ptr<double>(k % 2), 3, r[k]);
    }
};

// Columns 0 to 5 of landmark i's two Jacobian rows.
LQ_ALWAYS_INLINE void writeRigidColumns(double* rowX, double* rowY, const double V[3],
                                        const RigidRows& rows)
{
    auto dot = [V](const double* row) { return row[0] * V[0] + row[1] * V[1] + row[2] * V[2]; };
    rowX[0] = dot(rows.r[0]);
    rowY[0] = dot(rows.r[1]);
    for (int axis = 0; axis < 3; ++axis) {
        rowX[1 + axis] = dot(rows.r[2 + 2 * axis]);
        rowY[1 + axis] = dot(rows.r[3 + 2 * axis]);
    }
    rowX[4] = 1.0;
    rowX[5] = 0.0;
    rowY[4] = 0.0;
    rowY[5] = 1.0;
}

// Columns 6 and up of landmark i's two Jacobian rows: the projection's two
// rows (p0, p1) times the landmark's three basis rows.
LQ_ALWAYS_INLINE void writeModeColumns(
    double* __restrict rowX, double* __restrict rowY, const double* __restrict bx,
    const double* __restrict by, const double* __restrict bz, int m, const double (&p0)[3],
    const double (&p1)[3])
{
    const double p00 = p0[0], p01 = p0[1], p02 = p0[2], p10 = p1[0], p11 = p1[1], p12 = p1[2];
    for (int j = 0; j < m; ++j) {
        rowX[j] = p00 * bx[j] + p01 * by[j] + p02 * bz[j];
        rowY[j] = p10 * bx[j] + p11 * by[j] + p12 * bz[j];
    }
}

// What the rows of a Jacobian are made of: the 3D shape S (3n values), the
// rigid rows and, for the full Jacobian (m > 0), the projection's two rows
// and the basis.
struct JacobianParts {
    const double* S;
    int n;
    RigidRows rigid;
    double p0[3], p1[3];
    const double* basis;
    size_t basisStep;
    int m;
};

// Rows i and n + i of the Jacobian J for every landmark i.
LQ_ALWAYS_INLINE void jacobianRows(const JacobianParts& parts, double* J, size_t jStep)
{
    const int n = parts.n, m = parts.m;
    const double* S = parts.S;
    for (int i = 0; i < n; ++i) {
        double* rowX = J + static_cast<size_t>(i) * jStep;
        double* rowY = J + static_cast<size_t>(n + i) * jStep;
        const double V[3] = {S[i], S[n + i], S[2 * n + i]};
        writeRigidColumns(rowX, rowY, V, parts.rigid);
        if (m > 0) {
            const double* bx = parts.basis + static_cast<size_t>(i) * parts.basisStep;
            writeModeColumns(rowX + 6, rowY + 6, bx, bx + n * parts.basisStep,
                             bx + 2 * n * parts.basisStep, m, parts.p0, parts.p1);
        }
    }
}

// jacobianRows with the variant that `kernel` picks (all give the same bits;
// throws cv::Exception for one this processor lacks).
void writeJacobianRows(const JacobianParts& parts, double* J, size_t jStep,
                       Kernel kernel = Kernel::Fastest);

// Kernel::Avx2 (ShapeModelAvx2.cpp).
void writeJacobianRowsAvx2(const JacobianParts& parts, double* J, size_t jStep);
