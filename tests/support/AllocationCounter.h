#pragma once
// Counts heap allocations made while a piece of code runs, to check that
// per-frame paths allocate nothing in the steady state.
//
// Linking this unit replaces malloc, calloc, realloc, posix_memalign,
// aligned_alloc and memalign for the whole test program (operator new and
// OpenCV's allocator go through them); they forward to glibc's allocator.
// Sanitizer builds bring their own allocator, so counting is not supported
// there: check allocationCountingSupported() and GTEST_SKIP() otherwise.
//
// Usage:
//     model.computeShape2D(local, global, shape);   // warm-up: sizes settle
//     EXPECT_EQ(countAllocations([&] { model.computeShape2D(local, global, shape); }), 0);
// Keep gtest assertions out of the counted function: they allocate.

bool allocationCountingSupported();
void startCountingAllocations();
// Returns the number of allocations the starting thread made since the
// matching start (other threads are not counted).
long stopCountingAllocations();

template <typename Function>
long countAllocations(Function&& function)
{
    startCountingAllocations();
    function();
    return stopCountingAllocations();
}
