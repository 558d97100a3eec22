// verify(store, cid=None, repair=False, *, progress=None) -> report dict
#include "core/digest.h"
#include "core/error.h"
#include "core/file_util.h"
#include "core/progress.h"
#include "core/store.h"
#include "core/verify.h"
#include "python/calls.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/image_args.h"
#include "python/native_call.h"

namespace qv::py {
namespace {

// Signature: verify(store, cid=None, repair=False, *, progress=None): one required argument, three
// that may be positional, and progress only by keyword.
constexpr const char* kParams[] = {"store", "cid", "repair", "progress"};
constexpr Signature kSignature{"verify", kParams, 1, 3};

// An empty field becomes None rather than "", so a problem with no path, blob or image reports
// None for it.
PyObject* text_or_none(const std::string& s) { return s.empty() ? Py_NewRef(Py_None) : str_from_utf8(s); }

// Builds {"ok", "checked", "problems", "repairs"}; put_item takes each new value, and on any
// failure the Refs drop the partly built objects and nullptr returns with the exception pending.
PyObject* report_dict(const VerifyReport& r) {
  Ref checked(PyDict_New());
  if (!checked || !put_item(checked.get(), "blobs", PyLong_FromUnsignedLongLong(r.blobs)) ||
      !put_item(checked.get(), "compressed_bytes", PyLong_FromUnsignedLongLong(r.compressed_bytes)) ||
      !put_item(checked.get(), "content_bytes", PyLong_FromUnsignedLongLong(r.content_bytes)) ||
      !put_item(checked.get(), "manifest_copies", PyLong_FromUnsignedLongLong(r.manifest_copies)) ||
      !put_item(checked.get(), "images", PyLong_FromUnsignedLongLong(r.images)) ||
      !put_item(checked.get(), "references", PyLong_FromUnsignedLongLong(r.references)) ||
      !put_item(checked.get(), "temporaries", PyLong_FromUnsignedLongLong(r.temporaries))) {
    return nullptr;
  }
  Ref problems(PyList_New(0));
  if (!problems) return nullptr;
  for (const VerifyProblem& p : r.problems) {
    Ref item(PyDict_New());
    if (!item || !put_item(item.get(), "kind", str_from_utf8(p.kind)) ||
        !put_item(item.get(), "path", text_or_none(p.path)) || !put_item(item.get(), "blob", text_or_none(p.blob)) ||
        !put_item(item.get(), "image", text_or_none(p.image)) ||
        !put_item(item.get(), "detail", str_from_bytes_lossy(p.detail)) ||
        PyList_Append(problems.get(), item.get()) < 0) {
      return nullptr;
    }
  }
  Ref repairs(PyList_New(0));
  if (!repairs) return nullptr;
  for (const VerifyRepair& p : r.repairs) {
    Ref item(PyDict_New());
    if (!item || !put_item(item.get(), "action", str_from_utf8(p.action)) ||
        !put_item(item.get(), "path", str_from_bytes_lossy(p.path)) || PyList_Append(repairs.get(), item.get()) < 0) {
      return nullptr;
    }
  }
  Ref dict(PyDict_New());
  // ok depends only on problems being empty: a run that made repairs but found no problems reports
  // True.
  if (!dict || !put_item(dict.get(), "ok", PyBool_FromLong(r.problems.empty())) ||
      !put_item(dict.get(), "checked", checked.release()) || !put_item(dict.get(), "problems", problems.release()) ||
      !put_item(dict.get(), "repairs", repairs.release())) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* verify(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    if (!bind_arguments(kSignature, args, nargs, kwnames, a)) return nullptr;
    auto store = store_arg(a[0], "store");
    if (!store) return nullptr;
    VerifyOptions options;
    std::optional<std::string_view> cid;
    // Without cid, verify_store gets no image and checks the whole store.
    if (a[1] != nullptr && a[1] != Py_None) {
      cid = str_arg(a[1], "cid");
      if (!cid) return nullptr;
    }
    // Only a real bool is accepted, so repair=1 raises a named TypeError; when repair is omitted,
    // VerifyOptions keeps its default.
    if (a[2] != nullptr) {
      if (!PyBool_Check(a[2])) {
        raise_conversion_error(a[2], "bool");
        name_argument_error("repair");
        return nullptr;
      }
      options.repair = a[2] == Py_True;
    }
    PyObject* callback = nullptr;
    if (!progress_arg(a[3], "progress", callback)) return nullptr;
    // The digest text is parsed only after every argument has passed its type check.
    if (cid) {
      auto id = digest_arg(*cid);
      if (!id) return nullptr;
      options.image = std::move(*id);
    }

    Progress progress;
    options.progress = &progress;
    std::optional<Result<VerifyReport>> report;
    // run_watched returns false when Ctrl-C or the progress callable raised; that exception is the
    // one left pending, and report may still be unset.
    if (!run_watched(progress, callback, [&] { report = verify_store(*store, options); })) return nullptr;
    if (!*report) {
      // When a single image was checked, the error is mapped with that image and the store;
      // otherwise a note naming the store root is added to the core error.
      if (options.image) return raise_image_error(*store, *options.image, report->error());
      raise_core_error(report->error());
      add_note("verifying store " + path_text(store->root()));
      return nullptr;
    }
    return report_dict(**report);
  });
}

}  // namespace qv::py
