/*
 * Turns failures into pending Python exceptions and returns nullptr, so an entry point can write
 * `return raise_...(...)`. Core error kinds map to RuntimeError or ValueError with a kind prefix,
 * and merge and value errors go through the same text builder. Every message is decoded from UTF-8
 * with replacement, so stray bytes in a path show as U+FFFD and never turn into a
 * UnicodeDecodeError. The internal-error type is a process-wide global that
 * init_internal_error_type creates once; raise_internal_error reads it at raise time.
 */
#include "python/errors.h"

#include <string>

namespace qv::py {
namespace {

// Stays null until init_internal_error_type succeeds; after that it holds the type's only
// reference this module keeps.
PyObject* g_internal_error = nullptr;

PyObject* raise_text(PyObject* type, std::string_view prefix, std::string_view text) {
  std::string message;
  message.reserve(prefix.size() + text.size());
  message.append(prefix).append(text);
  // The message is the exception's single argument; texts from the file
  // system may hold bytes that are not UTF-8, which must not turn the report
  // of one error into another error.
  PyObject* value = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  // With "replace", bad bytes cannot make decoding fail, so a null here leaves the decoder's own
  // error pending instead of the intended one.
  if (value == nullptr) return nullptr;
  PyErr_SetObject(type, value);
  Py_DECREF(value);
  return nullptr;
}

}  // namespace

bool init_internal_error_type() {
  // A second call creates no second type, so the class object stays the same across module
  // creations.
  if (g_internal_error != nullptr) return true;
  g_internal_error = PyErr_NewExceptionWithDoc(
      "_qv_py.InternalError",
      "A fault inside the _qv_py extension module (a bug, not a user error).\n\n"
      "Derives from BaseException so that `except Exception` does not hide it.",
      PyExc_BaseException, nullptr);
  return g_internal_error != nullptr;
}

PyObject* internal_error_type() { return g_internal_error; }

PyObject* raise_core_error(const CoreError& error) {
  switch (error.kind) {
    case ErrorKind::kIo: return raise_text(PyExc_RuntimeError, "io: ", error.message);
    case ErrorKind::kJson: return raise_text(PyExc_ValueError, "manifest: ", error.message);
    case ErrorKind::kHex: return raise_text(PyExc_ValueError, "hex: ", error.message);
    case ErrorKind::kInvalidDigest: return raise_text(PyExc_ValueError, "invalid digest: ", error.message);
    case ErrorKind::kIntegrity: return raise_text(PyExc_RuntimeError, "integrity: ", error.message);
    case ErrorKind::kNotImplemented: return raise_text(PyExc_RuntimeError, "not yet implemented: ", error.message);
  }
  // Reached only for a kind value that no case above names; it raises the internal error rather
  // than a user-facing type.
  return raise_internal_error("core error of unknown kind: " + error.message);
}

PyObject* raise_merge_error(std::string_view text) { return raise_text(PyExc_RuntimeError, "merge: ", text); }

PyObject* raise_value_error(std::string_view text) { return raise_text(PyExc_ValueError, "", text); }

PyObject* raise_internal_error(std::string_view text) noexcept {
  // Before the type exists, for example when module creation fails partway, SystemError stands in
  // so a Python error is still set.
  PyObject* type = g_internal_error != nullptr ? g_internal_error : PyExc_SystemError;
  PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (value == nullptr) return nullptr;
  PyErr_SetObject(type, value);
  Py_DECREF(value);
  return nullptr;
}

}  // namespace qv::py
