// Reading an image back, one layer at a time:
//   read_trace(store, cid) -> list of {"role", "content"}
//   read_env(store, cid) -> {"cwd", "vars"}
//   read_effects(store, cid) -> {"kind": "effects.ledger.v1", "entries": [...]}
//                               or the merged-effects record as a dict
//   read_model_diff(store, cid) -> dict as snapshot_child takes it, or None
//   read_file(store, cid, path) -> bytes
//   list_tree(store, cid) -> list of entry dicts
//
// Each converts its arguments, loads the manifest and the record with the GIL
// released, then builds the result.
#include <cstring>
#include <variant>

#include "core/digest.h"
#include "core/error.h"
#include "core/file_util.h"
#include "core/fs_tree.h"
#include "core/image_reader.h"
#include "core/manifest.h"
#include "core/records.h"
#include "core/store.h"
#include "model/model_diff.h"
#include "python/calls.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/image_args.h"
#include "python/native_call.h"

namespace qv::py {
namespace {

// Reads single layers of a stored image back into Python objects. Calls taking (store, cid) go
// through image_call, which binds the arguments, checks the id form and loads the manifest.
// read_file binds its three arguments itself and loads the manifest on its own. Record bytes are
// fetched and decoded inside without_gil, and only afterwards converted into lists, dicts, bytes
// or array.array objects. Record failures raise an error naming the record, its digest and the
// image, and a nullptr or nullopt from a helper is passed straight up.
constexpr const char* kImageParams[] = {"store", "cid"};
constexpr const char* kFileParams[] = {"store", "cid", "path"};

// Binds (store, cid) and loads the image; the id's form is checked before
// the store is touched.
struct ImageCall {
  // Held as optional because store_arg returns one; image_call only returns a call whose store is
  // set.
  std::optional<QvStore> store;
  Digest id;
  // The manifest of id; its digests select the trace, env, effects, model diff and tree records.
  Manifest manifest;
};

std::optional<ImageCall> image_call(const char* function, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  PyObject* a[2];
  // The Signature is built per call, so argument errors name the function that was called.
  const Signature sig{function, kImageParams, 2, 2};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return std::nullopt;
  ImageCall call;
  call.store = store_arg(a[0], "store");
  if (!call.store) return std::nullopt;
  auto cid = str_arg(a[1], "cid");
  if (!cid) return std::nullopt;
  auto id = digest_arg(*cid);
  if (!id) return std::nullopt;
  call.id = std::move(*id);
  auto manifest = load_image(*call.store, call.id);
  if (!manifest) return std::nullopt;
  call.manifest = std::move(*manifest);
  return call;
}

// get + decode of one record, without the GIL; raised and noted on failure.
template <class T, class Decode>
std::optional<T> read_record_of(const ImageCall& call, const Digest& digest, std::string_view what, Decode decode) {
  // Both the blob fetch and the decode run without the GIL, so decode must not touch Python
  // objects. A missing blob and a bad encoding come back through the same Result.
  auto value = without_gil([&]() -> Result<T> {
    auto bytes = call.store->blobs()->get(digest);
    if (!bytes) return std::unexpected(bytes.error());
    return decode(*bytes);
  });
  if (!value) {
    // The error carries what (for example "trace"), the record digest and the image id, so the
    // message names both the record and the image.
    raise_record_error(value.error(), what, digest, call.id);
    return std::nullopt;
  }
  return std::move(*value);
}

// Keys and values are both converted from UTF-8 and held in Ref. PyDict_SetItem does not steal, so
// both references are dropped after insertion.
PyObject* str_map_dict(const std::map<std::string, std::string>& map) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : map) {
    Ref k(str_from_utf8(key));
    Ref v(str_from_utf8(value));
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

// One {"role", "content"} dict per message, in trace order.
PyObject* messages_list(const std::vector<TraceMessage>& messages) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(messages.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < messages.size(); ++i) {
    Ref dict(PyDict_New());
    if (!dict || !put_item(dict.get(), "role", str_from_utf8(messages[i].role)) ||
        !put_item(dict.get(), "content", str_from_utf8(messages[i].content))) {
      return nullptr;
    }
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict.release());  // steals
  }
  return list.release();
}

PyObject* json_list(const std::vector<JsonValue>& values) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = json_to_python(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list.release();
}

// The merged-effects record keeps its own layout: kind, both parents, the ancestor, the
// replay_with_new_key list, and a summary dict of the three entry counts.
PyObject* merged_effects_dict(const MergedEffects& m) {
  Ref replay(PyList_New(0));
  if (!replay) return nullptr;
  for (const std::string& c : m.replay_with_new_key) {
    Ref item(str_from_utf8(c));
    if (!item || PyList_Append(replay.get(), item.get()) < 0) return nullptr;
  }
  Ref summary(PyDict_New());
  if (!summary || !put_item(summary.get(), "a_entries", PyLong_FromUnsignedLongLong(m.a_entries)) ||
      !put_item(summary.get(), "b_entries", PyLong_FromUnsignedLongLong(m.b_entries)) ||
      !put_item(summary.get(), "b_irreversible_cached", PyLong_FromUnsignedLongLong(m.b_irreversible_cached))) {
    return nullptr;
  }
  Ref dict(PyDict_New());
  if (!dict || !put_item(dict.get(), "kind", str_from_utf8(m.kind)) ||
      !put_item(dict.get(), "parent_a", str_from_utf8(m.parent_a)) ||
      !put_item(dict.get(), "parent_b", str_from_utf8(m.parent_b)) ||
      !put_item(dict.get(), "ancestor", str_from_utf8(m.ancestor)) ||
      !put_item(dict.get(), "replay_with_new_key", replay.release()) ||
      !put_item(dict.get(), "summary", summary.release())) {
    return nullptr;
  }
  return dict.release();
}

// ------------------------------------------------------------ model diff --

// Float vectors become array.array('f'): one copy, and numpy.frombuffer
// reads them without another.
class DiffBuilder {
 public:
  // Must succeed before floats is used. It imports the array module and caches array.array and the
  // "f" typecode for every vector built afterwards.
  bool init() {
    Ref module(PyImport_ImportModule("array"));
    if (!module) return false;
    array_type_.reset(PyObject_GetAttrString(module.get(), "array"));
    typecode_.reset(PyUnicode_FromString("f"));
    return array_type_ && typecode_;
  }

  // Starts from an empty array('f') and fills it with frombytes from a read-only memoryview of the
  // vector's bytes. For example, a vector of 3 floats gives a 12-byte view and an array of length
  // 3. The 'f' typecode is a C float, which matches sizeof(float).
  PyObject* floats(const FloatVec& v) {
    Ref array(PyObject_CallFunctionObjArgs(array_type_.get(), typecode_.get(), nullptr));
    if (!array) return nullptr;
    // An empty vector returns the empty array at once, so no memoryview is made over a vector with
    // no storage.
    if (v.empty()) return array.release();
    // memoryview over our vector; frombytes copies out of it before we return.
    Ref view(PyMemoryView_FromMemory(const_cast<char*>(reinterpret_cast<const char*>(v.data())),
                                     static_cast<Py_ssize_t>(v.size() * sizeof(float)), PyBUF_READ));
    if (!view) return nullptr;
    Ref done(PyObject_CallMethod(array.get(), "frombytes", "O", view.get()));
    if (!done) return nullptr;
    return array.release();
  }

  PyObject* param_map(const ParamMap& map) {
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, vec] : map) {
      Ref k(str_from_utf8(name));
      Ref v(floats(vec));
      if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return dict.release();
  }

  // The four operator() overloads serve std::visit over the decoded diff, and each returns
  // {"kind": tag, field: payload} through tagged. Each LoRA adapter becomes a dict of its layer,
  // matrix name, rank, dimensions, and the a and b factor arrays.
  PyObject* operator()(const LoraDelta& d) {
    Ref adapters(PyList_New(0));
    if (!adapters) return nullptr;
    for (const LoraAdapter& a : d.adapters) {
      Ref item(PyDict_New());
      if (!item || !put_item(item.get(), "layer_id", PyLong_FromUnsignedLong(a.layer_id)) ||
          !put_item(item.get(), "matrix", str_from_utf8(a.matrix)) ||
          !put_item(item.get(), "rank", PyLong_FromUnsignedLong(a.rank)) ||
          !put_item(item.get(), "in_dim", PyLong_FromUnsignedLong(a.in_dim)) ||
          !put_item(item.get(), "out_dim", PyLong_FromUnsignedLong(a.out_dim)) ||
          !put_item(item.get(), "a", floats(a.a)) || !put_item(item.get(), "b", floats(a.b)) ||
          PyList_Append(adapters.get(), item.get()) < 0) {
        return nullptr;
      }
    }
    return tagged("lora", "adapters", adapters.release());
  }
  // IA3 scaling is a two-level map: layer name to a param_map of arrays.
  PyObject* operator()(const IA3Delta& d) {
    Ref scaling(PyDict_New());
    if (!scaling) return nullptr;
    for (const auto& [layer, map] : d.scaling) {
      Ref k(str_from_utf8(layer));
      Ref v(param_map(map));
      if (!k || !v || PyDict_SetItem(scaling.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return tagged("ia3", "scaling", scaling.release());
  }
  PyObject* operator()(const FullDelta& d) { return tagged("full", "params", param_map(d.params)); }
  // Each step keeps its step_id and its own param_map of deltas, in the order of d.steps.
  PyObject* operator()(const InPlaceTttDelta& d) {
    Ref steps(PyList_New(0));
    if (!steps) return nullptr;
    for (const TttStep& s : d.steps) {
      Ref item(PyDict_New());
      if (!item || !put_item(item.get(), "step_id", PyLong_FromUnsignedLong(s.step_id)) ||
          !put_item(item.get(), "deltas", param_map(s.deltas)) || PyList_Append(steps.get(), item.get()) < 0) {
        return nullptr;
      }
    }
    return tagged("in-place-ttt", "steps", steps.release());
  }

 private:
  // Takes ownership of payload before testing it, so callers can pass a builder's result straight
  // in. A nullptr payload returns nullptr with its exception still set.
  static PyObject* tagged(const char* kind, const char* field, PyObject* payload) {
    Ref held(payload);
    if (!held) return nullptr;
    Ref dict(PyDict_New());
    if (!dict || !put_item(dict.get(), "kind", PyUnicode_FromString(kind)) ||
        !put_item(dict.get(), field, held.release())) {
      return nullptr;
    }
    return dict.release();
  }

  Ref array_type_;
  Ref typecode_;
};

// ------------------------------------------------------------- the calls --

PyObject* read_trace_impl(const ImageCall& call) {
  auto messages = read_record_of<std::vector<TraceMessage>>(call, call.manifest.trace.messages, "trace",
                                                            [](std::string_view b) { return decode_trace(b); });
  if (!messages) return nullptr;
  return messages_list(*messages);
}

PyObject* read_env_impl(const ImageCall& call) {
  auto env = read_record_of<EnvRecord>(call, call.manifest.world.env, "environment",
                                       [](std::string_view b) { return decode_env(b); });
  if (!env) return nullptr;
  Ref dict(PyDict_New());
  if (!dict || !put_item(dict.get(), "cwd", str_from_utf8(env->cwd)) ||
      !put_item(dict.get(), "vars", str_map_dict(env->vars))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* read_effects_impl(const ImageCall& call) {
  auto effects = read_record_of<EffectsRecord>(call, call.manifest.effects.ledger, "effects",
                                               [](std::string_view b) { return decode_effects(b); });
  if (!effects) return nullptr;
  // A merged image holds the merged-effects record instead of a ledger, and that record is
  // returned in its own shape.
  if (effects->merged) return merged_effects_dict(*effects->merged);
  Ref dict(PyDict_New());
  // A plain ledger is returned as kind kLedgerKind plus its entries converted to Python values.
  if (!dict || !put_item(dict.get(), "kind", str_from_utf8(kLedgerKind)) ||
      !put_item(dict.get(), "entries", json_list(effects->entries))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* read_model_diff_impl(const ImageCall& call) {
  // The record a snapshot writes for "no delta" (keys in byte order) is what
  // snapshot_child stores for model_diff=None, so None gives it back exactly.
  if (call.manifest.model.diff == compute_digest(snapshot_model_diff())) Py_RETURN_NONE;
  // Any other digest is loaded and decoded without the GIL into a variant, which std::visit
  // dispatches to DiffBuilder's overloads.
  auto diff = without_gil([&] { return get_diff(*call.store->blobs(), call.manifest.model.diff); });
  if (!diff) return raise_record_error(diff.error(), "model diff", call.manifest.model.diff, call.id);
  DiffBuilder builder;
  // A failed init means the array import failed, and its exception is set.
  if (!builder.init()) return nullptr;
  return std::visit(builder, *diff);
}

PyObject* list_tree_impl(const ImageCall& call) {
  auto tree = without_gil([&] { return load_tree(*call.store->blobs(), call.manifest.world.fs); });
  if (!tree) return raise_record_error(tree.error(), "tree", call.manifest.world.fs, call.id);
  // The result keeps the tree's entry order, with one entry_dict per entry.
  Ref list(PyList_New(static_cast<Py_ssize_t>(tree->entries.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < tree->entries.size(); ++i) {
    PyObject* item = entry_dict(tree->entries[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list.release();
}

// Loads the manifest and tree itself rather than through image_call, because image_call binds
// exactly two arguments.
PyObject* read_file_impl(const QvStore& store, const Digest& id, std::string_view path_text_arg) {
  auto manifest = load_image(store, id);
  if (!manifest) return nullptr;
  // tree_path turns the argument into the form that find_entry looks up; an empty result is
  // treated as no entry.
  const std::string path = tree_path(path_text_arg);
  struct Found {
    std::variant<std::monostate, std::string, FsEntryKind> value;  // nothing, the bytes, or the kind that has none
  };
  // failed_what and failed_digest are set only when loading the tree or a file blob fails. They
  // stay empty for integrity errors, which selects the reporting branch below.
  std::string failed_what;
  Digest failed_digest;
  auto found = without_gil([&]() -> Result<Found> {
    auto tree = load_tree(*store.blobs(), manifest->world.fs);
    if (!tree) {
      failed_what = "tree";
      failed_digest = manifest->world.fs;
      return std::unexpected(tree.error());
    }
    const FsTreeEntry* e = path.empty() ? nullptr : find_entry(*tree, path);
    if (e == nullptr) return Found{};
    switch (e->kind) {
      case FsEntryKind::kDir: return Found{FsEntryKind::kDir};
      // A symlink yields its link_target text, which ends up as the same bytes type a file gives.
      case FsEntryKind::kSymlink:
        if (!e->link_target) return integrity_error("symlink entry " + e->path + " missing link_target");
        return Found{*e->link_target};
      // Only a file falls through to read its blob, and a file entry without a blob is an
      // integrity error.
      case FsEntryKind::kFile: break;
    }
    if (!e->blob) return integrity_error("file entry " + e->path + " missing blob");
    auto bytes = store.blobs()->get(*e->blob);
    if (!bytes) {
      failed_what = "blob of " + e->path + ":";
      failed_digest = *e->blob;
      return std::unexpected(bytes.error());
    }
    return Found{std::move(*bytes)};
  });
  if (!found) {
    // An empty failed_what means an integrity error from the lambda. It is raised as a core error
    // with a note naming the path and the image.
    if (failed_what.empty()) {
      raise_core_error(found.error());
      add_note("path " + lossy_utf8(path_text_arg) + " of image " + id.as_str());
      return nullptr;
    }
    return raise_record_error(found.error(), failed_what, failed_digest, id);
  }
  // File contents and symlink targets both come back as bytes.
  if (auto* bytes = std::get_if<std::string>(&found->value)) {
    return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
  }
  const std::string shown = lossy_utf8(path_text_arg);
  // Only a directory stores an FsEntryKind, so this case raises IsADirectoryError with EISDIR.
  if (std::holds_alternative<FsEntryKind>(found->value)) {
    return raise_os_error(PyExc_IsADirectoryError, EISDIR,
                          "image " + id.as_str() + " holds a directory at " + shown + ", not a file");
  }
  // The remaining case is the empty monostate: no entry, or an empty path, raises
  // FileNotFoundError with ENOENT.
  return raise_os_error(PyExc_FileNotFoundError, ENOENT, "image " + id.as_str() + " has no file " + shown);
}

}  // namespace

// Each (store, cid) call differs only in its name and impl; a nullopt from image_call returns
// nullptr as is.
PyObject* read_trace(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto call = image_call("read_trace", args, nargs, kwnames);
    return call ? read_trace_impl(*call) : nullptr;
  });
}

PyObject* read_env(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto call = image_call("read_env", args, nargs, kwnames);
    return call ? read_env_impl(*call) : nullptr;
  });
}

PyObject* read_effects(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto call = image_call("read_effects", args, nargs, kwnames);
    return call ? read_effects_impl(*call) : nullptr;
  });
}

PyObject* read_model_diff(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto call = image_call("read_model_diff", args, nargs, kwnames);
    return call ? read_model_diff_impl(*call) : nullptr;
  });
}

PyObject* list_tree(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto call = image_call("list_tree", args, nargs, kwnames);
    return call ? list_tree_impl(*call) : nullptr;
  });
}

PyObject* read_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    const Signature sig{"read_file", kFileParams, 3, 3};
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    auto store = store_arg(a[0], "store");
    if (!store) return nullptr;
    auto cid = str_arg(a[1], "cid");
    if (!cid) return nullptr;
    auto path = str_arg(a[2], "path");
    if (!path) return nullptr;
    // The id form is checked only after all three arguments have converted, and before
    // read_file_impl touches the store.
    auto id = digest_arg(*cid);
    if (!id) return nullptr;
    return read_file_impl(*store, *id, *path);
  });
}

}  // namespace qv::py
