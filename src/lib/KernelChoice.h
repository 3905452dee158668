#pragma once
// Which variant of a numeric routine runs: routines with hand-vectorised
// kernels take one of these (tests hold every variant to the plain one bit
// for bit; the fitter takes the fastest).

enum class Kernel {
    Fastest, // the fastest kernel this processor runs
    Avx2,    // needs AVX2
    Plain,   // portable C++
};

// True when this build and processor run the kernel.
bool kernelAvailable(Kernel kernel);

// True when the choice runs the AVX2 variant here (Avx2, or Fastest on a
// processor with AVX2).
bool runsAvx2(Kernel kernel);
