// Work run beside the calling thread, on a second processor when there is one.
#pragma once

#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/processors.h"

namespace qv {

// Starts `work` on a thread of its own when this process may use more than one
// processor and a thread can be had; otherwise it runs in join(). join() (or
// the destructor) waits for it and throws again on the calling thread what it
// threw, so that an exception never ends the helper thread (which would end
// the process). Not copyable or movable.
class Beside {
 public:
  explicit Beside(std::function<void()> work) : work_(std::move(work)) {
    if (available_cpus() < 2) return;
    try {
      thread_ = std::thread([this] {
        try {
          work_();
        } catch (...) {
          thrown_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: join() runs it.
    }
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    if (thread_.joinable()) thread_.join();
  }

  void join() {
    if (done_) return;
    done_ = true;
    if (!thread_.joinable()) {
      work_();
      return;
    }
    thread_.join();
    if (thrown_) std::rethrow_exception(thrown_);
  }

 private:
  std::function<void()> work_;
  std::thread thread_;
  std::exception_ptr thrown_;
  bool done_ = false;
};

}  // namespace qv
