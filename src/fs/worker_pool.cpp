/*
 * Runs fn once for each index below n on up to `workers` threads, the caller included, each thread
 * claiming the next index from a shared atomic counter until none remain.
 */
#include "fs/worker_pool.h"

#include <atomic>

namespace qv {

unsigned default_file_workers() { return 2 * available_cpus(); }

void parallel_for(size_t n, unsigned workers, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (workers < 1) workers = 1;
  // For example, n = 3 with 8 workers runs only two extra threads besides the caller.
  if (workers > n) workers = static_cast<unsigned>(n);
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (;;) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      fn(i);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (unsigned w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(run);
    } catch (...) {
      break;  // the threads already started and this one finish the work
    }
  }
  run();
  for (auto& t : threads) t.join();
}

}  // namespace qv
