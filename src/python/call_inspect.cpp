// Inspecting a store:
//   list_images(store) -> list of ids, oldest first
//   log(store, cid) -> the history reachable from cid, newest first
//   diff(store, a, b) -> what changed from image a to image b
#include "core/digest.h"
#include "core/error.h"
#include "core/file_util.h"
#include "core/image_reader.h"
#include "core/store.h"
#include "core/time.h"
#include "python/calls.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/image_args.h"
#include "python/native_call.h"

namespace qv::py {
namespace {

// Converts store contents into plain Python lists and dicts for three inspection calls. Each
// public call binds its arguments against a Signature, converts the store and id arguments, and
// runs the core query inside without_gil. On failure it raises a Python error with a note naming
// what was being read. The anonymous-namespace helpers return a new reference, or nullptr with an
// exception set, and Ref drops any partial object when a step fails.
constexpr const char* kListParams[] = {"store"};
constexpr Signature kListSignature{"list_images", kListParams, 1, 1};
constexpr const char* kLogParams[] = {"store", "cid"};
constexpr Signature kLogSignature{"log", kLogParams, 2, 2};
constexpr const char* kDiffParams[] = {"store", "a", "b"};
constexpr Signature kDiffSignature{"diff", kDiffParams, 3, 3};

// Builds a list of str in the order of items. PyList_New leaves the slots empty, so a conversion
// failure partway returns nullptr and Ref drops a list whose later slots are still unset.
PyObject* str_list(const std::vector<std::string>& items) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* s = str_from_utf8(items[i]);
    if (s == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);  // steals
  }
  return list.release();
}

// Maps one ImageInfo to a dict with the keys id, created_at (RFC 3339 text), parents, agent_kind
// and fingerprint. The parent digests are turned into strings first so that str_list can build
// their list.
PyObject* log_entry(const ImageInfo& info) {
  std::vector<std::string> parents;
  for (const Digest& p : info.manifest.parents) parents.push_back(p.as_str());
  Ref dict(PyDict_New());
  if (!dict || !put_item(dict.get(), "id", str_from_utf8(info.id.as_str())) ||
      !put_item(dict.get(), "created_at", str_from_utf8(format_rfc3339(info.manifest.created_at))) ||
      !put_item(dict.get(), "parents", str_list(parents)) ||
      !put_item(dict.get(), "agent_kind", str_from_utf8(info.manifest.agent.kind)) ||
      !put_item(dict.get(), "fingerprint", str_from_utf8(info.manifest.agent.fingerprint))) {
    return nullptr;
  }
  return dict.release();
}

// Generic form of str_list. convert is called once per element, in order, and must return a new
// reference or nullptr; the first nullptr aborts the whole list.
template <class T, class F>
PyObject* list_of(const std::vector<T>& items, F&& convert) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = convert(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list.release();
}

// Takes ownership of both arguments before testing them, so callers can pass conversion results
// straight in. If either is nullptr, the other is still released and nullptr is returned. On
// success the result is {"before": ..., "after": ...}.
PyObject* before_after(PyObject* before, PyObject* after) {
  Ref b(before);
  Ref a(after);
  if (!b || !a) return nullptr;
  Ref dict(PyDict_New());
  if (!dict || !put_item(dict.get(), "before", b.release()) || !put_item(dict.get(), "after", a.release())) {
    return nullptr;
  }
  return dict.release();
}

PyObject* message_dict(const TraceMessage& m) {
  Ref dict(PyDict_New());
  if (!dict || !put_item(dict.get(), "role", str_from_utf8(m.role)) ||
      !put_item(dict.get(), "content", str_from_utf8(m.content))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* str_dict(const std::map<std::string, std::string>& map) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [k, v] : map) {
    if (!put_item(dict.get(), k.c_str(), str_from_utf8(v))) return nullptr;
  }
  return dict.release();
}

// Assembles the result from five sections built in turn: files, trace, env, effects and model.
// Each section is held in a Ref until it moves into the outer dict, so a failure in any section
// releases everything built so far.
PyObject* diff_dict(const ImageDiff& d) {
  Ref files(PyDict_New());
  if (!files || !put_item(files.get(), "added", list_of(d.added, entry_dict)) ||
      !put_item(files.get(), "removed", list_of(d.removed, entry_dict)) ||
      !put_item(files.get(), "modified", list_of(d.modified, [](const EntryChange& c) -> PyObject* {
        Ref pair(before_after(entry_dict(c.before), entry_dict(c.after)));
        if (!pair || !put_item(pair.get(), "path", str_from_utf8(c.after.path))) return nullptr;
        return pair.release();
      }))) {
    return nullptr;
  }

  Ref trace(PyDict_New());
  // common is d.common_messages as an int; removed and added are lists of role/content dicts.
  if (!trace || !put_item(trace.get(), "common", PyLong_FromSize_t(d.common_messages)) ||
      !put_item(trace.get(), "removed", list_of(d.messages_removed, message_dict)) ||
      !put_item(trace.get(), "added", list_of(d.messages_added, message_dict))) {
    return nullptr;
  }

  Ref changed(PyDict_New());
  if (!changed) return nullptr;
  // Each changed variable maps its name to a before/after pair of its old and new values.
  for (const auto& [name, values] : d.vars_changed) {
    if (!put_item(changed.get(), name.c_str(),
                  before_after(str_from_utf8(values.first), str_from_utf8(values.second)))) {
      return nullptr;
    }
  }
  Ref env(PyDict_New());
  // cwd is a before/after pair only when d.cwd holds a value; otherwise the key is still present,
  // with None.
  PyObject* cwd = d.cwd ? before_after(str_from_utf8(d.cwd->first), str_from_utf8(d.cwd->second))
                        : Py_NewRef(Py_None);
  if (!env || !put_item(env.get(), "cwd", cwd) || !put_item(env.get(), "added", str_dict(d.vars_added)) ||
      !put_item(env.get(), "removed", str_dict(d.vars_removed)) ||
      !put_item(env.get(), "changed", changed.release())) {
    return nullptr;
  }

  Ref effects(PyDict_New());
  if (!effects || !put_item(effects.get(), "changed", PyBool_FromLong(d.effects_changed)) ||
      !put_item(effects.get(), "before_kind", str_from_utf8(d.effects_kind_before)) ||
      !put_item(effects.get(), "after_kind", str_from_utf8(d.effects_kind_after)) ||
      !put_item(effects.get(), "removed", list_of(d.effects_removed, json_to_python)) ||
      !put_item(effects.get(), "added", list_of(d.effects_added, json_to_python))) {
    return nullptr;
  }

  Ref model(PyDict_New());
  if (!model || !put_item(model.get(), "diff_changed", PyBool_FromLong(d.model_diff_changed)) ||
      !put_item(model.get(), "base_changed", PyBool_FromLong(d.model_base_changed))) {
    return nullptr;
  }

  Ref dict(PyDict_New());
  if (!dict || !put_item(dict.get(), "files", files.release()) || !put_item(dict.get(), "trace", trace.release()) ||
      !put_item(dict.get(), "env", env.release()) || !put_item(dict.get(), "effects", effects.release()) ||
      !put_item(dict.get(), "model", model.release())) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* list_images(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_arguments(kListSignature, args, nargs, kwnames, a)) return nullptr;
    auto store = store_arg(a[0], "store");
    if (!store) return nullptr;
    // The listing runs with the GIL released, and its result is only read after the GIL is back.
    auto images = without_gil([&] { return qv::list_images(*store); });
    if (!images) {
      raise_core_error(images.error());
      // The note names the images directory under the store root.
      add_note("listing " + path_text(store->root() / "images"));
      return nullptr;
    }
    return list_of(*images, [](const ImageInfo& i) { return str_from_utf8(i.id.as_str()); });
  });
}

PyObject* log(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind_arguments(kLogSignature, args, nargs, kwnames, a)) return nullptr;
    auto store = store_arg(a[0], "store");
    if (!store) return nullptr;
    auto cid = str_arg(a[1], "cid");
    if (!cid) return nullptr;
    // digest_arg checks the text form of cid before image_log runs, so a malformed id fails
    // without reading the store.
    auto id = digest_arg(*cid);
    if (!id) return nullptr;
    // image_log writes into failed the digest of the image it could not read. When that differs
    // from the requested id, the extra note says the bad image was reached by following parents.
    Digest failed;
    auto images = without_gil([&] { return image_log(*store, *id, &failed); });
    if (!images) {
      raise_image_error(*store, failed, images.error());
      if (failed != *id) add_note("reached from image " + id->as_str() + " through parents");
      return nullptr;
    }
    return list_of(*images, log_entry);
  });
}

PyObject* diff(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* p[3];
    if (!bind_arguments(kDiffSignature, args, nargs, kwnames, p)) return nullptr;
    auto store = store_arg(p[0], "store");
    if (!store) return nullptr;
    auto a_text = str_arg(p[1], "a");
    if (!a_text) return nullptr;
    auto b_text = str_arg(p[2], "b");
    if (!b_text) return nullptr;
    auto a = digest_arg(*a_text);
    if (!a) return nullptr;
    auto b = digest_arg(*b_text);
    if (!b) return nullptr;
    // diff_images describes its failure in failed. Text of the form "image <digest>" names an
    // image: the six characters of "image " are cut, and the rest is parsed back into a Digest for
    // raise_image_error. Any other text is attached as a note to a plain core error.
    std::string failed;
    auto d = without_gil([&] { return diff_images(*store, *a, *b, &failed); });
    if (!d) {
      if (failed.starts_with("image ")) {
        return raise_image_error(*store, Digest::from_text(failed.substr(6)), d.error());
      }
      raise_core_error(d.error());
      add_note(failed);
      return nullptr;
    }
    return diff_dict(*d);
  });
}

}  // namespace qv::py
