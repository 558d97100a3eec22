// push(store, cid, ref, *, ...) -> str (the registry manifest digest)
// pull(store, ref, *, ...) -> str (the image id)
//
// Both keep the interpreter lock, as every call of the module does; signals
// are checked (and a progress callable called) while transfers run, so
// Ctrl-C or an exception from the callable stops a transfer.
#include <string>

#include "core/digest.h"
#include "core/error.h"
#include "core/store.h"
#include "python/calls.h"
#include "python/convert.h"
#include "python/errors.h"
#include "remote/pull.h"
#include "remote/push.h"
#include "remote/reference.h"

namespace qv::py {
namespace {

constexpr const char* kPushParams[] = {"store",   "cid",      "ref",   "username", "password",
                                       "ca_file", "insecure", "stats", "progress"};
constexpr Signature kPushSignature{"push", kPushParams, 3, 3};
constexpr const char* kPullParams[] = {"store", "ref", "username", "password", "ca_file", "insecure", "stats", "progress"};
constexpr Signature kPullSignature{"pull", kPullParams, 2, 2};

// None (or omitted) -> nullopt, str -> text; anything else raises TypeError.
bool optional_str_arg(PyObject* obj, const char* name, std::optional<std::string>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  auto text = str_arg(obj, name);
  if (!text) return false;
  out = std::string(*text);
  return true;
}

PyObject* stats_dict(const remote::TransferStats& s) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  const std::pair<const char*, uint64_t> items[] = {
      {"requests", s.requests}, {"bytes_sent", s.bytes_sent}, {"bytes_received", s.bytes_received},
      {"blobs", s.blobs},       {"packs", s.packs},           {"images", s.images},
  };
  for (const auto& [key, value] : items) {
    Ref v(PyLong_FromUnsignedLongLong(value));
    if (!v || PyDict_SetItemString(d.get(), key, v.get()) < 0) return nullptr;
  }
  return d.release();
}

// The keywords both calls share, converted in parameter order.
struct RemoteArgs {
  remote::RemoteOptions options;
  PyObject* stats = nullptr;     // borrowed dict to fill, or nullptr
  PyObject* progress = nullptr;  // borrowed callable, or nullptr
  bool python_error = false;     // set when the progress hook raised
};

bool convert_remote_args(PyObject* const* a, RemoteArgs& out) {
  std::optional<std::string> username, password, ca_file;
  if (!optional_str_arg(a[0], "username", username) || !optional_str_arg(a[1], "password", password) ||
      !optional_str_arg(a[2], "ca_file", ca_file)) {
    return false;
  }
  if (a[3] != nullptr && !PyBool_Check(a[3])) {
    raise_conversion_error(a[3], "bool");
    name_argument_error("insecure");
    return false;
  }
  out.options.insecure = a[3] == Py_True;
  if (a[4] != nullptr && a[4] != Py_None) {
    if (!PyDict_Check(a[4])) {
      raise_conversion_error(a[4], "dict");
      name_argument_error("stats");
      return false;
    }
    out.stats = a[4];
  }
  if (a[5] != nullptr && a[5] != Py_None) {
    if (!PyCallable_Check(a[5])) {
      raise_conversion_error(a[5], "Callable");
      name_argument_error("progress");
      return false;
    }
    out.progress = a[5];
  }
  if (username.has_value() != password.has_value()) {
    raise_value_error("username and password must be given together");
    return false;
  }
  if (username) out.options.credentials = remote::Credentials{*username, *password};
  if (ca_file) {
    auto path = path_from_text(*ca_file);
    if (!path) {
      raise_core_error(path.error());
      return false;
    }
    out.options.ca_file = path->native();
  }
  // Ctrl-C and the caller's callable get their turn while transfers run; an
  // exception from either stops the transfer and is what the call raises.
  out.options.progress = [&out](const remote::TransferStats& s) -> Status {
    if (PyErr_CheckSignals() < 0) {
      out.python_error = true;
      return io_error("interrupted");
    }
    if (out.progress != nullptr) {
      Ref d(stats_dict(s));
      Ref r(d ? PyObject_CallFunctionObjArgs(out.progress, d.get(), nullptr) : nullptr);
      if (!r) {
        out.python_error = true;
        return io_error("stopped by the progress callable");
      }
    }
    return {};
  };
  return true;
}

std::optional<remote::Reference> reference_arg(std::string_view text) {
  auto ref = remote::parse_reference(text);
  if (!ref) {
    raise_value_error("invalid reference '" + std::string(text) + "': " + ref.error());
    return std::nullopt;
  }
  return *ref;
}

// Fills the caller's stats dict, then reports the outcome.
PyObject* finish(RemoteArgs& args, const remote::TransferStats& stats, const CoreError* error,
                 const std::string& value) {
  if (args.stats != nullptr) {
    // Keep a pending exception across the update of the dict.
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    Ref d(stats_dict(stats));
    bool ok = d && PyDict_Update(args.stats, d.get()) == 0;
    if (type != nullptr) {
      PyErr_Restore(type, exc, tb);
    } else if (!ok) {
      return nullptr;
    }
  }
  if (args.python_error) return nullptr;
  if (error != nullptr) return raise_core_error(*error);
  return str_from_utf8(value);
}

PyObject* push_impl(const QvStore& store, std::string_view cid, std::string_view ref_text, RemoteArgs& args) {
  auto id = parse_digest(cid);
  if (!id) return raise_core_error(id.error());
  auto ref = reference_arg(ref_text);
  if (!ref) return nullptr;
  remote::TransferStats stats;
  auto pushed = remote::push_image(store, *id, *ref, args.options, stats);
  return finish(args, stats, pushed ? nullptr : &pushed.error(), pushed ? *pushed : std::string());
}

PyObject* pull_impl(const QvStore& store, std::string_view ref_text, RemoteArgs& args) {
  auto ref = reference_arg(ref_text);
  if (!ref) return nullptr;
  remote::TransferStats stats;
  auto pulled = remote::pull_image(store, *ref, args.options, stats);
  return finish(args, stats, pulled ? nullptr : &pulled.error(), pulled ? pulled->as_str() : std::string());
}

}  // namespace

PyObject* push(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[9];
    if (!bind_arguments(kPushSignature, args, nargs, kwnames, a)) return nullptr;
    auto store = store_arg(a[0], "store");
    if (!store) return nullptr;
    auto cid = str_arg(a[1], "cid");
    if (!cid) return nullptr;
    auto ref = str_arg(a[2], "ref");
    if (!ref) return nullptr;
    RemoteArgs remote_args;
    if (!convert_remote_args(a + 3, remote_args)) return nullptr;
    return push_impl(*store, *cid, *ref, remote_args);
  });
}

PyObject* pull(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[8];
    if (!bind_arguments(kPullSignature, args, nargs, kwnames, a)) return nullptr;
    auto store = store_arg(a[0], "store");
    if (!store) return nullptr;
    auto ref = str_arg(a[1], "ref");
    if (!ref) return nullptr;
    RemoteArgs remote_args;
    if (!convert_remote_args(a + 2, remote_args)) return nullptr;
    return pull_impl(*store, *ref, remote_args);
  });
}

}  // namespace qv::py
