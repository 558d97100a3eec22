// Running native work without the interpreter lock.
//
// Every call converts its arguments while it holds the GIL, then runs the
// work on C++ values only, with the GIL released, and takes it back to build
// its result. Short work (reading a record) runs on the calling thread
// (without_gil). Long work (capture, restore, merge, verify) runs on a thread
// of its own while the calling thread waits, waking about twenty times a
// second to take the GIL, check for pending signals (Ctrl-C) and call the
// caller's progress callback at most ten times a second; a signal or an
// exception from the callback cancels the work through its Progress and
// becomes the call's exception once the work has stopped.
//
// The work must never touch a Python object. A C++ exception it throws is
// thrown again on the calling thread once the work has ended.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/progress.h"
#include "python/py.h"

namespace qv::py {

// Runs work() with the GIL released on the calling thread.
template <class F>
auto without_gil(F&& work) -> std::invoke_result_t<F&> {
  PyThreadState* state = PyEval_SaveThread();
  struct Restore {
    PyThreadState* s;
    ~Restore() { PyEval_RestoreThread(s); }
  } restore{state};
  return work();
}

// Runs work() on a worker thread as described above. Returns true when it
// ran to its end: the callback (if any) was then called once more with the
// final counts. Returns false with a Python exception set when it was
// cancelled (KeyboardInterrupt, or what the callback raised) or when the
// final callback raised. `callback` is null or a callable.
bool run_watched(Progress& progress, PyObject* callback, const std::function<void()>& work);

// The keyword-only `progress` argument: None or omitted -> null; a callable
// is returned borrowed; anything else raises TypeError naming the argument.
bool progress_arg(PyObject* obj, const char* name, PyObject*& callback);

// A pending Python exception taken aside, to be raised later (or dropped).
// Lets a call convert all its arguments first and still report a bad one at
// the point of its steps where that value is used.
class StashedError {
 public:
  StashedError() = default;
  StashedError(const StashedError&) = delete;
  StashedError& operator=(const StashedError&) = delete;
  ~StashedError() { drop(); }
  void take();      // the pending exception -> here
  void restore();   // here -> pending again; returns nothing
  void drop();
  explicit operator bool() const { return type_ != nullptr; }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// Adds a note to the pending exception (Python 3.11's add_note), to say which
// image, path or blob a failure concerned. The message of the exception stays
// as it is. Keeps the pending exception if adding the note fails.
void add_note(std::string_view note);

}  // namespace qv::py
