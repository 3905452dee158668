#pragma once
// What TemplateSearch (TemplateSearch.h) shares with its vector kernels: the
// block sizes of the packed sums, the vector correlations, the rows of sums
// that the normalisation finishes, and the column sums of the windows.
//
// The vector correlations: out[y][x] for rows x colsPadded placements, the
// correlation with the h template rows; image holds one int32 lane per
// column with the pixels its multiply-add takes, templ the template's pixel
// groups, nk per row, after kTemplateBlockRows - 1 zero rows (and as many
// below), so that blocks of output rows can walk image rows uniformly.

#include "simd/KernelChoice.h"

#include <cstddef>
#include <cstdint>

// Placements per block along a row (four AVX2 or two AVX-512 registers of
// 32-bit sums; the last block of a row may be half of that), and output rows
// per block of the AVX-512 kernel.
const int kTemplateBlockColumns = 32;
const int kTemplateBlockRows = 4;

// Kernel::Avx2 (TemplateSearchAvx2.cpp): pixel pairs (I[x], I[x+1]) as two
// int16 per lane, template column pairs.
void correlatePairsAvx2(const std::int32_t* image, size_t imageStride, const std::int32_t* templ,
                        int nk, int h, int rows, int colsPadded, std::int32_t* out,
                        size_t outStride);

// Kernel::Avx512Vnni (TemplateSearchVnni.cpp): pixel quads (I[x] .. I[x+3]
// as bytes per lane) and the template offset by -128 into signed bytes: the
// sums lack 128 times the window's pixel sum. rows is a multiple of
// kTemplateBlockRows; the packed image has rows to spare below.
void correlateQuadsVnni(const std::int32_t* image, size_t imageStride, const std::int32_t* templ,
                        int nk, int h, int rows, int colsPadded, std::int32_t* out,
                        size_t outStride);

// One row of placements: its window sums and squares, its correlations
// (32-bit, or 64-bit when summed over passes), and whether they lack 128
// times the window sums (the offset template).
struct ScoreRow {
    const std::int64_t* sums;
    const std::int64_t* squares;
    const std::int32_t* correlation32;
    const std::int64_t* correlation64;
    bool offsetTemplate;

    std::int64_t correlation(int x) const
    {
        std::int64_t c = correlation64 ? correlation64[x] : correlation32[x];
        if (offsetTemplate)
            c += 128 * sums[x];
        return c;
    }
};

// Kernel::Avx2 (TemplateSearchAvx2.cpp): the scores of the row's placements
// four at a time, as far as whole groups of four go; returns where the rest
// begins.
int finishRowAvx2(const ScoreRow& row, int cols, double templMean, double templNorm,
                  double invArea, float* out);

// Adds row `in` to the column sums and squares and takes row `out` (if any)
// away: the window sums of every variant, written once (TemplateSearch.cpp
// runs it as the plain variant, TemplateSearchAvx2.cpp compiles it for AVX2).
LQ_ALWAYS_INLINE void moveColumnSums(const unsigned char* in, const unsigned char* out,
                                     int cols, std::int64_t* sums, std::int64_t* squares)
{
    if (out) {
        for (int x = 0; x < cols; ++x) {
            sums[x] += in[x] - out[x];
            squares[x] += in[x] * in[x] - out[x] * out[x];
        }
    } else {
        for (int x = 0; x < cols; ++x) {
            sums[x] += in[x];
            squares[x] += in[x] * in[x];
        }
    }
}

// Kernel::Avx2 (TemplateSearchAvx2.cpp).
void moveColumnSumsAvx2(const unsigned char* in, const unsigned char* out, int cols,
                        std::int64_t* sums, std::int64_t* squares);
