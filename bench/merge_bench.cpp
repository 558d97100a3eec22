// The merge of two stored images, phase by phase, on the core API.
//
//   merge_bench phases STORE A B   ancestor search, the three manifests, the layer
//                                  merges (trace, world, effects, model) and the
//                                  manifest write, each timed on its own, in the
//                                  driver's order and with its default options
//   merge_bench whole STORE A B    merge_images as one call
//
// bench/merge_bench.py makes the images (a base snapshot of a tree and two
// children with 1% of the files changed each) and runs both modes on hard-linked
// copies of one store, so every run writes its blobs for the first time, as the
// Python merge it is compared with does.
//
// Output: one line per phase, "{phase}: {wall} s wall, {cpu} s cpu", then
// "digest {layer} {digest}" for each merged layer and the peak memory. CPU time
// is the calling thread's: the merge runs on it alone.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/blob_store.h"
#include "core/digest.h"
#include "core/manifest.h"
#include "core/store.h"
#include "core/time.h"
#include "merge/ancestor.h"
#include "merge/effects_merge.h"
#include "merge/engine.h"
#include "merge/merge_types.h"
#include "merge/model_merge.h"
#include "merge/trace_merge.h"
#include "merge/world_merge.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "merge_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(qv::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}

// The process, not the thread: large blobs are compressed on helper threads.
double process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall and CPU time of one phase.
class Phase {
 public:
  explicit Phase(const char* name) : name_(name), wall0_(std::chrono::steady_clock::now()), cpu0_(process_cpu()) {}
  void done() {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0_).count();
    const double cpu = process_cpu() - cpu0_;
    std::printf("%s: %.6f s wall, %.6f s cpu\n", name_, wall, cpu);
    std::fflush(stdout);
  }

 private:
  const char* name_;
  std::chrono::steady_clock::time_point wall0_;
  double cpu0_;
};

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

void print_digest(const char* layer, const qv::Digest& d) { std::printf("digest %s %s\n", layer, d.as_str().c_str()); }

// The driver's steps (merge/engine.cpp) one by one, with the same inputs and defaults.
int phases(const qv::QvStore& store, const qv::Digest& a, const qv::Digest& b) {
  const qv::MergeOptions options;
  qv::DefaultSummarizer summarizer;
  Phase total("total");

  Phase p_ancestor("ancestor search");
  auto found = qv::find_common_ancestor(store, a, b);
  if (!found) die("ancestor: " + found.error().text());
  const qv::Digest x = *found;
  p_ancestor.done();

  Phase p_manifests("manifests read (3)");
  const qv::Manifest ma = must(qv::get_manifest(store, a), "manifest A");
  const qv::Manifest mb = must(qv::get_manifest(store, b), "manifest B");
  const qv::Manifest mx = must(qv::get_manifest(store, x), "manifest X");
  p_manifests.done();

  qv::BlobStore& blobs = *store.blobs();
  Phase p_trace("trace merge");
  auto trace = must(qv::merge_trace(blobs, ma.trace.messages, mb.trace.messages, mx.trace.messages, summarizer),
                    "trace merge");
  p_trace.done();

  Phase p_world("world merge");
  auto world = must(qv::merge_world(blobs, ma.world.fs, mb.world.fs, mx.world.fs), "world merge");
  p_world.done();

  Phase p_effects("effects merge");
  auto effects = must(qv::merge_effects(blobs, ma.effects.ledger, mb.effects.ledger, mx.effects.ledger,
                                        options.replay_with_new_key),
                      "effects merge");
  p_effects.done();

  Phase p_model("model merge");
  auto model = must(qv::merge_model_layers(blobs, ma.model.diff, mb.model.diff, options.alpha, options.dare_p,
                                           options.seed),
                    "model merge");
  p_model.done();

  Phase p_manifest("manifest write");
  qv::Manifest merged;
  merged.agent.kind = ma.agent.kind;
  merged.agent.version = ma.agent.version;
  merged.agent.fingerprint =
      "merge:" + qv::short_fingerprint(ma.agent.fingerprint) + "+" + qv::short_fingerprint(mb.agent.fingerprint);
  merged.model.base = ma.model.base;
  merged.model.diff = model.merged_diff;
  merged.cache = ma.cache;
  merged.world.fs = world.tree;
  merged.world.env = ma.world.env;
  merged.world.procs = ma.world.procs;
  merged.effects.ledger = effects;
  merged.trace.messages = trace.trace;
  merged.created_at = qv::now_utc();
  merged.parents = {a, b};
  const qv::Digest cid = must(qv::put_manifest(store, merged), "manifest write");
  p_manifest.done();
  total.done();

  // What the world merge's time is made of: its one new record, the merged
  // tree, compressed at level 19 (the conflict files are small).
  const std::string tree_text = must(blobs.get(world.tree), "merged tree");
  Phase p_compress("  merged tree, level-19 compression alone");
  must(qv::zstd_compress(tree_text), "compress");
  p_compress.done();
  std::printf("merged tree: %zu bytes, %zu conflicts, %u clean paths\n", tree_text.size(), world.conflicts.size(),
              world.clean_paths);

  print_digest("ancestor", x);
  print_digest("trace", trace.trace);
  print_digest("fs", world.tree);
  print_digest("effects", effects);
  print_digest("model", model.merged_diff);
  print_digest("manifest", cid);
  std::printf("peak RSS: %ld MiB\n", peak_rss_mib());
  return 0;
}

int whole(const qv::QvStore& store, const qv::Digest& a, const qv::Digest& b) {
  qv::DefaultSummarizer summarizer;
  Phase p("merge_images");
  auto report = qv::merge_images(store, a, b, summarizer, qv::MergeOptions{}, std::nullopt);
  if (!report) die("merge: " + report.error().text());
  p.done();
  print_digest("ancestor", report->ancestor);
  print_digest("trace", report->trace.trace);
  print_digest("fs", report->world.tree);
  print_digest("effects", report->effects);
  print_digest("model", report->model.merged_diff);
  print_digest("manifest", report->merged_cid);
  std::printf("peak RSS: %ld MiB\n", peak_rss_mib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: merge_bench phases|whole STORE A B\n");
    return 2;
  }
  const std::string mode = argv[1];
  const qv::QvStore store = must(qv::QvStore::open(argv[2]), "open store");
  const qv::Digest a = must(qv::parse_digest(argv[3]), "A");
  const qv::Digest b = must(qv::parse_digest(argv[4]), "B");
  if (mode == "phases") return phases(store, a, b);
  if (mode == "whole") return whole(store, a, b);
  std::fprintf(stderr, "merge_bench: unknown mode %s\n", mode.c_str());
  return 2;
}
