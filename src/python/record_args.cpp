#include "python/record_args.h"

#include <cmath>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <set>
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

// Caller code can run in the middle of a conversion (a key's __eq__, an
// exporter's __buffer__, a finalizer run by the collector) and change or free
// any container it can reach. So every container and item is held by a
// strong reference while it is read, a list's size is read again on every
// round, and dicts are read from a private snapshot of their items.

// A strong reference to item i of a list or tuple (checked by is_array), or
// null with IndexError set.
Ref array_item(PyObject* array, Py_ssize_t i) {
  PyObject* item = PyList_Check(array) ? PyList_GetItem(array, i) : PyTuple_GetItem(array, i);
  return Ref(item != nullptr ? Py_NewRef(item) : nullptr);
}

Py_ssize_t array_size(PyObject* array) { return PyList_Check(array) ? PyList_Size(array) : PyTuple_Size(array); }

// The (key, value) pairs of a dict, in iteration order, as a new list that no
// other code can reach: pairs read from it stay valid while it is held.
class DictItems {
 public:
  bool load(PyObject* dict) {
    items_.reset(PyDict_Items(dict));
    return static_cast<bool>(items_);
  }
  Py_ssize_t size() const { return PyList_Size(items_.get()); }
  PyObject* key(Py_ssize_t i) const { return PyTuple_GetItem(PyList_GetItem(items_.get(), i), 0); }
  PyObject* value(Py_ssize_t i) const { return PyTuple_GetItem(PyList_GetItem(items_.get(), i), 1); }
  // The value of the first str key whose text is `name`, or null. Matching the
  // text runs no caller code, unlike a dict lookup, which calls the __eq__ of
  // a str subclass.
  PyObject* find(const char* name) const {
    for (Py_ssize_t i = 0; i < size(); ++i) {
      PyObject* k = key(i);
      if (PyUnicode_Check(k) && PyUnicode_CompareWithASCIIString(k, name) == 0) return value(i);
    }
    return nullptr;
  }

 private:
  Ref items_;
};

// ------------------------------------------------------------- effects --

bool to_json(PyObject* obj, JsonValue& out, const std::string& where, int depth);

// The members of a dict (read as DictItems) -> a JSON object.
bool object_to_json(const DictItems& items, JsonValue& out, const std::string& where, int depth) {
  JsonValue::Object object;
  for (Py_ssize_t i = 0; i < items.size(); ++i) {
    PyObject* key = items.key(i);
    if (!PyUnicode_Check(key)) {
      return value_error(where + ": dict keys must be str, got " + repr_text(key));
    }
    std::string name;
    if (!utf8_of(key, name)) return false;
    // Only str subclasses that compare unequal to their own text get here; one
    // member would be lost.
    if (object.contains(name)) return value_error(where + ": key '" + name + "' appears twice");
    JsonValue member;
    if (!to_json(items.value(i), member, where + key_segment(name), depth + 1)) return false;
    object.emplace(std::move(name), std::move(member));
  }
  out.v = std::move(object);
  return true;
}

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
      Ref item = array_item(obj, i);
      if (!item) return false;
      JsonValue value;
      if (!to_json(item.get(), value, where + index_segment(i), depth + 1)) return false;
      array.push_back(std::move(value));
    }
    out.v = std::move(array);
    return true;
  }
  if (PyDict_Check(obj)) {
    DictItems items;
    return items.load(obj) && object_to_json(items, out, where, depth);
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
    DictItems top;
    if (!top.load(obj)) return false;
    PyObject* kind_obj = field(top, "kind", "");
    if (kind_obj == nullptr) return false;
    std::string kind;
    if (!text(kind_obj, "kind", kind)) return false;
    if (kind == "lora") {
      LoraDelta d;
      if (!keys(top, "", {"kind", "adapters"}) || !adapters(top, d)) return false;
      out = std::move(d);
    } else if (kind == "ia3") {
      IA3Delta d;
      if (!keys(top, "", {"kind", "scaling"})) return false;
      PyObject* scaling = field(top, "scaling", "");
      if (scaling == nullptr || !layer_map(scaling, "scaling", d.scaling)) return false;
      out = std::move(d);
    } else if (kind == "full") {
      FullDelta d;
      if (!keys(top, "", {"kind", "params"})) return false;
      PyObject* params = field(top, "params", "");
      if (params == nullptr || !param_map(params, "params", d.params)) return false;
      out = std::move(d);
    } else if (kind == "in-place-ttt") {
      InPlaceTttDelta d;
      if (!keys(top, "", {"kind", "steps"}) || !steps(top, d)) return false;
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
  static bool keys(const DictItems& dict, const std::string& path, std::initializer_list<const char*> allowed) {
    std::set<std::string_view> seen;
    for (Py_ssize_t i = 0; i < dict.size(); ++i) {
      PyObject* key = dict.key(i);
      if (!PyUnicode_Check(key)) return fail(path, "keys must be str, got " + repr_text(key));
      const char* known = nullptr;
      for (const char* name : allowed) {
        if (PyUnicode_CompareWithASCIIString(key, name) == 0) known = name;
      }
      if (known == nullptr) return fail(path, "unexpected key " + repr_text(key));
      if (!seen.insert(known).second) return fail(path, std::string("key '") + known + "' appears twice");
    }
    return true;
  }

  // Borrowed from the snapshot `dict`, which the caller holds.
  static PyObject* field(const DictItems& dict, const char* key, const std::string& path) {
    PyObject* value = dict.find(key);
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
    // May run the exporter's __buffer__; the view then holds the memory alive.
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
    out.clear();
    out.reserve(static_cast<size_t>(array_size(obj)));
    for (Py_ssize_t i = 0; i < array_size(obj); ++i) {
      Ref held = array_item(obj, i);
      if (!held) return false;
      PyObject* item = held.get();
      double d = 0;
      // Exact checks of the C values: neither reads an __index__ or __float__.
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
    DictItems items;
    if (!items.load(obj)) return false;
    std::set<std::string> seen;
    for (Py_ssize_t i = 0; i < items.size(); ++i) {
      PyObject* key = items.key(i);
      if (!PyUnicode_Check(key)) return fail(path, "keys must be str, got " + repr_text(key));
      std::string name;
      if (!utf8_of(key, name)) return false;
      if (!seen.insert(name).second) return fail(path, "key '" + name + "' appears twice");
      if (!each(name, items.value(i), path + key_segment(name))) return false;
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

  // `each(fields, path)` reads one dict of the list under `key`.
  template <class F>
  static bool records(const DictItems& parent, const char* key, F&& each) {
    PyObject* list = field(parent, key, "");
    if (list == nullptr) return false;
    if (!is_array(list)) return fail(key, "expected a list, got '" + type_name(list) + "'");
    for (Py_ssize_t i = 0; i < array_size(list); ++i) {
      Ref item = array_item(list, i);
      if (!item) return false;
      const std::string path = key + index_segment(i);
      if (!PyDict_Check(item.get())) return fail(path, "expected a dict, got '" + type_name(item.get()) + "'");
      DictItems fields;
      if (!fields.load(item.get()) || !each(fields, path)) return false;
    }
    return true;
  }

  static bool adapters(const DictItems& obj, LoraDelta& d) {
    return records(obj, "adapters", [&](const DictItems& item, const std::string& path) {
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

  static bool steps(const DictItems& obj, InPlaceTttDelta& d) {
    return records(obj, "steps", [&](const DictItems& item, const std::string& path) {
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
  // The size is read on every round: caller code run by the conversion of an
  // entry may change the list.
  for (Py_ssize_t i = 0; i < PyList_Size(obj); ++i, ++count) {
    Ref entry = array_item(obj, i);
    if (!entry) return false;
    const std::string where = "effects" + index_segment(i);
    if (!PyDict_Check(entry.get())) {
      return value_error(where + ": expected a dict, got '" + type_name(entry.get()) + "'");
    }
    // The class is checked in the same snapshot the line is written from, so
    // the line stored holds the class that was checked.
    DictItems items;
    if (!items.load(entry.get())) return false;
    PyObject* cls = items.find("side_effect_class");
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
    if (!object_to_json(items, value, where, 0)) return false;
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
