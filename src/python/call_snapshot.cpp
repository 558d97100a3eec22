// snapshot_filesystem(store, agent_kind, fs_root, env, messages) -> str
// snapshot_child(store, parent, agent_kind, fs_root, env, messages,
//                effects=None, model_diff=None) -> str
//
// Both run the same steps; a child differs only in its parent and in the
// effects ledger and model delta it may carry instead of the empty ones.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/error.h"
#include "core/file_util.h"
#include "core/manifest.h"
#include "core/records.h"
#include "core/store.h"
#include "core/time.h"
#include "fs/capture.h"
#include "model/model_diff.h"
#include "python/calls.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/record_args.h"

#ifndef QV_VERSION
#error "QV_VERSION is set by the build from the project version"
#endif

namespace qv::py {
namespace {

constexpr const char* kParams[] = {"store", "agent_kind", "fs_root", "env", "messages"};
constexpr Signature kSignature{"snapshot_filesystem", kParams, 5, 5};
constexpr const char* kChildParams[] = {"store",    "parent",   "agent_kind", "fs_root",
                                        "env",      "messages", "effects",    "model_diff"};
constexpr Signature kChildSignature{"snapshot_child", kChildParams, 6, 8};

// What a child snapshot records beyond a plain one.
struct Lineage {
  std::vector<Digest> parents;
  std::optional<std::string> ledger;   // empty: the snapshot's own empty ledger
  std::optional<ModelDiff> model_diff;  // empty: the snapshot's empty diff record
};

// The steps after argument conversion. Their order is observable: a failure
// leaves the blobs of the earlier steps (unreferenced, so harmless) and
// nothing of the later ones. env and messages are read only after the capture.
PyObject* snapshot_impl(const QvStore& store, std::string_view agent_kind, std::string_view fs_root, PyObject* env,
                        PyObject* messages, Lineage lineage) {
  std::shared_ptr<BlobStore> blobs = store.blobs();
  auto root = path_from_text(fs_root);
  if (!root) return raise_core_error(root.error());

  CaptureOptions options;
  options.root = *root;
  options.excludes = DEFAULT_EXCLUDES;
  options.follow_links = false;
  options.stat_cache_store = store.root();
  auto fs = capture_tree(*blobs, options);
  if (!fs) return raise_core_error(fs.error());

  auto vars = read_env(env);
  if (!vars) return nullptr;
  auto env_digest = blobs->put(encode_env_record(path_text(*root), *vars));
  if (!env_digest) return raise_core_error(env_digest.error());

  auto procs = blobs->put(procs_record());
  if (!procs) return raise_core_error(procs.error());

  auto trace_messages = read_messages(messages);
  if (!trace_messages) return nullptr;
  std::string trace_text;
  for (const TraceMessage& m : *trace_messages) append_trace_line(trace_text, m);
  auto trace = blobs->put(trace_text);
  if (!trace) return raise_core_error(trace.error());

  auto ledger = blobs->put(lineage.ledger ? std::string_view(*lineage.ledger) : snapshot_ledger());
  if (!ledger) return raise_core_error(ledger.error());

  auto diff = lineage.model_diff ? put_diff(*blobs, std::move(*lineage.model_diff))
                                 : blobs->put(snapshot_model_diff());
  if (!diff) return raise_core_error(diff.error());

  auto base = blobs->put(model_base_record(agent_kind));
  if (!base) return raise_core_error(base.error());

  auto cache = blobs->put(cache_layout_record());
  if (!cache) return raise_core_error(cache.error());

  Manifest m;
  m.schema_version = 1;
  m.media_type = std::string(kMediaType);
  m.agent = AgentInfo{std::string(agent_kind), QV_VERSION, "qv-py"};
  m.model = ModelLayer{std::move(*base), std::move(*diff)};
  m.cache = CacheLayer{std::string(kCacheLayoutName), std::move(*cache)};
  m.world = WorldLayer{std::move(*fs), std::move(*env_digest), std::move(*procs)};
  m.effects = EffectsLayer{std::move(*ledger)};
  m.trace = TraceLayer{std::move(*trace)};
  m.created_at = now_utc();
  m.parents = std::move(lineage.parents);

  auto id = put_manifest(store, m);
  if (!id) return raise_core_error(id.error());
  return str_from_utf8(id->as_str());
}

}  // namespace

PyObject* snapshot_filesystem(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[5];
    if (!bind_arguments(kSignature, args, nargs, kwnames, a)) return nullptr;
    auto store = store_arg(a[0], "store");
    if (!store) return nullptr;
    auto agent_kind = str_arg(a[1], "agent_kind");
    if (!agent_kind) return nullptr;
    auto fs_root = str_arg(a[2], "fs_root");
    if (!fs_root) return nullptr;
    if (!dict_arg(a[3], "env")) return nullptr;
    if (!list_arg(a[4], "messages")) return nullptr;
    return snapshot_impl(*store, *agent_kind, *fs_root, a[3], a[4], Lineage{});
  });
}

PyObject* snapshot_child(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[8];
    if (!bind_arguments(kChildSignature, args, nargs, kwnames, a)) return nullptr;
    auto store = store_arg(a[0], "store");
    if (!store) return nullptr;
    auto parent_text = str_arg(a[1], "parent");
    if (!parent_text) return nullptr;
    auto agent_kind = str_arg(a[2], "agent_kind");
    if (!agent_kind) return nullptr;
    auto fs_root = str_arg(a[3], "fs_root");
    if (!fs_root) return nullptr;
    if (!dict_arg(a[4], "env")) return nullptr;
    if (!list_arg(a[5], "messages")) return nullptr;
    Lineage lineage;
    if (!effects_arg(a[6], "effects", lineage.ledger)) return nullptr;
    if (!model_diff_arg(a[7], "model_diff", lineage.model_diff)) return nullptr;

    // A child never points at a missing or broken image: the parent must
    // load before anything is stored.
    auto parent = parse_digest(*parent_text);
    if (!parent) return raise_core_error(parent.error());
    auto parent_manifest = get_manifest(*store, *parent);
    if (!parent_manifest) return raise_core_error(parent_manifest.error());
    lineage.parents.push_back(std::move(*parent));
    return snapshot_impl(*store, *agent_kind, *fs_root, a[4], a[5], std::move(lineage));
  });
}

}  // namespace qv::py
