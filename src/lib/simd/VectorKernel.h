#pragma once
// Included by the vector kernel files alone (the files named after their
// instruction set): each kernel function is marked LQ_TARGET("...") with the
// instruction sets it needs, so that it is compiled for them while the rest
// of the program stays portable, and runs only where variantToRun
// (KernelChoice.h) picks it. Kernels do the plain code's operations in its
// order (integers, or floating point without fused multiply-adds), so every
// variant gives the same results.

#include "simd/KernelChoice.h"

#if defined(LQ_X86_KERNELS)
#include <immintrin.h>

#define LQ_TARGET(isa) __attribute__((target(isa)))

// The first n (0 to 4) lanes of a vector of four 64-bit lanes set, for
// masked loads. From read-only data: a mask built on the stack would be read
// back before its stores could be forwarded.
LQ_TARGET("avx2") inline __m256i firstLanes(int n)
{
    static const long long masks[8] = {-1, -1, -1, -1, 0, 0, 0, 0};
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(masks + 4 - n));
}
#endif
