// merge_images(store, a, b, *, alpha=None, dare_p=None, seed=None, text_merge=None, progress=None) -> dict
//
// merge with more say and more to report: the tuning is keyword-only, text
// files may be merged line by line, and the result adds the model merge's
// other two flags and the counts of the merged-effects record.
#include <optional>

#include "core/digest.h"
#include "core/error.h"
#include "core/store.h"
#include "merge/engine.h"
#include "merge/merge_types.h"
#include "python/calls.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/merge_report.h"
#include "python/native_call.h"

namespace qv::py {
namespace {

constexpr const char* kParams[] = {"store", "a", "b", "alpha", "dare_p", "seed", "text_merge", "progress"};
constexpr Signature kSignature{"merge_images", kParams, 3, 3};

// None or omitted -> whole files; "lines" -> line by line. Anything else raises.
std::optional<TextMerge> text_merge_arg(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return TextMerge::kWhole;
  auto text = str_arg(obj, "text_merge");
  if (!text) return std::nullopt;
  if (*text == "lines") return TextMerge::kLines;
  PyErr_Format(PyExc_ValueError, "argument 'text_merge': expected None or 'lines', got %R", obj);
  return std::nullopt;
}

PyObject* effects_dict(const EffectsSummary& s) {
  Ref dict(PyDict_New());
  if (!dict || !put_item(dict.get(), "a_entries", PyLong_FromUnsignedLongLong(s.a_entries)) ||
      !put_item(dict.get(), "b_entries", PyLong_FromUnsignedLongLong(s.b_entries)) ||
      !put_item(dict.get(), "b_irreversible_cached", PyLong_FromUnsignedLongLong(s.b_irreversible_cached))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* merge_images_impl(const QvStore& store, const Digest& a, const Digest& b, const MergeOptions& options,
                            PyObject* callback) {
  auto report = run_merge(store, a, b, options, callback);
  if (!report) return nullptr;
  Ref dict(merge_report_dict(*report));
  // merge's keys first, then what only this call reports.
  if (!dict || !put_item(dict.get(), "model_kept_side", PyBool_FromLong(report->model.kept_side ? 1 : 0)) ||
      !put_item(dict.get(), "model_conflicted", PyBool_FromLong(report->model.conflicted ? 1 : 0)) ||
      !put_item(dict.get(), "effects_summary", effects_dict(report->effects_summary))) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* merge_images(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* p[8];
    if (!bind_arguments(kSignature, args, nargs, kwnames, p)) return nullptr;
    auto store = store_arg(p[0], "store");
    if (!store) return nullptr;
    auto a_text = str_arg(p[1], "a");
    if (!a_text) return nullptr;
    auto b_text = str_arg(p[2], "b");
    if (!b_text) return nullptr;
    MergeOptions options;
    auto alpha = f32_arg(p[3], "alpha", kDefaultAlpha);
    if (!alpha) return nullptr;
    auto dare_p = f64_arg(p[4], "dare_p", kDefaultDareP);
    if (!dare_p) return nullptr;
    auto seed = u64_arg(p[5], "seed", kDefaultSeed);
    if (!seed) return nullptr;
    auto text_merge = text_merge_arg(p[6]);
    if (!text_merge) return nullptr;
    PyObject* callback = nullptr;
    if (!progress_arg(p[7], "progress", callback)) return nullptr;
    auto a = parse_digest(*a_text);
    if (!a) return raise_core_error(a.error());
    auto b = parse_digest(*b_text);
    if (!b) return raise_core_error(b.error());
    options.alpha = *alpha;
    options.dare_p = *dare_p;
    options.seed = *seed;
    options.text_merge = *text_merge;
    return merge_images_impl(*store, *a, *b, options, callback);
  });
}

}  // namespace qv::py
