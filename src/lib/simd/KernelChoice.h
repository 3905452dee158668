#pragma once
// Which variant of a numeric routine runs. A routine with vector kernels
// keeps its plain C++ loop beside its maths and its vector variants in files
// named after their instruction set (PatchCorrelationAvx2.cpp,
// TemplateSearchVnni.cpp, ...), and takes a Kernel that picks one of them
// here. Every variant does the plain loop's operations in its order, so all
// give the same bits (tests hold each to the plain one); the choice decides
// the speed alone.

enum class Kernel {
    Fastest,    // the fastest variant this processor runs
    Avx512Vnni, // needs AVX-512 with the byte multiply-accumulate (VNNI)
    Avx2,       // needs AVX2
    Plain,      // portable C++
};

// True when this build and processor run the kernel.
bool kernelAvailable(Kernel kernel);

// The variant that runs for `choice` in a routine whose vector variants go
// up to `widest` (Avx2, or Avx512Vnni for a routine that also has an Avx2
// one): Fastest becomes the widest of them this processor runs, or Plain.
// Throws cv::Exception for a choice that the processor lacks or that the
// routine has no variant of.
Kernel variantToRun(Kernel choice, Kernel widest = Kernel::Avx2);

// LQ_X86_KERNELS: x86-64 builds with GCC or Clang compile the vector
// variants; elsewhere only the plain ones exist.
#if defined(__GNUC__) && defined(__x86_64__)
#define LQ_X86_KERNELS 1
#endif

// LQ_ALWAYS_INLINE: loops that the plain and a vector variant share (each
// compiled into its caller's instruction set) and small helpers of kernels,
// whose values stay in registers.
#if defined(__GNUC__)
#define LQ_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define LQ_ALWAYS_INLINE inline
#endif
