#include "AllocationCounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#include <pthread.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LQ_NO_ALLOCATION_COUNTING 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LQ_NO_ALLOCATION_COUNTING 1
#endif

namespace {
// Only the thread that started counting is counted: OpenCV's worker threads
// and the like may allocate at any time, and the paths measured here run on
// the caller's thread.
std::atomic<bool> counting{false};
std::atomic<pthread_t> countingThread{};
std::atomic<long> allocations{0};

inline void note()
{
    if (counting.load(std::memory_order_relaxed) &&
        pthread_equal(pthread_self(), countingThread.load(std::memory_order_relaxed)))
        allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

#if !defined(LQ_NO_ALLOCATION_COUNTING) && defined(__GLIBC__)

#include "MallocInterposers.inc"

bool allocationCountingSupported() { return true; }

#else

bool allocationCountingSupported() { return false; }

#endif

void startCountingAllocations()
{
    allocations.store(0);
    countingThread.store(pthread_self());
    counting.store(true);
}

long stopCountingAllocations()
{
    counting.store(false);
    return allocations.load();
}
