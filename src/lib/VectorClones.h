#pragma once
// LQ_VECTOR_CLONES before a hot numeric function: x86-64 builds with GCC or
// Clang on glibc also compile an AVX2 variant of it, chosen at run time by
// the processor. Floating-point contraction is off (-ffp-contract=off), so
// both variants give the same values. Sanitizer builds get the default
// variant only: the variant resolver runs while the program is being
// relocated, before a sanitizer runtime is ready, and crashes there.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define LQ_NO_VECTOR_CLONES 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define LQ_NO_VECTOR_CLONES 1
#endif

#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__) && !defined(LQ_NO_VECTOR_CLONES)
#define LQ_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LQ_VECTOR_CLONES
#endif

// LQ_X86_KERNELS: x86-64 builds with GCC or Clang also compile functions
// written with intrinsics for wider instruction sets, each marked
// LQ_TARGET("..."); callers pick one at run time with __builtin_cpu_supports
// and fall back to plain C++. Such kernels do the plain code's operations
// in its order (integers, or floating point without fused multiply-adds), so
// every variant gives the same results. No resolver is involved, so
// sanitizer builds keep them.
#if defined(__GNUC__) && defined(__x86_64__)
#define LQ_X86_KERNELS 1
#define LQ_TARGET(isa) __attribute__((target(isa)))
#endif

// LQ_ALWAYS_INLINE: small helpers of kernels, inlined so that their values
// stay in registers.
#if defined(__GNUC__)
#define LQ_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define LQ_ALWAYS_INLINE inline
#endif

#if defined(LQ_X86_KERNELS)
#include <immintrin.h>

// The first n (0 to 4) lanes of a vector of four 64-bit lanes set, for
// masked loads. From read-only data: a mask built on the stack would be read
// back before its stores could be forwarded.
LQ_TARGET("avx2") inline __m256i firstLanes(int n)
{
    static const long long masks[8] = {-1, -1, -1, -1, 0, 0, 0, 0};
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(masks + 4 - n));
}
#endif
