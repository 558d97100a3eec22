// merge(store, a, b, alpha=None, dare_p=None, seed=None) -> dict
#include "core/digest.h"
#include "core/error.h"
#include "core/file_util.h"
#include "core/progress.h"
#include "core/store.h"
#include "merge/engine.h"
#include "merge/merge_types.h"
#include "python/calls.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/native_call.h"
#include "python/merge_report.h"

namespace qv::py {
namespace {

// Exposes the three-way image merge to Python and turns its report into a dict. merge converts its
// arguments and parses both digests, and merge_impl copies the tuning into MergeOptions. run_merge
// then attaches a Progress, runs merge_images through run_watched with an optional callback, and
// raises on failure. merge_report_dict and run_merge sit outside the anonymous namespace, so other
// calls can reuse them.
constexpr const char* kParams[] = {"store", "a", "b", "alpha", "dare_p", "seed"};
constexpr Signature kSignature{"merge", kParams, 3, 6};

// The three tuning values after conversion, with their defaults already applied.
struct MergeTuning {
  float alpha;
  double dare_p;
  uint64_t seed;
};

// x_digest is optional in WorldConflict and becomes None when absent; path, a_digest and b_digest
// are always strings.
PyObject* conflict_dict(const WorldConflict& c) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  PyObject* x = c.x_digest ? str_from_utf8(c.x_digest->as_str()) : Py_NewRef(Py_None);
  if (!put_item(dict.get(), "path", str_from_utf8(c.path)) ||
      !put_item(dict.get(), "a_digest", str_from_utf8(c.a_digest.as_str())) ||
      !put_item(dict.get(), "b_digest", str_from_utf8(c.b_digest.as_str())) || !put_item(dict.get(), "x_digest", x)) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace

// The conflict list is filled first by appending, so a report with no conflicts gives an empty
// list.
PyObject* merge_report_dict(const MergeReport& report) {
  Ref conflicts(PyList_New(0));
  if (!conflicts) return nullptr;
  for (const WorldConflict& c : report.world.conflicts) {
    Ref item(conflict_dict(c));
    if (!item || PyList_Append(conflicts.get(), item.get()) < 0) return nullptr;
  }
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  // Insertion order is the documented key order.
  if (!put_item(dict.get(), "merged_cid", str_from_utf8(report.merged_cid.as_str())) ||
      !put_item(dict.get(), "ancestor", str_from_utf8(report.ancestor.as_str())) ||
      !put_item(dict.get(), "overall", str_from_utf8(merge_status_text(report.overall))) ||
      !put_item(dict.get(), "world_conflicts", conflicts.release()) ||
      !put_item(dict.get(), "trace_summary", str_from_utf8(report.trace.summary)) ||
      !put_item(dict.get(), "model_applied_task_arithmetic",
                PyBool_FromLong(report.model.applied_task_arithmetic ? 1 : 0))) {
    return nullptr;
  }
  return dict.release();
}

// Returns nullopt with a Python error set in either failure case: run_watched returning false, or
// merge_images returning a MergeError. A MergeError is raised with a note naming both images and
// the store root.
std::optional<MergeReport> run_merge(const QvStore& store, const Digest& a, const Digest& b, MergeOptions options,
                                     PyObject* callback) {
  DefaultSummarizer summarizer;  // no state, and never calls into Python
  Progress progress;
  options.progress = &progress;
  std::optional<std::expected<MergeReport, MergeError>> out;
  // out is assigned only inside the watched lambda, and it is read below only after run_watched
  // has succeeded.
  if (!run_watched(progress, callback, [&] { out = merge_images(store, a, b, summarizer, options, std::nullopt); })) {
    return std::nullopt;
  }
  if (!*out) {
    raise_merge_error(out->error().text());
    add_note("merge of image " + b.as_str() + " into image " + a.as_str() + " in store " + path_text(store.root()));
    return std::nullopt;
  }
  return std::move(**out);
}

namespace {

PyObject* merge_impl(const QvStore& store, const Digest& a, const Digest& b, const MergeTuning& tuning) {
  MergeOptions options;
  options.alpha = tuning.alpha;
  options.dare_p = tuning.dare_p;
  options.seed = tuning.seed;
  // merge passes no progress callback.
  auto report = run_merge(store, a, b, options, nullptr);
  if (!report) return nullptr;
  return merge_report_dict(*report);
}

}  // namespace

PyObject* merge(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* p[6];
    if (!bind_arguments(kSignature, args, nargs, kwnames, p)) return nullptr;
    auto store = store_arg(p[0], "store");
    if (!store) return nullptr;
    auto a_text = str_arg(p[1], "a");
    if (!a_text) return nullptr;
    auto b_text = str_arg(p[2], "b");
    if (!b_text) return nullptr;
    auto alpha = f32_arg(p[3], "alpha", kDefaultAlpha);
    if (!alpha) return nullptr;
    auto dare_p = f64_arg(p[4], "dare_p", kDefaultDareP);
    if (!dare_p) return nullptr;
    auto seed = u64_arg(p[5], "seed", kDefaultSeed);
    if (!seed) return nullptr;
    // The ids are parsed only after every tuning argument has converted, so a bad argument type is
    // reported before a malformed id.
    auto a = parse_digest(*a_text);
    if (!a) return raise_core_error(a.error());
    auto b = parse_digest(*b_text);
    if (!b) return raise_core_error(b.error());
    return merge_impl(*store, *a, *b, MergeTuning{*alpha, *dare_p, *seed});
  });
}

}  // namespace qv::py
