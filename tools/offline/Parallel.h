#pragma once
// Deterministic parallel loop: each index is processed exactly once and
// writes only its own result slot, so the outcome does not depend on the
// number of threads or on their timing.

#include <functional>

// Number of worker threads for a request of `threads` (0: all cores).
int workerCount(int threads);

// Calls body(index, worker) for index in [0, count), spread over workers
// 0 .. workerCount(threads) - 1. Exceptions of a body are rethrown (the
// first by index) after all workers have stopped.
void parallelFor(int count, int threads, const std::function<void(int index, int worker)>& body);
