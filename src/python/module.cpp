// Module initialisation: PyInit__qv_py, the only exported symbol.
//
// The module object is created once per process and handed out again on every
// later import (also after `del sys.modules["_qv_py"]`), so the class object
// and everything registered stay the same objects. It is usable from one
// interpreter only: the first interpreter to import it is recorded, and any
// other is refused, because the class and the cached module are shared
// process-wide.
#include <atomic>
#include <cstdint>

#include "python/calls.h"
#include "python/errors.h"
#include "python/py.h"
#include "python/store_type.h"

#ifndef QV_VERSION
#error "QV_VERSION is set by the build from the project version"
#endif

namespace qv::py {
namespace {

constexpr int64_t kNoInterpreter = -1;  // interpreter ids are never negative
// Shared by every interpreter in the process; a compare-and-exchange lets exactly one id be
// recorded even if two imports race.
std::atomic<int64_t> g_interpreter{kNoInterpreter};
// Null until the first successful creation, then holds a strong reference of its own, so every
// later import returns this same object.
PyObject* g_module = nullptr;

// Registered in this order; the docstrings carry the text signatures.
PyMethodDef kFunctions[] = {
    {"digest_of", as_cfunction(digest_of), METH_FASTCALL | METH_KEYWORDS,
     "digest_of(bytes)\n--\n\n`qv.digest_of(bytes) -> str` \xe2\x80\x94 sanity helper used in tests and demos."},
    {"snapshot_filesystem", as_cfunction(snapshot_filesystem), METH_FASTCALL | METH_KEYWORDS,
     "snapshot_filesystem(store, agent_kind, fs_root, env, messages)\n--\n\n"
     "Capture a filesystem sandbox + env + chat trace into a `.qvimg`-style\n"
     "manifest. Returns the manifest CID (`sha256:...`).\n\n"
     "`messages` is a list of `{\"role\": str, \"content\": str}` dicts."},
    {"checkout_filesystem", as_cfunction(checkout_filesystem), METH_FASTCALL | METH_KEYWORDS,
     "checkout_filesystem(store, cid, target_path)\n--\n\n"
     "Restore the world-layer FS tree of an image into `target_path`.\n"
     "`target_path` must not already exist."},
    {"read_manifest", as_cfunction(read_manifest), METH_FASTCALL | METH_KEYWORDS,
     "read_manifest(store, cid)\n--\n\n"
     "Load a manifest by CID and return it as a Python dict (decoded from\n"
     "the canonical JSON wire format)."},
    {"merge", as_cfunction(merge), METH_FASTCALL | METH_KEYWORDS,
     "merge(store, a, b, alpha=None, dare_p=None, seed=None)\n--\n\n"
     "Three-way merge B into A, auto-discovering the common ancestor. Returns\n"
     "`{\"merged_cid\": ..., \"ancestor\": ..., \"overall\": \"clean\"|\"conflicted\",\n"
     "\"world_conflicts\": [...], \"trace_summary\": \"...\"}`."},
    {nullptr, nullptr, 0, nullptr},
};

// Registered after __version__, so the attributes above keep their order.
PyMethodDef kBranchingFunctions[] = {
    {"snapshot_child", as_cfunction(snapshot_child), METH_FASTCALL | METH_KEYWORDS,
     "snapshot_child(store, parent, agent_kind, fs_root, env, messages, effects=None, model_diff=None, *, "
     "progress=None)\n--\n\n"
     "Capture a filesystem sandbox + env + chat trace as a child of the image\n"
     "`parent` (None: an image without parents). Returns the manifest CID\n"
     "(`sha256:...`).\n\n"
     "`effects` is None or a list of dicts, one per recorded side effect, each\n"
     "with a \"side_effect_class\" of \"pure\", \"idempotent\", \"irreversible\" or\n"
     "\"network-only\". `model_diff` is None or a dict such as\n"
     "`{\"kind\": \"lora\", \"adapters\": [...]}` (kinds \"lora\", \"ia3\", \"full\",\n"
     "\"in-place-ttt\"). `progress(phase, done, total)` is called now and then;\n"
     "an exception from it, or Ctrl-C, cancels the snapshot (no image is made)."},
    {nullptr, nullptr, 0, nullptr},
};

// Reading images back and inspecting a store; registered after the branching calls.
PyMethodDef kReadFunctions[] = {
    {"read_trace", as_cfunction(read_trace), METH_FASTCALL | METH_KEYWORDS,
     "read_trace(store, cid)\n--\n\n"
     "The chat trace of an image as a list of `{\"role\": str, \"content\": str}`\n"
     "dicts, in order (a merged image's summary message included)."},
    {"read_env", as_cfunction(read_env), METH_FASTCALL | METH_KEYWORDS,
     "read_env(store, cid)\n--\n\n"
     "The environment an image was captured in: `{\"cwd\": str, \"vars\": {str: str}}`."},
    {"read_effects", as_cfunction(read_effects), METH_FASTCALL | METH_KEYWORDS,
     "read_effects(store, cid)\n--\n\n"
     "The side-effect ledger of an image as\n"
     "`{\"kind\": \"effects.ledger.v1\", \"entries\": [...]}`, each entry decoded to\n"
     "Python values; for a merged image, the merged-effects record as a dict\n"
     "(`\"kind\": \"effects.merged.v1\"`)."},
    {"read_model_diff", as_cfunction(read_model_diff), METH_FASTCALL | METH_KEYWORDS,
     "read_model_diff(store, cid)\n--\n\n"
     "The model delta of an image as a dict in the form `snapshot_child` takes,\n"
     "float vectors as `array.array('f')`, or None when the image carries no\n"
     "delta (the empty record a snapshot writes). Passing the result back as\n"
     "`model_diff` stores the same record."},
    {"read_file", as_cfunction(read_file), METH_FASTCALL | METH_KEYWORDS,
     "read_file(store, cid, path)\n--\n\n"
     "The bytes of one file of an image's tree, without a checkout (the target\n"
     "text of a symbolic link). FileNotFoundError when the tree holds no such path."},
    {"list_tree", as_cfunction(list_tree), METH_FASTCALL | METH_KEYWORDS,
     "list_tree(store, cid)\n--\n\n"
     "The entries of an image's tree, in the tree's order, as dicts with \"path\",\n"
     "\"kind\", \"mode\", \"size\", and \"blob\" and \"link_target\" when present."},
    {"list_images", as_cfunction(list_images), METH_FASTCALL | METH_KEYWORDS,
     "list_images(store)\n--\n\n"
     "The ids of every image the store holds (a manifest copy under \"images\"\n"
     "whose manifest blob loads), oldest first by `created_at`."},
    {"log", as_cfunction(log), METH_FASTCALL | METH_KEYWORDS,
     "log(store, cid)\n--\n\n"
     "The history reachable from `cid` through `parents`, each image once, newest\n"
     "first, as dicts with \"id\", \"created_at\", \"parents\", \"agent_kind\" and\n"
     "\"fingerprint\"."},
    {"diff", as_cfunction(diff), METH_FASTCALL | METH_KEYWORDS,
     "diff(store, a, b)\n--\n\n"
     "What changed from image `a` to image `b`: `{\"files\": {\"added\", \"removed\",\n"
     "\"modified\"}, \"trace\": {\"common\", \"removed\", \"added\"}, \"env\": {\"cwd\",\n"
     "\"added\", \"removed\", \"changed\"}, \"effects\": {...}, \"model\": {\"diff_changed\",\n"
     "\"base_changed\"}}`. Reads trees and records, never file contents."},
    {"checkout", as_cfunction(checkout), METH_FASTCALL | METH_KEYWORDS,
     "checkout(store, cid, target_path, *, paths=None, progress=None)\n--\n\n"
     "Restore the files of an image into `target_path`, which must not exist yet,\n"
     "as `checkout_filesystem` does. `paths`, a list of paths of the image's tree,\n"
     "restores only those entries and everything below them (reading only the\n"
     "blobs it writes). `progress(phase, done, total)` is called now and then;\n"
     "an exception from it, or Ctrl-C, cancels the checkout and leaves no target."},
    {"verify", as_cfunction(verify), METH_FASTCALL | METH_KEYWORDS,
     "verify(store, cid=None, repair=False, *, progress=None)\n--\n\n"
     "Check a store: without `cid` every blob file decodes and hashes to its\n"
     "name, every manifest copy matches its blob and every image's closure is\n"
     "present; with `cid` that image's closure only. Returns `{\"ok\": bool,\n"
     "\"checked\": {...}, \"problems\": [...], \"repairs\": [...]}`. With `repair=True`,\n"
     "temporary files older than an hour are removed and corrupt blob files are\n"
     "moved into the store's \"quarantine\" folder. `progress(phase, done, total)`\n"
     "is called now and then; an exception from it cancels the check."},
    {nullptr, nullptr, 0, nullptr},
};

// Registered after the branching functions.
PyMethodDef kMergeImagesFunctions[] = {
    {"merge_images", as_cfunction(merge_images), METH_FASTCALL | METH_KEYWORDS,
     "merge_images(store, a, b, *, alpha=None, dare_p=None, seed=None, text_merge=None)\n--\n\n"
     "Three-way merge B into A like `merge`, auto-discovering the common\n"
     "ancestor; A or B may themselves be merged images. Returns `merge`'s dict\n"
     "plus \"model_kept_side\", \"model_conflicted\" and \"effects_summary\"\n"
     "(`{\"a_entries\": int, \"b_entries\": int, \"b_irreversible_cached\": int}`).\n\n"
     "`text_merge=\"lines\"` merges a file changed on both sides line by line\n"
     "against the ancestor when all three versions are UTF-8 text: a clean\n"
     "result is no conflict; overlapping changes are left between the markers\n"
     "`<<<<<<< A`, `||||||| ancestor`, `=======`, `>>>>>>> B`. None merges\n"
     "such files whole, as `merge` does."},
    {nullptr, nullptr, 0, nullptr},
};

// Registered after the branching calls.
PyMethodDef kRemoteFunctions[] = {
    {"push", as_cfunction(push), METH_FASTCALL | METH_KEYWORDS,
     "push(store, cid, ref, *, username=None, password=None, ca_file=None, insecure=False, stats=None, "
     "progress=None)\n--\n\n"
     "Upload image `cid` and everything it needs to the OCI registry reference\n"
     "`ref` (`host[:port]/repository[:tag][@sha256:...]`). Returns the registry\n"
     "digest of the pushed manifest (`sha256:...`).\n\n"
     "Credentials are `username` and `password`, else those of the Docker\n"
     "config (`auths`), else none. `ca_file` adds trusted certificates (PEM);\n"
     "`insecure=True` uses plain HTTP (loopback registries fall back to it on\n"
     "their own). `stats`, a dict, receives the counts of the transfer (\"requests\",\n"
     "\"bytes_sent\", \"bytes_received\", \"blobs\", \"packs\", \"images\"), also when\n"
     "it fails; `progress` is called with such a dict while it runs."},
    {"pull", as_cfunction(pull), METH_FASTCALL | METH_KEYWORDS,
     "pull(store, ref, *, username=None, password=None, ca_file=None, insecure=False, stats=None, "
     "progress=None)\n--\n\n"
     "Download the image `ref` names, and everything it needs, from an OCI\n"
     "registry into the store. Returns the image id (`sha256:...`). The\n"
     "keywords are those of `push`."},
    {nullptr, nullptr, 0, nullptr},
};

// m_size 0 (not -1): on a later import the interpreter calls the init
// function again instead of copying the module dict into a new module, which
// is what lets init return the one cached module object.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_qv_py", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Returns a new reference to the module, or nullptr with an error set. It first checks the calling
// interpreter against the recorded one. It then returns the cached module, or builds, fills and
// caches a new one.
PyObject* create_module() {
  // PyInterpreterState_GetID returns -1 with an exception set on failure, which the next line
  // passes on.
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return nullptr;
  int64_t recorded = kNoInterpreter;
  // Trace: on the first call g_interpreter is -1, the exchange stores the caller's id (say 0) and
  // the condition is false. A later call from interpreter 0 fails the exchange, but recorded
  // becomes 0, which equals id, so it proceeds. A call from interpreter 2 sees recorded 0 ≠ 2 and
  // is refused. The id is recorded before creation, so it stays recorded even if creation below
  // fails.
  if (!g_interpreter.compare_exchange_strong(recorded, id) && recorded != id) {
    PyErr_SetString(PyExc_ImportError,
                    "_qv_py does not support sub-interpreters: it is already in use by another interpreter "
                    "of this process");
    return nullptr;
  }
  // A re-import, even after `del sys.modules["_qv_py"]`, lands here because m_size is 0. The
  // caller gets a new reference and the cache keeps its own.
  if (g_module != nullptr) return Py_NewRef(g_module);

  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  // The internal-error type is made first so later failures can use it. The `||` chain stops at
  // the first failing step. The add order fixes the attribute order of the module: QvStore, the
  // base functions, __version__, then the branching, read, merge_images and remote groups.
  // PyModule_AddObjectRef leaves the store type's own reference untouched.
  if (!init_internal_error_type() || !init_store_type() ||
      PyModule_AddObjectRef(module, "QvStore", store_type()) < 0 ||
      PyModule_AddFunctions(module, kFunctions) < 0 ||
      PyModule_AddStringConstant(module, "__version__", QV_VERSION) < 0 ||
      PyModule_AddFunctions(module, kBranchingFunctions) < 0 ||
      PyModule_AddFunctions(module, kReadFunctions) < 0 ||
      PyModule_AddFunctions(module, kMergeImagesFunctions) < 0 ||
      PyModule_AddFunctions(module, kRemoteFunctions) < 0) {
    // Drops the half-filled module. g_module is still null, so the next import tries creation
    // again from the start.
    Py_DECREF(module);
    return nullptr;
  }
  g_module = module;  // the cache's reference, kept until the process ends
  // The caller receives a second reference, which is separate from the one the cache holds.
  return Py_NewRef(module);
}

}  // namespace
}  // namespace qv::py

PyMODINIT_FUNC PyInit__qv_py(void) {
  // guarded turns any C++ exception from creation into the internal error. If it is thrown before
  // that type exists, SystemError is raised instead, so the import fails with a Python exception
  // rather than unwinding into the interpreter.
  return qv::py::guarded([] { return qv::py::create_module(); });
}
