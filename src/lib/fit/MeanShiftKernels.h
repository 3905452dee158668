#pragma once
// The vector variants of meanShiftSums (MeanShift.h), for MeanShift.cpp.

#include "fit/MeanShift.h"

// Kernel::Avx2 (MeanShiftAvx2.cpp).
void meanShiftSumsAvx2(const WeightedMap* maps, int count, int w, double* S, double* Sx,
                       double* Sy);
