// Progress counters and a cancel flag shared between long native work
// (capture, restore, merge, verify) and the thread that waits for it.
//
// The work updates the counters and polls cancelled() at every entry or blob;
// the waiting thread reads a snapshot now and then and may call cancel(). A
// cancelled operation stops at its next check and returns cancelled_error(),
// leaving the store as a failure at that point would (blobs complete or
// absent, no manifest for an unfinished image, no partial restore target).
//
// Thread-safety: every member may be called from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {

class Progress {
 public:
  struct Snapshot {
    std::string phase;
    uint64_t done = 0;
    uint64_t total = 0;
  };

  // Starts a phase ("walk", "store", "restore", "verify", ...) with its total
  // (0 when not known yet); the done count starts again at 0.
  void begin(std::string_view phase, uint64_t total) {
    std::lock_guard<std::mutex> lock(mu_);
    phase_.assign(phase);
    done_.store(0, std::memory_order_relaxed);
    total_.store(total, std::memory_order_relaxed);
  }
  void add_total(uint64_t n) { total_.fetch_add(n, std::memory_order_relaxed); }
  void add(uint64_t n) { done_.fetch_add(n, std::memory_order_relaxed); }

  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  Snapshot snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return Snapshot{phase_, done_.load(std::memory_order_relaxed), total_.load(std::memory_order_relaxed)};
  }

 private:
  mutable std::mutex mu_;
  std::string phase_;  // guarded by mu_
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> total_{0};
  std::atomic<bool> cancelled_{false};
};

// The error a cancelled operation returns. Callers that cancelled know why
// (they hold the Progress) and report their own reason instead.
inline std::unexpected<CoreError> cancelled_error() { return io_error("operation cancelled"); }

// True when work reporting to `p` (possibly null) should stop.
inline bool cancel_requested(const Progress* p) { return p != nullptr && p->cancelled(); }

}  // namespace qv
