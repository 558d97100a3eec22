#include "python/native_call.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "python/convert.h"

namespace qv::py {
namespace {

using Clock = std::chrono::steady_clock;
// How often the waiting thread wakes: a Ctrl-C is noticed within this time
// (plus the time the work takes to reach its next check).
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// Callbacks at most this often, besides the final one.
constexpr auto kReportInterval = std::chrono::milliseconds(100);

// Calls callback(phase, done, total); false with the exception set when it raised.
bool report(PyObject* callback, const Progress::Snapshot& s) {
  Ref phase(PyUnicode_DecodeUTF8(s.phase.data(), static_cast<Py_ssize_t>(s.phase.size()), "replace"));
  if (!phase) return false;
  Ref done(PyLong_FromUnsignedLongLong(s.done));
  if (!done) return false;
  Ref total(PyLong_FromUnsignedLongLong(s.total));
  if (!total) return false;
  Ref result(PyObject_CallFunctionObjArgs(callback, phase.get(), done.get(), total.get(), nullptr));
  return static_cast<bool>(result);
}

}  // namespace

bool run_watched(Progress& progress, PyObject* callback, const std::function<void()>& work) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // guarded by mu
  std::exception_ptr thrown;  // set by the worker before finished
  std::optional<std::thread> worker;
  try {
    worker.emplace([&] {
      // An exception must not end the thread (that would end the process):
      // it is thrown again on the calling thread, where guarded() reports it.
      try {
        work();
      } catch (...) {
        thrown = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mu);
      finished = true;
      cv.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had: run it here, still without the GIL, but then
    // nothing watches for Ctrl-C until it ends.
    without_gil(work);
    finished = true;
  }

  bool failed = false;
  if (worker) {
    auto last_report = Clock::now();
    PyThreadState* state = PyEval_SaveThread();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu);
        if (cv.wait_for(lock, kPollInterval, [&] { return finished; })) break;
      }
      if (failed) continue;  // cancelled: wait for the work to reach its next check
      PyEval_RestoreThread(state);
      if (PyErr_CheckSignals() < 0) {
        failed = true;
      } else if (callback != nullptr && Clock::now() - last_report >= kReportInterval) {
        last_report = Clock::now();
        failed = !report(callback, progress.snapshot());
      }
      if (failed) progress.cancel();
      // The exception (if any) stays pending on this thread while it waits.
      state = PyEval_SaveThread();
    }
    worker->join();
    PyEval_RestoreThread(state);
  }
  if (thrown) {
    if (failed) PyErr_Clear();  // the fault is what gets reported
    std::rethrow_exception(thrown);
  }
  if (failed) return false;
  if (callback != nullptr) return report(callback, progress.snapshot());
  return true;
}

bool progress_arg(PyObject* obj, const char* name, PyObject*& callback) {
  callback = nullptr;
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyCallable_Check(obj)) {
    raise_conversion_error(obj, "Callable");
    name_argument_error(name);
    return false;
  }
  callback = obj;
  return true;
}

// PyErr_Fetch/Restore are deprecated from 3.12 on, but their replacements are
// not in the 3.11 stable ABI this module is built for.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
void StashedError::take() {
  drop();
  PyErr_Fetch(&type_, &value_, &traceback_);
}

void StashedError::restore() {
  PyErr_Restore(type_, value_, traceback_);
  type_ = value_ = traceback_ = nullptr;
}

void StashedError::drop() {
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
  type_ = value_ = traceback_ = nullptr;
}

void add_note(std::string_view note) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Ref text(PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace"));
    Ref result(text ? PyObject_CallMethod(value, "add_note", "O", text.get()) : nullptr);
    if (!result) PyErr_Clear();  // the note is a courtesy; the original error matters
  }
  PyErr_Restore(type, value, traceback);
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace qv::py
