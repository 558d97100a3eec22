// snapshot_filesystem(store, agent_kind, fs_root, env, messages) -> str
// snapshot_child(store, parent, agent_kind, fs_root, env, messages,
//                effects=None, model_diff=None, *, progress=None) -> str
//
// Both run the same steps; a child differs only in its parent and in the
// effects ledger and model delta it may carry instead of the empty ones.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/error.h"
#include "core/progress.h"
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
#include "python/image_args.h"
#include "python/native_call.h"
#include "python/record_args.h"

#ifndef QV_VERSION
#error "QV_VERSION is set by the build from the project version"
#endif

namespace qv::py {
namespace {

constexpr const char* kParams[] = {"store", "agent_kind", "fs_root", "env", "messages"};
constexpr Signature kSignature{"snapshot_filesystem", kParams, 5, 5};
constexpr const char* kChildParams[] = {"store",    "parent",  "agent_kind", "fs_root",  "env",
                                        "messages", "effects", "model_diff", "progress"};
constexpr Signature kChildSignature{"snapshot_child", kChildParams, 6, 8};

// What a child snapshot records beyond a plain one.
struct Lineage {
  std::vector<Digest> parents;
  std::optional<std::string> ledger;   // empty: the snapshot's own empty ledger
  std::optional<ModelDiff> model_diff;  // empty: the snapshot's empty diff record
};

// Everything the native steps need, converted while the GIL was held.
struct SnapshotInput {
  QvStore store;
  std::string agent_kind;
  std::filesystem::path root;
  // Empty when the argument failed to convert: the steps stop where the
  // value would have been read (after the capture for env, after the process
  // record for messages), as if it had been read there.
  std::optional<std::map<std::string, std::string>> vars;
  std::optional<std::vector<TraceMessage>> messages;
  Lineage lineage;
};

// The steps after argument conversion, without the GIL. Their order is
// observable: a failure leaves the blobs of the earlier steps (unreferenced,
// so harmless) and nothing of the later ones. Returns no id when stopped at
// a value that did not convert.
Result<std::optional<Digest>> snapshot_native(SnapshotInput& in, Progress* progress) {
  BlobStore& blobs = *in.store.blobs();
  CaptureOptions options;
  options.root = in.root;
  options.excludes = DEFAULT_EXCLUDES;
  options.follow_links = false;
  options.stat_cache_store = in.store.root();
  options.progress = progress;
  auto fs = capture_tree(blobs, options);
  if (!fs) return std::unexpected(fs.error());
  if (!in.vars) return std::optional<Digest>();
  if (progress != nullptr) progress->begin("records", 7);
  auto step = [&]() -> bool {
    if (progress != nullptr) progress->add(1);
    return cancel_requested(progress);
  };

  auto env_digest = blobs.put(encode_env_record(path_text(in.root), *in.vars));
  if (!env_digest) return std::unexpected(env_digest.error());
  if (step()) return cancelled_error();

  auto procs = blobs.put(procs_record());
  if (!procs) return std::unexpected(procs.error());
  if (step()) return cancelled_error();

  if (!in.messages) return std::optional<Digest>();
  std::string trace_text;
  for (const TraceMessage& m : *in.messages) append_trace_line(trace_text, m);
  auto trace = blobs.put_record(trace_text, ChunkKind::kTraceRecord);
  if (!trace) return std::unexpected(trace.error());
  if (step()) return cancelled_error();

  auto ledger = blobs.put(in.lineage.ledger ? std::string_view(*in.lineage.ledger) : snapshot_ledger());
  if (!ledger) return std::unexpected(ledger.error());
  if (step()) return cancelled_error();

  auto diff = in.lineage.model_diff ? put_diff(blobs, std::move(*in.lineage.model_diff))
                                    : blobs.put(snapshot_model_diff());
  if (!diff) return std::unexpected(diff.error());
  if (step()) return cancelled_error();

  auto base = blobs.put(model_base_record(in.agent_kind));
  if (!base) return std::unexpected(base.error());
  if (step()) return cancelled_error();

  auto cache = blobs.put(cache_layout_record());
  if (!cache) return std::unexpected(cache.error());
  if (step()) return cancelled_error();

  Manifest m;
  m.schema_version = 1;
  m.media_type = std::string(kMediaType);
  m.agent = AgentInfo{in.agent_kind, QV_VERSION, "qv-py"};
  m.model = ModelLayer{std::move(*base), std::move(*diff)};
  m.cache = CacheLayer{std::string(kCacheLayoutName), std::move(*cache)};
  m.world = WorldLayer{std::move(*fs), std::move(*env_digest), std::move(*procs)};
  m.effects = EffectsLayer{std::move(*ledger)};
  m.trace = TraceLayer{std::move(*trace)};
  m.created_at = now_utc();
  m.parents = std::move(in.lineage.parents);

  if (!commit_allowed(progress)) return cancelled_error();
  auto id = put_manifest(in.store, m);
  if (!id) return std::unexpected(id.error());
  return std::optional<Digest>(std::move(*id));
}

// Converts env and messages first (a failure is kept for its step), then runs
// the native steps without the GIL, watched for Ctrl-C and progress.
PyObject* snapshot_impl(const QvStore& store, std::string_view agent_kind, std::string_view fs_root, PyObject* env,
                        PyObject* messages, Lineage lineage, PyObject* callback) {
  auto root = path_from_text(fs_root);
  if (!root) return raise_core_error(root.error());
  SnapshotInput in{store, std::string(agent_kind), *root, std::nullopt, std::nullopt, std::move(lineage)};
  StashedError stashed;
  in.vars = read_env(env);
  if (!in.vars) {
    stashed.take();
  } else {
    in.messages = read_messages(messages);
    if (!in.messages) stashed.take();
  }

  Progress progress;
  std::optional<Result<std::optional<Digest>>> out;
  if (!run_watched(progress, callback, [&] { out = snapshot_native(in, &progress); })) return nullptr;
  if (!*out) {
    raise_core_error(out->error());
    add_note("snapshot of " + path_text(in.root) + " into store " + path_text(store.root()));
    return nullptr;
  }
  if (!**out) {
    stashed.restore();
    return nullptr;
  }
  return str_from_utf8((**out)->as_str());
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
    return snapshot_impl(*store, *agent_kind, *fs_root, a[3], a[4], Lineage{}, nullptr);
  });
}

PyObject* snapshot_child(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[9];
    if (!bind_arguments(kChildSignature, args, nargs, kwnames, a)) return nullptr;
    auto store = store_arg(a[0], "store");
    if (!store) return nullptr;
    std::optional<std::string_view> parent_text;
    if (a[1] != Py_None) {
      parent_text = str_arg(a[1], "parent");
      if (!parent_text) return nullptr;
    }
    auto agent_kind = str_arg(a[2], "agent_kind");
    if (!agent_kind) return nullptr;
    auto fs_root = str_arg(a[3], "fs_root");
    if (!fs_root) return nullptr;
    if (!dict_arg(a[4], "env")) return nullptr;
    if (!list_arg(a[5], "messages")) return nullptr;
    Lineage lineage;
    if (!effects_arg(a[6], "effects", lineage.ledger)) return nullptr;
    if (!model_diff_arg(a[7], "model_diff", lineage.model_diff)) return nullptr;
    PyObject* callback = nullptr;
    if (!progress_arg(a[8], "progress", callback)) return nullptr;

    // A child never points at a missing or broken image: the parent must
    // load before anything is stored. None makes an image without parents.
    if (parent_text) {
      auto parent = digest_arg(*parent_text);
      if (!parent) return nullptr;
      if (!load_image(*store, *parent)) return nullptr;
      lineage.parents.push_back(std::move(*parent));
    }
    return snapshot_impl(*store, *agent_kind, *fs_root, a[4], a[5], std::move(lineage), callback);
  });
}

}  // namespace qv::py
