#include "NormalEquations.h"

#include "VectorClones.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

#if defined(LQ_X86_KERNELS)
#include <immintrin.h>
#endif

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

namespace {

struct Problem {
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

// Lower triangle from the upper one.
void mirror(const Problem& p)
{
    for (int i = 1; i < p.u; ++i) {
        double* Ai = p.row(i);
        for (int j = 0; j < i; ++j)
            Ai[j] = p.row(j)[i];
    }
}

// ---------------------------------------------------------------------------
// Portable kernel: rows of J four at a time, each one's products added to
// the whole upper triangle (the inner loops run along rows of the system).

void plainKernel(const Problem& p)
{
    const int u = p.u;
    for (int i = 0; i < u; ++i) {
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
    mirror(p);
}

#if defined(LQ_X86_KERNELS)

// System rows per tile.
const int kTileRows = 4;

// Row indices of a tile's rows, clamped into the system (the sums of the
// rows past it are computed but not stored).
void tileRows(const Problem& p, int i0, int (&r)[kTileRows])
{
    for (int k = 0; k < kTileRows; ++k)
        r[k] = std::min(i0 + k, p.u - 1);
}


// ---------------------------------------------------------------------------
// AVX2 kernel: tiles of 4 x 4C, C = 1 to 3 vectors of sums per tile row (up
// to twelve registers of sums, each added to once per row of J: enough
// independent additions to cover their latency). The tile on the diagonal,
// 4 x 8, also sums the right-hand side; the 4 x 12 tiles after it take the
// fewest instructions per sum, which is what limits the kernel (about four
// cycles per row of J for a 4 x 8 tile's sixteen multiplications and
// additions). An AVX-512 kernel of 4 x 16 tiles was slower on Zen 4, as
// were blocks of rows of J sized for the L1 cache.

// The sums of one tile row, and the columns of one row of J under the tile.
struct Vectors3 {
    __m256d v0, v1, v2;
};

template <int C>
LQ_TARGET("avx2")
LQ_ALWAYS_INLINE void accumulate(Vectors3& s, const double* a,
                                                      const Vectors3& c)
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
void avx2Tile(const Problem& p, int i0, int j0)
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
void avx2TileAt(const Problem& p, int i0, int j0)
{
    if (p.u - i0 >= kTileRows && p.u - j0 >= 4 * C)
        avx2Tile<C, false, Rhs>(p, i0, j0);
    else
        avx2Tile<C, true, Rhs>(p, i0, j0);
}

LQ_TARGET("avx2") void avx2Kernel(const Problem& p)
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
    mirror(p);
}

#endif

} // namespace

void normalEquations(const cv::Mat& J, const cv::Mat& v, cv::Mat& system, cv::Mat& rhs,
                     Kernel kernel)
{
    const int u = J.cols;
    CV_Assert(J.type() == CV_64F && v.type() == CV_64F && system.type() == CV_64F &&
              rhs.type() == CV_64F && v.rows == J.rows && (J.rows == 0 || v.cols == 1) &&
              system.rows == u && system.cols == u && rhs.rows == u && rhs.cols == 1);
    CV_Assert(kernelAvailable(kernel));
    if (u == 0)
        return;
    const Problem p{J.ptr<double>(), J.step1(), J.rows, u, v.ptr<double>(), v.step1(),
                    system.ptr<double>(), system.step1(), rhs.ptr<double>(), rhs.step1()};
#if defined(LQ_X86_KERNELS)
    if (runsAvx2(kernel)) {
        avx2Kernel(p);
        return;
    }
#endif
    plainKernel(p);
}

// ---------------------------------------------------------------------------
// Cholesky solve

namespace {

// Rows r0 .. r0+3 of the factor are final; subtracts their terms, in order,
// from the elements (i, k), k >= i, of the rows i below them.
LQ_VECTOR_CLONES void subtractPanel(double* E, size_t step, int u, int r0)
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
LQ_VECTOR_CLONES bool solveCholeskyInPlace(cv::Mat& system, const cv::Mat& rhs, cv::Mat& x)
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
