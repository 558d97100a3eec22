// What the merge calls share: the model-merge tuning defaults and the dict
// that reports a merge.
//
// Needs the GIL.
#pragma once

#include <cstdint>
#include <optional>

#include "core/digest.h"
#include "core/store.h"
#include "merge/merge_types.h"
#include "python/py.h"

namespace qv::py {

// The model-merge tuning used when the caller passes None or nothing.
inline constexpr float kDefaultAlpha = 0.5f;
inline constexpr double kDefaultDareP = 0.7;
inline constexpr uint64_t kDefaultSeed = 0;

// merge's result: a new dict with "merged_cid", "ancestor", "overall",
// "world_conflicts", "trace_summary", "model_applied_task_arithmetic" in this
// order. nullptr with a Python error set on failure.
PyObject* merge_report_dict(const MergeReport& report);

// Merges b into a with the default summarizer, without the GIL, on a watched
// thread (native_call.h): `callback` (null or a callable) gets the progress,
// Ctrl-C cancels. The report, or nothing with a Python exception set (a
// failed merge raises "merge: ..." with a note naming the images and store).
std::optional<MergeReport> run_merge(const QvStore& store, const Digest& a, const Digest& b, MergeOptions options,
                                     PyObject* callback);

}  // namespace qv::py
