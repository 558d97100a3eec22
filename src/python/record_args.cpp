#include "python/record_args.h"

#include <cmath>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/json.h"
#include "merge/merge_types.h"
#include "python/convert.h"
#include "python/errors.h"

namespace qv::py {
namespace {

// The effects merge reads every ledger line with the JSON reader, which stops
// at this depth: a deeper entry would be stored fine and break every later merge.
constexpr int kMaxNesting = 128;

std::string type_name(PyObject* obj) {
  Ref name(PyType_GetName(Py_TYPE(obj)));
  Py_ssize_t size = 0;
  const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(text, static_cast<size_t>(size));
}

std::string repr_text(PyObject* obj) {
  Ref repr(PyObject_Repr(obj));
  Py_ssize_t size = 0;
  const char* text = repr ? PyUnicode_AsUTF8AndSize(repr.get(), &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "<" + type_name(obj) + " object>";
  }
  return std::string(text, static_cast<size_t>(size));
}

bool value_error(std::string_view text) {
  raise_value_error(text);
  return false;
}

// The UTF-8 text of a str; lone surrogates leave the interpreter's
// UnicodeEncodeError (a ValueError) pending.
bool utf8_of(PyObject* str, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

std::string key_segment(std::string_view key) {
  std::string s = "['";
  s.append(key).append("']");
  return s;
}

std::string index_segment(Py_ssize_t i) { return "[" + std::to_string(i) + "]"; }

bool is_array(PyObject* obj) { return PyList_Check(obj) || PyTuple_Check(obj); }

// A borrowed item of a list or tuple (checked by is_array).
PyObject* array_item(PyObject* array, Py_ssize_t i) {
  return PyList_Check(array) ? PyList_GetItem(array, i) : PyTuple_GetItem(array, i);
}

Py_ssize_t array_size(PyObject* array) { return PyList_Check(array) ? PyList_Size(array) : PyTuple_Size(array); }

// ------------------------------------------------------------- effects --

// Any JSON-representable Python value -> JsonValue. `where` names the value
// for messages ("effects[0]['args'][2]").
bool to_json(PyObject* obj, JsonValue& out, const std::string& where, int depth) {
  if (obj == Py_None) {
    out.v = nullptr;
    return true;
  }
  if (PyBool_Check(obj)) {
    out.v = obj == Py_True;
    return true;
  }
  if (PyLong_Check(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow == 0) {
      if (v >= 0) {
        out.v = static_cast<uint64_t>(v);
      } else {
        out.v = static_cast<int64_t>(v);
      }
      return true;
    }
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out.v = static_cast<uint64_t>(u);
        return true;
      }
      PyErr_Clear();
    }
    return value_error(where + ": integer " + repr_text(obj) + " does not fit in 64 bits");
  }
  if (PyFloat_Check(obj)) {
    const double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) return false;
    if (!std::isfinite(d)) return value_error(where + ": " + repr_text(obj) + " is not a finite number");
    out.v = d;
    return true;
  }
  if (PyUnicode_Check(obj)) {
    std::string text;
    if (!utf8_of(obj, text)) return false;
    out.v = std::move(text);
    return true;
  }
  if (is_array(obj) || PyDict_Check(obj)) {
    if (depth >= kMaxNesting) {
      return value_error(where + ": nested deeper than " + std::to_string(kMaxNesting) + " levels");
    }
  }
  if (is_array(obj)) {
    JsonValue::Array array;
    for (Py_ssize_t i = 0; i < array_size(obj); ++i) {
      PyObject* borrowed = array_item(obj, i);
      if (borrowed == nullptr) return false;
      Ref item(Py_NewRef(borrowed));
      JsonValue value;
      if (!to_json(item.get(), value, where + index_segment(i), depth + 1)) return false;
      array.push_back(std::move(value));
    }
    out.v = std::move(array);
    return true;
  }
  if (PyDict_Check(obj)) {
    JsonValue::Object object;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        return value_error(where + ": dict keys must be str, got " + repr_text(key));
      }
      std::string name;
      if (!utf8_of(key, name)) return false;
      Ref held(Py_NewRef(value));
      JsonValue member;
      if (!to_json(held.get(), member, where + key_segment(name), depth + 1)) return false;
      object.insert_or_assign(std::move(name), std::move(member));
    }
    out.v = std::move(object);
    return true;
  }
  return value_error(where + ": unsupported type '" + type_name(obj) +
                     "' (expected str, int, float, bool, None, list or dict)");
}

constexpr SideEffectClass kClasses[] = {SideEffectClass::kPure, SideEffectClass::kIdempotent,
                                        SideEffectClass::kIrreversible, SideEffectClass::kNetworkOnly};

bool known_class(std::string_view text) {
  for (SideEffectClass c : kClasses) {
    if (side_effect_class_text(c) == text) return true;
  }
  return false;
}

// ---------------------------------------------------------- model diff --

// Reads the dict form of a model delta; every failure is a ValueError
// "model_diff: {path}: {problem}".
class DiffReader {
 public:
  bool read(PyObject* obj, ModelDiff& out) {
    if (!PyDict_Check(obj)) return fail("", "expected a dict, got '" + type_name(obj) + "'");
    PyObject* kind_obj = field(obj, "kind", "");
    if (kind_obj == nullptr) return false;
    std::string kind;
    if (!text(kind_obj, "kind", kind)) return false;
    if (kind == "lora") {
      LoraDelta d;
      if (!keys(obj, "", {"kind", "adapters"}) || !adapters(obj, d)) return false;
      out = std::move(d);
    } else if (kind == "ia3") {
      IA3Delta d;
      if (!keys(obj, "", {"kind", "scaling"})) return false;
      PyObject* scaling = field(obj, "scaling", "");
      if (scaling == nullptr || !layer_map(scaling, "scaling", d.scaling)) return false;
      out = std::move(d);
    } else if (kind == "full") {
      FullDelta d;
      if (!keys(obj, "", {"kind", "params"})) return false;
      PyObject* params = field(obj, "params", "");
      if (params == nullptr || !param_map(params, "params", d.params)) return false;
      out = std::move(d);
    } else if (kind == "in-place-ttt") {
      InPlaceTttDelta d;
      if (!keys(obj, "", {"kind", "steps"}) || !steps(obj, d)) return false;
      out = std::move(d);
    } else {
      return fail("kind", "unknown kind '" + kind + "', expected one of 'lora', 'ia3', 'full', 'in-place-ttt'");
    }
    return true;
  }

 private:
  static bool fail(const std::string& path, const std::string& problem) {
    return value_error(path.empty() ? "model_diff: " + problem : "model_diff: " + path + ": " + problem);
  }

  // Every key must be a str and one of `allowed`: a misspelt key is a mistake, not data.
  static bool keys(PyObject* dict, const std::string& path, std::initializer_list<const char*> allowed) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) return fail(path, "keys must be str, got " + repr_text(key));
      bool known = false;
      for (const char* name : allowed) known = known || PyUnicode_CompareWithASCIIString(key, name) == 0;
      if (!known) return fail(path, "unexpected key " + repr_text(key));
    }
    return true;
  }

  static PyObject* field(PyObject* dict, const char* key, const std::string& path) {
    PyObject* value = PyDict_GetItemString(dict, key);  // borrowed
    if (value == nullptr) fail(path, std::string("missing key '") + key + "'");
    return value;
  }

  static bool text(PyObject* obj, const std::string& path, std::string& out) {
    if (!PyUnicode_Check(obj)) return fail(path, "expected a str, got '" + type_name(obj) + "'");
    return utf8_of(obj, out);
  }

  static bool u32(PyObject* obj, const std::string& path, uint32_t& out) {
    if (!PyLong_Check(obj) || PyBool_Check(obj)) return fail(path, "expected an int, got '" + type_name(obj) + "'");
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL) {
      return fail(path, repr_text(obj) + " is out of range (0 to 4294967295)");
    }
    out = static_cast<uint32_t>(v);
    return true;
  }

  // A one-dimensional buffer of float32 or float64 (a NumPy array, array.array):
  // real deltas are large, and a list of Python floats costs 30 bytes a value.
  static bool buffer_floats(PyObject* obj, const std::string& path, FloatVec& out) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_FORMAT | PyBUF_ND | PyBUF_C_CONTIGUOUS) < 0) {
      PyErr_Clear();
      return fail(path, "expected a list of floats or a contiguous float32/float64 buffer, got '" +
                            type_name(obj) + "'");
    }
    struct Release {
      Py_buffer* v;
      ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const std::string_view format = view.format != nullptr ? view.format : "B";
    const bool f32 = (format == "f" || format == "<f" || format == "=f") && view.itemsize == 4;
    const bool f64 = (format == "d" || format == "<d" || format == "=d") && view.itemsize == 8;
    if (view.ndim != 1 || !(f32 || f64)) {
      return fail(path, "a buffer must be one-dimensional float32 or float64, got format '" + std::string(format) +
                            "' with " + std::to_string(view.ndim) + " dimensions");
    }
    const size_t n = static_cast<size_t>(view.shape[0]);
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
      double d;
      if (f32) {
        float f;
        std::memcpy(&f, static_cast<const char*>(view.buf) + i * 4, 4);
        d = f;
      } else {
        std::memcpy(&d, static_cast<const char*>(view.buf) + i * 8, 8);
      }
      const float f = narrow_to_f32(d);
      if (!std::isfinite(f)) {
        return fail(path + index_segment(static_cast<Py_ssize_t>(i)),
                    std::isfinite(d) ? "out of the 32-bit float range" : "not a finite number");
      }
      out[i] = f;
    }
    return true;
  }

  static bool floats(PyObject* obj, const std::string& path, FloatVec& out) {
    if (!is_array(obj)) return buffer_floats(obj, path, out);
    const Py_ssize_t n = array_size(obj);
    out.clear();
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = array_item(obj, i);  // borrowed; nothing here runs Python code
      if (item == nullptr) return false;
      double d = 0;
      if (PyFloat_Check(item)) {
        d = PyFloat_AsDouble(item);
      } else if (PyLong_Check(item) && !PyBool_Check(item)) {
        d = PyLong_AsDouble(item);
        if (d == -1.0 && PyErr_Occurred()) {
          PyErr_Clear();
          return fail(path + index_segment(i), repr_text(item) + " is out of the 32-bit float range");
        }
      } else {
        return fail(path + index_segment(i), "expected a float, got '" + type_name(item) + "'");
      }
      if (std::isnan(d) || std::isinf(d)) {
        return fail(path + index_segment(i), repr_text(item) + " is not a finite number");
      }
      const float f = narrow_to_f32(d);
      if (std::isinf(f)) {
        return fail(path + index_segment(i), repr_text(item) + " is out of the 32-bit float range");
      }
      out.push_back(f);
    }
    return true;
  }

  // Iterates a str-keyed dict; `each(name, value, path)` reads one member.
  template <class F>
  static bool members(PyObject* obj, const std::string& path, F&& each) {
    if (!PyDict_Check(obj)) return fail(path, "expected a dict, got '" + type_name(obj) + "'");
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) return fail(path, "keys must be str, got " + repr_text(key));
      std::string name;
      if (!utf8_of(key, name)) return false;
      if (!each(name, value, path + key_segment(name))) return false;
    }
    return true;
  }

  static bool param_map(PyObject* obj, const std::string& path, ParamMap& out) {
    return members(obj, path, [&](const std::string& name, PyObject* value, const std::string& where) {
      return floats(value, where, out[name]);
    });
  }

  static bool layer_map(PyObject* obj, const std::string& path, std::map<std::string, ParamMap>& out) {
    return members(obj, path, [&](const std::string& name, PyObject* value, const std::string& where) {
      return param_map(value, where, out[name]);
    });
  }

  template <class F>
  static bool records(PyObject* parent, const char* key, F&& each) {
    PyObject* list = field(parent, key, "");
    if (list == nullptr) return false;
    if (!is_array(list)) return fail(key, "expected a list, got '" + type_name(list) + "'");
    for (Py_ssize_t i = 0; i < array_size(list); ++i) {
      PyObject* item = array_item(list, i);
      if (item == nullptr) return false;
      const std::string path = key + index_segment(i);
      if (!PyDict_Check(item)) return fail(path, "expected a dict, got '" + type_name(item) + "'");
      if (!each(item, path)) return false;
    }
    return true;
  }

  static bool adapters(PyObject* obj, LoraDelta& d) {
    return records(obj, "adapters", [&](PyObject* item, const std::string& path) {
      if (!keys(item, path, {"layer_id", "matrix", "rank", "in_dim", "out_dim", "a", "b"})) return false;
      LoraAdapter a;
      PyObject* v = nullptr;
      if (!(v = field(item, "layer_id", path)) || !u32(v, path + ".layer_id", a.layer_id)) return false;
      if (!(v = field(item, "matrix", path)) || !text(v, path + ".matrix", a.matrix)) return false;
      if (!(v = field(item, "rank", path)) || !u32(v, path + ".rank", a.rank)) return false;
      if (!(v = field(item, "in_dim", path)) || !u32(v, path + ".in_dim", a.in_dim)) return false;
      if (!(v = field(item, "out_dim", path)) || !u32(v, path + ".out_dim", a.out_dim)) return false;
      if (!(v = field(item, "a", path)) || !floats(v, path + ".a", a.a)) return false;
      if (!(v = field(item, "b", path)) || !floats(v, path + ".b", a.b)) return false;
      d.adapters.push_back(std::move(a));
      return true;
    });
  }

  static bool steps(PyObject* obj, InPlaceTttDelta& d) {
    return records(obj, "steps", [&](PyObject* item, const std::string& path) {
      if (!keys(item, path, {"step_id", "deltas"})) return false;
      TttStep s;
      PyObject* v = nullptr;
      if (!(v = field(item, "step_id", path)) || !u32(v, path + ".step_id", s.step_id)) return false;
      if (!(v = field(item, "deltas", path)) || !param_map(v, path + ".deltas", s.deltas)) return false;
      d.steps.push_back(std::move(s));
      return true;
    });
  }
};

}  // namespace

bool effects_arg(PyObject* obj, const char* name, std::optional<std::string>& ledger) {
  ledger.reset();
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyList_Check(obj)) {
    raise_conversion_error(obj, "list");
    name_argument_error(name);
    return false;
  }
  std::string lines;
  Py_ssize_t count = 0;
  for (Py_ssize_t i = 0; i < PyList_Size(obj); ++i, ++count) {
    PyObject* borrowed = PyList_GetItem(obj, i);
    if (borrowed == nullptr) return false;
    Ref entry(Py_NewRef(borrowed));
    const std::string where = "effects" + index_segment(i);
    if (!PyDict_Check(entry.get())) {
      return value_error(where + ": expected a dict, got '" + type_name(entry.get()) + "'");
    }
    PyObject* cls = PyDict_GetItemString(entry.get(), "side_effect_class");  // borrowed
    if (cls == nullptr) return value_error(where + ": missing 'side_effect_class'");
    std::string cls_text;
    if (!PyUnicode_Check(cls) || !utf8_of(cls, cls_text) || !known_class(cls_text)) {
      if (PyErr_Occurred()) return false;
      return value_error(where +
                         ": 'side_effect_class' must be one of 'pure', 'idempotent', 'irreversible', "
                         "'network-only', got " +
                         repr_text(cls));
    }
    JsonValue value;
    if (!to_json(entry.get(), value, where, 0)) return false;
    JsonWriter w(lines);
    write_json_value(w, value);
    lines.push_back('\n');
  }
  std::string text = "{\"kind\":\"effects.ledger.v1\",\"entries\":" + std::to_string(count) + "}\n";
  text += lines;
  ledger = std::move(text);
  return true;
}

bool model_diff_arg(PyObject* obj, const char* name, std::optional<ModelDiff>& diff) {
  diff.reset();
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyDict_Check(obj)) {
    raise_conversion_error(obj, "dict");
    name_argument_error(name);
    return false;
  }
  ModelDiff converted;
  if (!DiffReader().read(obj, converted)) return false;
  // The LoRA shape check belongs to the write, but a delta that cannot be
  // written must fail here, before the capture stores anything.
  auto canonical = canonicalize_diff(converted);
  if (!canonical) {
    raise_core_error(canonical.error());
    return false;
  }
  diff = std::move(converted);
  return true;
}

}  // namespace qv::py
