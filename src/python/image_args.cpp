/*
 * Helpers shared by the read and inspect entry points. Manifests are loaded with the GIL released.
 * A failure sets the core error first and then adds a note naming the image, and for load failures
 * the store. The note depends on whether the blob file is on disk. OSError subclasses are built
 * the way the interpreter builds them, and tree entries are turned into dicts with a fixed key
 * order.
 */
#include "python/image_args.h"

#include <sys/stat.h>

#include "core/file_util.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/native_call.h"

namespace qv::py {

PyObject* raise_image_error(const QvStore& store, const Digest& id, const CoreError& error) {
  raise_core_error(error);
  auto path = blob_path(store.root(), id);
  struct stat st;
  // Presence is decided by stat alone. A blob path that cannot be formed counts as absent and
  // gives "no image". A file that exists but fails to parse gives "does not load".
  const bool present = path && ::stat(path->c_str(), &st) == 0;
  add_note((present ? "image " + id.as_str() + " in store " + path_text(store.root()) + " does not load"
                    : "no image " + id.as_str() + " in store " + path_text(store.root())));
  return nullptr;
}

PyObject* raise_record_error(const CoreError& error, std::string_view what, const Digest& digest, const Digest& id) {
  raise_core_error(error);
  add_note(std::string(what) + " " + digest.as_str() + " of image " + id.as_str());
  return nullptr;
}

std::optional<Digest> digest_arg(std::string_view text) {
  auto id = parse_digest(text);
  if (!id) {
    raise_core_error(id.error());
    return std::nullopt;
  }
  return std::move(*id);
}

PyObject* raise_os_error(PyObject* type, int err, std::string_view message) {
  Ref code(PyLong_FromLong(err));
  Ref text(str_from_bytes_lossy(message));
  // If either conversion failed, its error stays pending and no exception object is built.
  if (!code || !text) return nullptr;
  // Calling the type with (errno, message), like OSError(errno, strerror), fills its errno and
  // strerror attributes.
  Ref exc(PyObject_CallFunctionObjArgs(type, code.get(), text.get(), nullptr));
  if (!exc) return nullptr;
  // Raising the built instance itself keeps those attributes instead of constructing the exception
  // a second time.
  PyErr_SetObject(type, exc.get());
  return nullptr;
}

PyObject* entry_dict(const FsTreeEntry& e) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  // put_item takes each value's reference even when the conversion returned null. The chain stops
  // at the first failure, and Ref then drops the half-built dict.
  if (!put_item(dict.get(), "path", str_from_utf8(e.path)) ||
      !put_item(dict.get(), "kind", str_from_utf8(fs_entry_kind_text(e.kind))) ||
      !put_item(dict.get(), "mode", str_from_utf8(e.mode)) ||
      !put_item(dict.get(), "size", PyLong_FromUnsignedLongLong(e.size))) {
    return nullptr;
  }
  // The optional keys are added only when present, after the four fixed ones, so the key order
  // matches the docstring.
  if (e.blob && !put_item(dict.get(), "blob", str_from_utf8(e.blob->as_str()))) return nullptr;
  if (e.link_target && !put_item(dict.get(), "link_target", str_from_utf8(*e.link_target))) return nullptr;
  return dict.release();
}

std::optional<Manifest> load_image(const QvStore& store, const Digest& id) {
  // The GIL is released only around get_manifest. The exception is raised after the GIL is back,
  // because raising needs it.
  auto manifest = without_gil([&] { return get_manifest(store, id); });
  if (!manifest) {
    raise_image_error(store, id, manifest.error());
    return std::nullopt;
  }
  return std::move(*manifest);
}

}  // namespace qv::py
