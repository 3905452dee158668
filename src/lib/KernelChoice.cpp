/*
 * Decides at run time whether a kernel can run; Avx2 needs both a build with LQ_X86_KERNELS and a
 * processor that reports AVX2.
 */
#include "KernelChoice.h"

#include "VectorClones.h"

bool kernelAvailable(Kernel kernel)
{
    switch (kernel) {
    case Kernel::Fastest:
    case Kernel::Plain:
        return true;
#if defined(LQ_X86_KERNELS)
    case Kernel::Avx2:
        return __builtin_cpu_supports("avx2");
#else
    default:
        return false;
#endif
    }
    return false;
}

bool runsAvx2(Kernel kernel)
{
    return kernel == Kernel::Avx2 || (kernel == Kernel::Fastest && kernelAvailable(Kernel::Avx2));
}
