// The AVX2 variant of the shape model's Jacobian rows: the plain loops
// compiled for AVX2.

#include "model/ShapeModelKernels.h"
#include "simd/VectorKernel.h"

#if defined(LQ_X86_KERNELS)

LQ_TARGET("avx2") void writeJacobianRowsAvx2(const JacobianParts& parts, double* J, size_t jStep)
{
    jacobianRows(parts, J, jStep);
}

#endif
