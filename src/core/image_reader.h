// Reading an image back: its layer records decoded, one file of its tree,
// the images a store holds, a history, and what changed between two images.
//
// The trace and the trees are read by the same readers the merge and the
// restore use (decode_trace, load_tree), so their reading rules hold here too.
// Model deltas are read by get_diff (model/), which this unit does not use.
//
// Thread-safety: plain functions over the store, which is itself safe to use
// from several threads and processes at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/blob_store.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/fs_tree.h"
#include "core/json.h"
#include "core/manifest.h"
#include "core/records.h"
#include "core/store.h"

namespace qv {

inline constexpr std::string_view kEnvKind = "env.v1";
inline constexpr std::string_view kLedgerKind = "effects.ledger.v1";
inline constexpr std::string_view kMergedEffectsKind = "effects.merged.v1";

struct EnvRecord {
  std::string cwd;
  std::map<std::string, std::string> vars;
  friend bool operator==(const EnvRecord&, const EnvRecord&) = default;
};

// {"cwd","kind","vars"} in any key order (or the array form); a kind other
// than env.v1 is Integrity "expected env.v1, got {kind}". A repeated variable
// keeps its last value.
Result<EnvRecord> decode_env(std::string_view bytes);

struct MergedEffects {
  std::string kind;
  std::string parent_a;
  std::string parent_b;
  std::string ancestor;
  std::vector<std::string> replay_with_new_key;
  uint64_t a_entries = 0;
  uint64_t b_entries = 0;
  uint64_t b_irreversible_cached = 0;
};

// What an image's effects layer names: a side-effect ledger (entries decoded,
// in order) or, for a merged image, the merged-effects record.
struct EffectsRecord {
  std::vector<JsonValue> entries;       // the ledger's entries
  std::optional<MergedEffects> merged;  // set for a merged-effects record
};

// A ledger: empty lines skipped, the first line a header whose kind is
// effects.ledger.v1, every later line one JSON value (Json on failure). A blob
// without lines is the empty ledger. A header of any other kind is Integrity
// "expected effects.ledger.v1, got {value}" (as the effects merge says it),
// except a merged-effects record, which is decoded as one.
Result<EffectsRecord> decode_effects(std::string_view bytes);

// The entry of a tree path, the last one when a path repeats (as a restore
// would leave it); null when the tree does not hold it.
const FsTreeEntry* find_entry(const FsTree& tree, std::string_view path);

// A path as the tree writes it: "./" segments, repeated and trailing slashes
// dropped ("./src//main.py/" -> "src/main.py").
std::string tree_path(std::string_view text);

struct ImageInfo {
  Digest id;
  Manifest manifest;
};

// Orders by created_at, then by id.
bool created_before(const ImageInfo& a, const ImageInfo& b);

// Every image with a copy under "images" whose manifest blob loads (copies
// that do not name a loadable manifest are left out: verify reports them),
// oldest first.
Result<std::vector<ImageInfo>> list_images(const QvStore& store);

// The images reachable from `start` through parents, each once, newest
// first. On failure `failed` (when given) names the image that did not load.
Result<std::vector<ImageInfo>> image_log(const QvStore& store, const Digest& start, Digest* failed = nullptr);

struct EntryChange {
  FsTreeEntry before;
  FsTreeEntry after;
};

struct ImageDiff {
  // Files: by path, in byte order. Entries are compared on kind, mode, size,
  // blob and link target.
  std::vector<FsTreeEntry> added;
  std::vector<FsTreeEntry> removed;
  std::vector<EntryChange> modified;
  // Trace: the messages both share from the start, then what follows in each.
  size_t common_messages = 0;
  std::vector<TraceMessage> messages_removed;
  std::vector<TraceMessage> messages_added;
  // Environment.
  std::optional<std::pair<std::string, std::string>> cwd;  // set when it changed
  std::map<std::string, std::string> vars_added;
  std::map<std::string, std::string> vars_removed;
  std::map<std::string, std::pair<std::string, std::string>> vars_changed;
  // Effects: entries past the common start of two ledgers; a merged-effects
  // record on either side has no entries to compare.
  bool effects_changed = false;
  std::string effects_kind_before;
  std::string effects_kind_after;
  std::vector<JsonValue> effects_added;
  std::vector<JsonValue> effects_removed;
  // Model layer, by digest.
  bool model_diff_changed = false;
  bool model_base_changed = false;
};

// Reads both manifests, trees, traces, environments and effects records;
// never a file's content. `failed` names the record that did not load.
Result<ImageDiff> diff_images(const QvStore& store, const Digest& a, const Digest& b, std::string* failed = nullptr);

}  // namespace qv
