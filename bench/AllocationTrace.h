#pragma once
// Heap allocation counter for the benchmark programs. Linking this unit
// replaces malloc, calloc, realloc and the aligned allocators of the program
// (operator new and OpenCV's allocator go through them). While a trace runs,
// every allocation of any thread is counted and its call stack is recorded,
// so that the allocations can afterwards be told apart by where they come
// from: our code (directly, or matrix storage our code asked OpenCV for) or
// OpenCV's own temporaries inside one of its calls.

#include <map>
#include <string>

struct AllocationReport {
    long total = 0;
    long ours = 0;         // new/malloc in our code, or matrix storage our code asked for
    long opencv = 0;       // temporaries inside an OpenCV operation
    long unrecorded = 0;   // more allocations than the trace has room for
    // "ours: FUNCTION" or "OpenCV: ENTRY (from FUNCTION)" -> count
    std::map<std::string, long> sites;
};

bool allocationTracingSupported();
void startAllocationTrace();
AllocationReport stopAllocationTrace();
