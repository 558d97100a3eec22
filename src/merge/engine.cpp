/*
 * Merges two stored images into one: it settles the ancestor, loads the three manifests, then
 * merges the trace, world, effects and model layers. The world merge runs on a Beside helper while
 * the trace merge runs here, and its result is only looked at after join(). The merged manifest
 * takes A's fields except the merged layers and is written last, after commit_allowed() agrees.
 * Progress counts one step per layer, and a cancel check follows each one.
 */
#include "merge/engine.h"

#include <optional>

#include "core/manifest.h"
#include "core/time.h"
#include "merge/beside.h"
#include "merge/effects_merge.h"
#include "merge/model_merge.h"
#include "merge/trace_merge.h"
#include "merge/utf8_cut.h"
#include "merge/world_merge.h"

namespace qv {

std::string MergeError::text() const {
  // kind picks which member holds the error; the other member is a placeholder.
  if (kind == Kind::kAncestor) return "ancestor: " + ancestor.text();
  return "layer: " + layer.embedded();
}

std::string short_fingerprint(std::string_view fingerprint) {
  return std::string(utf8_prefix(fingerprint, 8));
}

namespace {

// Every failure after the ancestor search returns through here, with an empty AncestorError beside
// the core error.
std::unexpected<MergeError> layer_error(CoreError e) {
  MergeError m{MergeError::Kind::kLayer, AncestorError{}, std::move(e)};
  return std::unexpected(std::move(m));
}

}  // namespace

std::expected<MergeReport, MergeError> merge_images(const QvStore& store, const Digest& a, const Digest& b,
                                                    Summarizer& summarizer, const MergeOptions& options,
                                                    const std::optional<Digest>& ancestor_override) {
  Digest x;
  if (ancestor_override) {
    x = *ancestor_override;  // taken as given, not checked against the histories
  } else {
    auto found = find_common_ancestor(store, a, b);
    if (!found) {
      // For an ancestor failure the layer member gets an empty kIo error; text() never reads it
      // for this kind.
      MergeError m{MergeError::Kind::kAncestor, std::move(found).error(), CoreError{ErrorKind::kIo, ""}};
      return std::unexpected(std::move(m));
    }
    x = std::move(*found);
  }

  auto ma = get_manifest(store, a);
  if (!ma) return layer_error(std::move(ma).error());
  auto mb = get_manifest(store, b);
  if (!mb) return layer_error(std::move(mb).error());
  auto mx = get_manifest(store, x);
  if (!mx) return layer_error(std::move(mx).error());

  BlobStore& blobs = *store.blobs();
  Progress* progress = options.progress;
  // A cancelled merge stops between layers; what it wrote so far is unreferenced.
  auto next_layer = [&]() -> bool {
    if (progress != nullptr) progress->add(1);
    return cancel_requested(progress);
  };
  if (progress != nullptr) progress->begin("merge", 4);

  // Fixed order; the first failing layer ends the merge. The world merge, the
  // largest (three tree records read, one stored), runs beside the trace
  // merge, whose level-19 compression leaves a processor idle at times; it
  // touches nothing but the store, and its outcome is looked at in its turn.
  std::optional<Result<WorldMergeResult>> world;
  // `world` is declared before `world_merge`, so on any early return the Beside destructor joins
  // the helper before `world` is destroyed. Reading `world` before join() would race with the
  // helper.
  Beside world_merge(
      [&] { world.emplace(merge_world(blobs, ma->world.fs, mb->world.fs, mx->world.fs, options.text_merge)); });
  auto trace = merge_trace(blobs, ma->trace.messages, mb->trace.messages, mx->trace.messages, summarizer);
  if (!trace) return layer_error(std::move(trace).error());
  // Returning here destroys world_merge, which waits for the world merge to end; what it stored
  // stays unreferenced.
  if (next_layer()) return layer_error(cancelled_error().error());
  // join() runs the work inline when no helper thread started. It rethrows what merge_world threw,
  // so past this line `world` always holds a value.
  world_merge.join();
  if (!*world) return layer_error(std::move(*world).error());
  if (next_layer()) return layer_error(cancelled_error().error());
  auto effects = merge_effects_counted(blobs, ma->effects.ledger, mb->effects.ledger, mx->effects.ledger,
                                       options.replay_with_new_key);
  if (!effects) return layer_error(std::move(effects).error());
  if (next_layer()) return layer_error(cancelled_error().error());
  auto model = merge_model_layers(blobs, ma->model.diff, mb->model.diff, options.alpha, options.dare_p, options.seed,
                                  mx->model.diff);
  if (!model) return layer_error(std::move(model).error());
  if (next_layer()) return layer_error(cancelled_error().error());

  // Everything not merged is A's, by digest.
  Manifest merged;
  merged.schema_version = 1;
  merged.media_type = std::string(kMediaType);
  merged.agent.kind = ma->agent.kind;
  merged.agent.version = ma->agent.version;
  // For example, fingerprints "0123456789" and "abcdefgh" give "merge:01234567+abcdefgh".
  merged.agent.fingerprint =
      "merge:" + short_fingerprint(ma->agent.fingerprint) + "+" + short_fingerprint(mb->agent.fingerprint);
  merged.model.base = ma->model.base;
  merged.model.diff = model->merged_diff;
  merged.cache = ma->cache;
  merged.world.fs = (*world)->tree;
  merged.world.env = ma->world.env;
  merged.world.procs = ma->world.procs;
  merged.effects.ledger = effects->record;
  merged.trace.messages = trace->trace;
  merged.created_at = now_utc();
  merged.parents = {a, b};

  // Checked after all layers so a cancelled merge never writes the manifest that would reference
  // them.
  if (!commit_allowed(progress)) return layer_error(cancelled_error().error());
  auto cid = put_manifest(store, merged);
  if (!cid) return layer_error(std::move(cid).error());

  MergeReport report;
  report.merged_cid = std::move(*cid);
  report.ancestor = std::move(x);
  report.trace = std::move(*trace);
  report.world = std::move(**world);
  report.model = std::move(*model);
  report.effects = std::move(effects->record);
  report.effects_summary = effects->summary;
  // Only world conflicts or a conflicted model mark the merge conflicted; trace and effects
  // results never do.
  report.overall = (!report.world.conflicts.empty() || report.model.conflicted) ? MergeStatus::kConflicted
                                                                                 : MergeStatus::kClean;
  return report;
}

}  // namespace qv
