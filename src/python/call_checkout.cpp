// checkout_filesystem(store, cid, target_path) -> None
// read_manifest(store, cid) -> dict
// checkout(store, cid, target_path, *, paths=None, progress=None) -> None
#include <set>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/file_util.h"
#include "core/fs_tree.h"
#include "core/image_reader.h"
#include "core/progress.h"
#include "core/error.h"
#include "core/manifest.h"
#include "core/store.h"
#include "fs/restore.h"
#include "python/calls.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/image_args.h"
#include "python/native_call.h"

namespace qv::py {
namespace {

constexpr const char* kCheckoutParams[] = {"store", "cid", "target_path"};
constexpr Signature kCheckoutSignature{"checkout_filesystem", kCheckoutParams, 3, 3};
constexpr const char* kReadParams[] = {"store", "cid"};
constexpr Signature kReadSignature{"read_manifest", kReadParams, 2, 2};
constexpr const char* kOwnParams[] = {"store", "cid", "target_path", "paths", "progress"};
// These tables give the names that bind_arguments matches positional and keyword arguments
// against, in the order the slots of the argument array are filled.
constexpr Signature kOwnSignature{"checkout", kOwnParams, 3, 3};

// The restore, without the GIL and watched for Ctrl-C; `paths` (when given)
// limits it to those entries and everything below them.
PyObject* restore_watched(const QvStore& store, const Digest& id, const Manifest& manifest,
                          const std::filesystem::path& target, const std::optional<std::vector<std::string>>& paths,
                          PyObject* callback) {
  // The work lambda reports through out, absent and tree_failed, which are read only after
  // run_watched has finished with it. When run_watched returns false, nullptr is returned with no
  // further checks.
  Progress progress;
  std::optional<Status> out;
  std::string absent;  // a requested path the tree does not hold
  bool tree_failed = false;
  auto work = [&] {
    RestoreOptions options;
    options.progress = &progress;
    std::vector<std::string> wanted;
    if (paths) {
      // The tree is loaded only when paths were given, so that each requested path can be checked
      // against the entries before anything is restored.
      auto tree = load_tree(*store.blobs(), manifest.world.fs);
      if (!tree) {
        tree_failed = true;
        out = std::unexpected(tree.error());
        return;
      }
      std::set<std::string> present;
      for (const FsTreeEntry& e : tree->entries) present.insert(e.path);
      for (const std::string& p : *paths) {
        // An empty path stops the scan and drops any filter, so the whole tree is restored even if
        // a later path is absent.
        if (p.empty()) {  // the root: everything
          wanted.clear();
          break;
        }
        // The first absent path ends the work before any restore. It is raised as
        // FileNotFoundError after the watch ends, and that check comes before out is examined.
        if (!present.contains(p)) {
          absent = p;
          out = Status();
          return;
        }
        wanted.push_back(p);
      }
      // An empty wanted list sets no filter, so both an empty paths list and a root path restore
      // the whole tree.
      if (!wanted.empty()) {
        options.keep = [&wanted](const FsTreeEntry& e) {
          for (const std::string& p : wanted) {
            // An entry is kept when it is a requested path or lies below one at a slash: with p =
            // "a", "a" and "a/b" are kept but "ab" is not.
            if (e.path == p || (e.path.size() > p.size() && e.path.starts_with(p) && e.path[p.size()] == '/')) {
              return true;
            }
          }
          return false;
        };
      }
    }
    out = restore_tree(*store.blobs(), manifest.world.fs, target, options);
  };
  if (!run_watched(progress, callback, work)) return nullptr;
  if (!absent.empty()) {
    return raise_os_error(PyExc_FileNotFoundError, ENOENT, "image " + id.as_str() + " has no path " + absent);
  }
  if (!*out) {
    // A failure to load the tree is raised as a record error naming the tree digest and the image.
    // Any restore failure is raised as a core error with a note naming the image and the target.
    if (tree_failed) return raise_record_error(out->error(), "tree", manifest.world.fs, id);
    raise_core_error(out->error());
    add_note("checkout of image " + id.as_str() + " into " + path_text(target));
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Restores the whole tree with no path filter and no progress callback.
PyObject* checkout_filesystem_impl(const QvStore& store, std::string_view cid, std::string_view target_path) {
  // The id's form is checked before the store is touched.
  auto id = digest_arg(cid);
  if (!id) return nullptr;
  auto manifest = load_image(store, *id);
  if (!manifest) return nullptr;
  auto target = path_from_text(target_path);
  if (!target) return raise_core_error(target.error());
  return restore_watched(store, *id, *manifest, *target, std::nullopt, nullptr);
}

PyObject* read_manifest_impl(const QvStore& store, std::string_view cid) {
  auto id = digest_arg(cid);
  if (!id) return nullptr;
  auto manifest = load_image(store, *id);
  if (!manifest) return nullptr;
  // The manifest goes through its JSON value form before it becomes a Python dict.
  return json_to_python(manifest_to_value(*manifest));
}

// None, or a list or tuple of str -> tree paths ("./a/" -> "a").
bool paths_arg(PyObject* obj, std::optional<std::vector<std::string>>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
    raise_conversion_error(obj, "list");
    name_argument_error("paths");
    return false;
  }
  Ref seq(PySequence_Tuple(obj));  // a snapshot: nothing can change it while it is read
  if (!seq) return false;
  std::vector<std::string> paths;
  for (Py_ssize_t i = 0; i < PyTuple_Size(seq.get()); ++i) {
    PyObject* item = PyTuple_GetItem(seq.get(), i);
    // An item that is missing or not a str fails the whole argument through str_arg, which names
    // "paths".
    auto text = item != nullptr ? str_arg(item, "paths") : std::nullopt;
    if (!text) return false;
    paths.push_back(tree_path(*text));
  }
  out = std::move(paths);
  return true;
}

}  // namespace

PyObject* checkout_filesystem(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    // The arguments are bound into slots, then converted one by one in parameter order; the first
    // one that fails returns nullptr.
    if (!bind_arguments(kCheckoutSignature, args, nargs, kwnames, a)) return nullptr;
    auto store = store_arg(a[0], "store");
    if (!store) return nullptr;
    auto cid = str_arg(a[1], "cid");
    if (!cid) return nullptr;
    auto target_path = str_arg(a[2], "target_path");
    if (!target_path) return nullptr;
    return checkout_filesystem_impl(*store, *cid, *target_path);
  });
}

PyObject* read_manifest(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind_arguments(kReadSignature, args, nargs, kwnames, a)) return nullptr;
    auto store = store_arg(a[0], "store");
    if (!store) return nullptr;
    auto cid = str_arg(a[1], "cid");
    if (!cid) return nullptr;
    return read_manifest_impl(*store, *cid);
  });
}

}  // namespace qv::py

namespace qv::py {

PyObject* checkout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[5];
    if (!bind_arguments(kOwnSignature, args, nargs, kwnames, a)) return nullptr;
    auto store = store_arg(a[0], "store");
    if (!store) return nullptr;
    auto cid = str_arg(a[1], "cid");
    if (!cid) return nullptr;
    auto target_path = str_arg(a[2], "target_path");
    if (!target_path) return nullptr;
    std::optional<std::vector<std::string>> paths;
    // Unlike checkout_filesystem, paths and progress are converted here, before the id's form is
    // checked and before the store is touched.
    if (!paths_arg(a[3], paths)) return nullptr;
    PyObject* callback = nullptr;
    if (!progress_arg(a[4], "progress", callback)) return nullptr;
    auto id = digest_arg(*cid);
    if (!id) return nullptr;
    auto manifest = load_image(*store, *id);
    if (!manifest) return nullptr;
    auto target = path_from_text(*target_path);
    if (!target) return raise_core_error(target.error());
    // The normalized paths and the callback go to the same watched restore that
    // checkout_filesystem uses.
    return restore_watched(*store, *id, *manifest, *target, paths, callback);
  });
}

}  // namespace qv::py
