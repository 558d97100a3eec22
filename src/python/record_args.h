// Conversions of the record arguments of snapshot_child: recorded side effects
// (a list of dicts -> ledger bytes) and a model delta (a dict shaped like the
// "diff" object of a model-diff document -> ModelDiff).
//
// Both run during argument conversion, before anything is stored, so a bad
// entry never costs a capture. A problem inside the value is a ValueError
// naming where it is ("effects[2]: ...", "model_diff: params['w'][3]: ...");
// a wrong type of the argument itself is the usual "argument '{name}': "
// TypeError. Everything here needs the GIL.
#pragma once

#include <optional>
#include <string>

#include "model/model_diff.h"
#include "python/py.h"

namespace qv::py {

// None or omitted -> `ledger` left empty (the caller stores the snapshot's
// own empty ledger). Otherwise the complete ledger text: the header line
// {"kind":"effects.ledger.v1","entries":N} and one compact line per entry
// with keys in byte order, each ending in a line feed.
// Returns false with a Python error set.
bool effects_arg(PyObject* obj, const char* name, std::optional<std::string>& ledger);

// None or omitted -> `diff` left empty. Otherwise the converted delta, in
// canonical order with LoRA shapes checked (an Integrity error otherwise).
// Returns false with a Python error set.
bool model_diff_arg(PyObject* obj, const char* name, std::optional<ModelDiff>& diff);

}  // namespace qv::py
