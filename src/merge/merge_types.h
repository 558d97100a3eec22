// Results and options shared by the layer merges and the merge driver.
// Plain values; DefaultSummarizer has no state and may be shared freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.h"
#include "core/error.h"
#include "core/progress.h"
#include "core/records.h"

namespace qv {

enum class SideEffectClass { kPure, kIdempotent, kIrreversible, kNetworkOnly };
std::string_view side_effect_class_text(SideEffectClass c);  // "pure", "idempotent", "irreversible", "network-only"

enum class MergeStatus { kClean, kConflicted, kSkipped };
std::string_view merge_status_text(MergeStatus s);  // "clean", "conflicted", "skipped"

struct WorldConflict {
  std::string path;
  Digest a_digest;
  Digest b_digest;
  std::optional<Digest> x_digest;
};

struct WorldMergeResult {
  Digest tree;
  std::vector<WorldConflict> conflicts;
  uint32_t clean_paths = 0;
};

struct TraceMergeResult {
  Digest trace;
  std::string summary;  // "[merged from sibling] " + summarizer text
  uint32_t summary_units = 0;
};

struct ModelMergeOutcome {
  Digest merged_diff;
  bool kept_side = false;
  bool applied_task_arithmetic = false;
  bool conflicted = false;
};

// Produces the text folded into A's history from B's divergence.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual Result<std::string> summarize(const std::vector<TraceMessage>& sibling,
                                        const std::vector<TraceMessage>& base, size_t limit) = 0;
};

// Quotes the last four messages in which the sibling diverged from the base.
class DefaultSummarizer final : public Summarizer {
 public:
  Result<std::string> summarize(const std::vector<TraceMessage>& sibling, const std::vector<TraceMessage>& base,
                                size_t limit) override;
};

// How a file changed differently on both sides is merged: as a whole (both
// versions between markers), or line by line against the ancestor when all
// three versions are text.
enum class TextMerge { kWhole, kLines };

struct MergeOptions {
  std::vector<SideEffectClass> replay_with_new_key;
  float alpha = 0.5f;
  double dare_p = 0.7;
  uint64_t seed = 0;
  // Optional: phase "merge" (layers done of 4) and a cancel flag checked
  // between layers and before the merged manifest is written.
  Progress* progress = nullptr;
  TextMerge text_merge = TextMerge::kWhole;
};

// The counts a merged-effects record holds.
struct EffectsSummary {
  uint64_t a_entries = 0;
  uint64_t b_entries = 0;
  uint64_t b_irreversible_cached = 0;
};

struct EffectsMergeResult {
  Digest record;  // the merged-effects record
  EffectsSummary summary;
};

struct MergeReport {
  Digest merged_cid;
  Digest ancestor;
  TraceMergeResult trace;
  WorldMergeResult world;
  ModelMergeOutcome model;
  Digest effects;
  EffectsSummary effects_summary;
  MergeStatus overall = MergeStatus::kClean;
};

}  // namespace qv
