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
// and fall back to plain C++. Such kernels work in integers, so every
// variant gives the same results. No resolver is involved, so sanitizer
// builds keep them.
#if defined(__GNUC__) && defined(__x86_64__)
#define LQ_X86_KERNELS 1
#define LQ_TARGET(isa) __attribute__((target(isa)))
#endif
