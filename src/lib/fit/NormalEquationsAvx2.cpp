// The AVX2 variants of normalEquations and of the Cholesky solve.
//
// The vector kernels work on tiles of the upper triangle: four rows i by a
// few columns j of the system, the tile's sums kept in registers while the
// kernel runs over the rows L of J, adding J[L][i] * J[L][j] to each (in
// that operand order, as a plain product would). Every element is thus the
// one chain of roundings 0.0 + J[0][i] J[0][j] + J[1][i] J[1][j] + ...
// whatever the tile shape or vector width. Tiles that stick out of the
// system compute on clamped or masked columns and store nothing there; the
// tiles on the diagonal also store the sums just below it, which the copy of
// the upper triangle into the lower one at the end overwrites. Separate
// multiplications and additions throughout: a fused multiply-add would round
// differently.

#include "fit/NormalEquationsKernels.h"
#include "simd/VectorKernel.h"

#include <algorithm>

#if defined(LQ_X86_KERNELS)

namespace {

// System rows per tile.
const int kTileRows = 4;

// Row indices of a tile's rows, clamped into the system (the sums of the
// rows past it are computed but not stored).
void tileRows(const NormalEquationsProblem& p, int i0, int (&r)[kTileRows])
{
    for (int k = 0; k < kTileRows; ++k)
        r[k] = std::min(i0 + k, p.u - 1);
}

// Tiles of 4 x 4C, C = 1 to 3 vectors of sums per tile row (up to twelve
// registers of sums, each added to once per row of J: enough independent
// additions to cover their latency). The tile on the diagonal, 4 x 8, also
// sums the right-hand side; the 4 x 12 tiles after it take the fewest
// instructions per sum, which is what limits the kernel (about four cycles
// per row of J for a 4 x 8 tile's sixteen multiplications and additions).
// AVX-512 tiles of 4 x 16 are slower on Zen 4, and so are blocks of rows of
// J sized for the L1 cache.

// The sums of one tile row, and the columns of one row of J under the tile.
struct Vectors3 {
    __m256d v0, v1, v2;
};

template <int C>
LQ_TARGET("avx2")
LQ_ALWAYS_INLINE void accumulate(Vectors3& s, const double* a, const Vectors3& c)
{
    const __m256d x = _mm256_broadcast_sd(a);
    s.v0 = _mm256_add_pd(s.v0, _mm256_mul_pd(x, c.v0));
    if (C > 1)
        s.v1 = _mm256_add_pd(s.v1, _mm256_mul_pd(x, c.v1));
    if (C > 2)
        s.v2 = _mm256_add_pd(s.v2, _mm256_mul_pd(x, c.v2));
}

template <int C>
LQ_TARGET("avx2")
LQ_ALWAYS_INLINE void storeRow(double* out, const Vectors3& s)
{
    _mm256_storeu_pd(out, s.v0);
    if (C > 1)
        _mm256_storeu_pd(out + 4, s.v1);
    if (C > 2)
        _mm256_storeu_pd(out + 8, s.v2);
}

// C column vectors; Edge: the tile sticks out of the system (its last column
// vector, or its rows); Rhs: the tile on the diagonal also sums the
// right-hand side of its rows (J[L][i0..i0+3] is its first column vector).
template <int C, bool Edge, bool Rhs>
LQ_TARGET("avx2")
void avx2Tile(const NormalEquationsProblem& p, int i0, int j0)
{
    static_assert(C >= 1 && C <= 3 && (!Rhs || C <= 2), "registers for the sums");
    const int ni = std::min(kTileRows, p.u - i0), nj = std::min(4 * C, p.u - j0);
    const __m256i tailMask = firstLanes(nj - 4 * (C - 1));
    int r[kTileRows];
    tileRows(p, i0, r);
    Vectors3 s0;
    s0.v0 = s0.v1 = s0.v2 = _mm256_setzero_pd();
    Vectors3 s1 = s0, s2 = s0, s3 = s0;
    __m256d rhs = _mm256_setzero_pd();
    const double* J = p.J;
    const size_t jStep = p.jStep, vStep = p.vStep;
    const double* v = p.v;
    for (int L = 0; L < p.rows; ++L) {
        const double* row = J + static_cast<size_t>(L) * jStep;
        const double* at = row + j0;
        Vectors3 c;
        c.v0 = Edge && C == 1 ? _mm256_maskload_pd(at, tailMask) : _mm256_loadu_pd(at);
        c.v1 = C < 2 ? c.v0 : Edge && C == 2 ? _mm256_maskload_pd(at + 4, tailMask)
                                             : _mm256_loadu_pd(at + 4);
        c.v2 = C < 3 ? c.v0 : Edge ? _mm256_maskload_pd(at + 8, tailMask) : _mm256_loadu_pd(at + 8);
        accumulate<C>(s0, row + r[0], c);
        accumulate<C>(s1, row + r[1], c);
        accumulate<C>(s2, row + r[2], c);
        accumulate<C>(s3, row + r[3], c);
        if (Rhs)
            rhs = _mm256_add_pd(
                rhs, _mm256_mul_pd(c.v0, _mm256_broadcast_sd(v + static_cast<size_t>(L) * vStep)));
    }

    if (Edge) {
        alignas(32) double t[kTileRows][12];
        storeRow<C>(t[0], s0);
        storeRow<C>(t[1], s1);
        storeRow<C>(t[2], s2);
        storeRow<C>(t[3], s3);
        for (int ii = 0; ii < ni; ++ii)
            std::copy_n(t[ii], nj, p.row(i0 + ii) + j0);
    } else {
        storeRow<C>(p.row(i0) + j0, s0);
        storeRow<C>(p.row(i0 + 1) + j0, s1);
        storeRow<C>(p.row(i0 + 2) + j0, s2);
        storeRow<C>(p.row(i0 + 3) + j0, s3);
    }
    if (Rhs) {
        alignas(32) double tb[kTileRows];
        _mm256_store_pd(tb, rhs);
        for (int ii = 0; ii < ni; ++ii)
            p.rhs(i0 + ii) = tb[ii];
    }
}

// The tile of C column vectors at (i0, j0).
template <int C, bool Rhs>
LQ_TARGET("avx2")
void avx2TileAt(const NormalEquationsProblem& p, int i0, int j0)
{
    if (p.u - i0 >= kTileRows && p.u - j0 >= 4 * C)
        avx2Tile<C, false, Rhs>(p, i0, j0);
    else
        avx2Tile<C, true, Rhs>(p, i0, j0);
}

} // namespace

LQ_TARGET("avx2") void normalEquationsAvx2(const NormalEquationsProblem& p)
{
    for (int i0 = 0; i0 < p.u; i0 += kTileRows) {
        if (p.u - i0 > 4)
            avx2TileAt<2, true>(p, i0, i0);
        else
            avx2TileAt<1, true>(p, i0, i0);
        for (int j0 = i0 + 8; j0 < p.u; j0 += 12) {
            const int vectors = std::min(3, (p.u - j0 + 3) / 4);
            if (vectors == 3)
                avx2TileAt<3, false>(p, i0, j0);
            else if (vectors == 2)
                avx2TileAt<2, false>(p, i0, j0);
            else
                avx2TileAt<1, false>(p, i0, j0);
        }
    }
}

// The plain Cholesky solve compiled for AVX2.
LQ_TARGET("avx2") bool choleskySolveAvx2(double* E, size_t step, int u, double* y)
{
    return choleskySolve(E, step, u, y);
}

#endif
