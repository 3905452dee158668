#pragma once
// LQ_VECTOR_CLONES before a hot numeric function: x86-64 builds with GCC or
// Clang on glibc also compile an AVX2 variant of it, chosen at run time by
// the processor. Floating-point contraction stays off (ISO C++ mode), so
// both variants give the same values.

#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
#define LQ_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LQ_VECTOR_CLONES
#endif
