/*
 * Workers draw indices from one shared atomic counter, so a slow index holds up only its own
 * worker, and a failure is kept by index until the loop ends.
 */
#include "Parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

int workerCount(int threads)
{
    if (threads > 0)
        return threads;
    const unsigned cores = std::thread::hardware_concurrency();
    // The standard lets hardware_concurrency return 0 when the count is unknown.
    return cores > 0 ? static_cast<int>(cores) : 1;
}

void parallelFor(int count, int threads, const std::function<void(int, int)>& body)
{
    if (count <= 0)
        return;
    const int workers = std::min(workerCount(threads), count);
    std::vector<std::exception_ptr> errors(count);
    std::atomic<int> next{0};
    auto run = [&](int worker) {
        for (int i = next++; i < count; i = next++) {
            try {
                body(i, worker);
            } catch (...) {
                // The worker goes on with the next index; a slot has one writer, so no lock is
                // needed.
                errors[i] = std::current_exception();
            }
        }
    };
    if (workers == 1) {
        run(0);
    } else {
        std::vector<std::thread> pool;
        for (int w = 0; w < workers; ++w)
            pool.emplace_back(run, w);
        for (std::thread& t : pool)
            t.join();
    }
    for (const std::exception_ptr& e : errors)
        if (e)
            std::rethrow_exception(e);
}
