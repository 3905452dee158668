/*
 * Ranks the kernel variants by width and checks what the build and processor support, so that a
 * routine's widest variant and the machine together settle which kernel runs.
 */
#include "simd/KernelChoice.h"

#include <opencv2/core.hpp>

namespace {

// Vector variants from the narrowest to the widest.
int width(Kernel kernel)
{
    switch (kernel) {
    case Kernel::Avx2: return 1;
    case Kernel::Avx512Vnni: return 2;
    default: return 0;
    }
}

} // namespace

bool kernelAvailable(Kernel kernel)
{
    switch (kernel) {
    case Kernel::Fastest:
    case Kernel::Plain:
        return true;
#if defined(LQ_X86_KERNELS)
    case Kernel::Avx2:
        return __builtin_cpu_supports("avx2");
    case Kernel::Avx512Vnni:
        // Its kernels finish their sums with the AVX2 ones.
        return __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx2");
#else
    default:
        return false;
#endif
    }
    return false;
}

Kernel variantToRun(Kernel choice, Kernel widest)
{
    if (choice == Kernel::Fastest) {
        // Tried from the widest down. With widest Avx2 on a processor that has VNNI, width 2
        // exceeds 1, so Avx512Vnni is passed over and Avx2 runs.
        for (const Kernel kernel : {Kernel::Avx512Vnni, Kernel::Avx2})
            if (width(kernel) <= width(widest) && kernelAvailable(kernel))
                return kernel;
        return Kernel::Plain;
    }
    // A variant named outright is never swapped for a narrower one.
    CV_Assert(kernelAvailable(choice) && width(choice) <= width(widest));
    return choice;
}
