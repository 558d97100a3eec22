#include "merge/effects_merge.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/json.h"

namespace qv {
namespace {

constexpr std::string_view kLedgerKind = "effects.ledger.v1";
constexpr std::string_view kMergedKind = "effects.merged.v1";

// Calls f on every non-empty line (a zero-byte piece between line feeds is not a line).
template <class F>
Status for_each_line(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) QV_TRY(f(text.substr(start, end - start)));
    start = end + 1;
  }
  return {};
}

// One line as one JSON value, white space around it allowed.
Result<JsonValue> decode_line(std::string_view line) {
  JsonReader r(line);
  auto v = r.read_value();
  if (!v) return v;
  QV_TRY(r.finish());
  return v;
}

Status check_header(std::string_view line) {
  auto v = decode_line(line);
  if (!v) return std::unexpected(std::move(v).error());
  if (const auto* obj = std::get_if<JsonValue::Object>(&v->v)) {
    auto it = obj->find("kind");
    if (it != obj->end()) {
      const auto* kind = std::get_if<std::string>(&it->second.v);
      if (kind != nullptr && *kind == kLedgerKind) return {};
    }
  }
  return integrity_error("expected " + std::string(kLedgerKind) + ", got " + to_json_text(*v));
}

bool is_irreversible(const JsonValue& entry) {
  const auto* obj = std::get_if<JsonValue::Object>(&entry.v);
  if (obj == nullptr) return false;
  auto it = obj->find("side_effect_class");
  if (it == obj->end()) return false;
  const auto* cls = std::get_if<std::string>(&it->second.v);
  return cls != nullptr && *cls == side_effect_class_text(SideEffectClass::kIrreversible);
}

struct LedgerCounts {
  uint64_t entries = 0;
  uint64_t irreversible = 0;
};

Status add_counts(LedgerCounts& into, const LedgerCounts& more) {
  // Records that name one ledger twice double its count at every level, so
  // a long enough chain of them could overflow.
  if (__builtin_add_overflow(into.entries, more.entries, &into.entries) ||
      __builtin_add_overflow(into.irreversible, more.irreversible, &into.irreversible)) {
    return integrity_error("effects entry count of the merged-effects records exceeds 2^64 - 1");
  }
  return {};
}

// The first non-empty line, or an empty view when there is none.
std::string_view first_line(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) return text.substr(start, end - start);
    start = end + 1;
  }
  return {};
}

bool is_merged_record_header(const JsonValue& v) {
  const auto* obj = std::get_if<JsonValue::Object>(&v.v);
  if (obj == nullptr) return false;
  auto it = obj->find("kind");
  if (it == obj->end()) return false;
  const auto* kind = std::get_if<std::string>(&it->second.v);
  return kind != nullptr && *kind == kMergedKind;
}

// One stored blob of an effects layer: a ledger with its counts, or a
// merged-effects record with the two ledgers it names.
struct EffectsBlob {
  bool merged = false;
  LedgerCounts counts;  // a ledger
  Digest parent_a, parent_b;  // a merged-effects record
};

constexpr std::string_view kMergedFields[] = {"kind", "parent_a", "parent_b"};
const RecordSpec kMergedSpec{"struct MergedEffects", kMergedFields, 3, 0, true};

// The whole blob as one merged-effects record; only the names of its parents
// are needed (its counts are not trusted: they are counted again).
Result<EffectsBlob> read_merged_record(const Digest& digest, std::string_view text) {
  EffectsBlob out;
  out.merged = true;
  JsonReader r(text);
  std::string a, b, kind;
  auto read = read_record(r, kMergedSpec, [&](size_t field) -> Status {
    return r.read_string_into(field == 0 ? kind : field == 1 ? a : b);
  });
  Status done = read ? r.finish() : Status(std::unexpected(std::move(read).error()));
  if (!done) {
    return make_error(done.error().kind, std::string(kMergedKind) + " record " + digest.as_str() + ": " +
                                             done.error().message);
  }
  out.parent_a = Digest::from_text(std::move(a));
  out.parent_b = Digest::from_text(std::move(b));
  return out;
}

// Checks a ledger's header; entries are decoded only when `decode_entries` is
// set (A's are counted as lines, B's must be JSON and are classified).
Result<LedgerCounts> read_ledger(std::string_view text, bool decode_entries) {
  LedgerCounts counts;
  bool header_seen = false;
  QV_TRY(for_each_line(text, [&](std::string_view line) -> Status {
    if (!header_seen) {
      header_seen = true;
      return check_header(line);
    }
    ++counts.entries;
    if (decode_entries) {
      auto v = decode_line(line);
      if (!v) return std::unexpected(std::move(v).error());
      if (is_irreversible(*v)) ++counts.irreversible;
    }
    return {};
  }));
  return counts;
}

Result<EffectsBlob> read_effects_blob(BlobStore& blobs, const Digest& digest, bool decode_entries) {
  auto text = blobs.get(digest);
  if (!text) return std::unexpected(std::move(text).error());
  // A header that does not decode is left to read_ledger, which reports it.
  const std::string_view header = first_line(*text);
  if (!header.empty()) {
    auto v = decode_line(header);
    if (v && is_merged_record_header(*v)) return read_merged_record(digest, *text);
  }
  auto counts = read_ledger(*text, decode_entries);
  if (!counts) return std::unexpected(std::move(counts).error());
  EffectsBlob out;
  out.counts = *counts;
  return out;
}

// Counts one side's effects layer. A merged-effects record (the layer of an
// image made by a merge) counts as the entries of the ledgers it names,
// parent_a then parent_b, followed through nested records. Each distinct
// blob is read once per side; nesting is walked with an explicit stack, so
// long histories of merges cost neither call depth nor repeated reads.
class LedgerCounter {
 public:
  LedgerCounter(BlobStore& blobs, bool decode_entries) : blobs_(blobs), decode_entries_(decode_entries) {}

  Result<LedgerCounts> count(const Digest& root) {
    // The side's own blob fails with its errors unchanged.
    auto top = read_effects_blob(blobs_, root, decode_entries_);
    if (!top) return std::unexpected(std::move(top).error());
    if (!top->merged) return top->counts;

    std::vector<Frame> stack;
    std::unordered_set<Digest> on_path;
    stack.push_back(Frame{root, {top->parent_a, top->parent_b}, 0, {}});
    on_path.insert(root);
    for (;;) {
      Frame& frame = stack.back();
      if (frame.next == 2) {
        const LedgerCounts done = frame.sum;
        memo_.emplace(frame.digest, done);
        on_path.erase(frame.digest);
        stack.pop_back();
        if (stack.empty()) return done;
        QV_TRY(add_counts(stack.back().sum, done));
        continue;
      }
      const Digest parent = frame.parents[frame.next++];
      if (auto it = memo_.find(parent); it != memo_.end()) {
        QV_TRY(add_counts(frame.sum, it->second));
        continue;
      }
      if (on_path.contains(parent)) {
        return integrity_error("cycle in " + std::string(kMergedKind) + " records: " + parent.as_str() +
                               " is named again by " + frame.digest.as_str());
      }
      auto blob = read_effects_blob(blobs_, parent, decode_entries_);
      if (!blob) {
        const CoreError& e = blob.error();
        return make_error(e.kind, "ledger " + parent.as_str() + " named by " + std::string(kMergedKind) +
                                      " record " + frame.digest.as_str() + ": " + e.message);
      }
      if (!blob->merged) {
        memo_.emplace(parent, blob->counts);
        QV_TRY(add_counts(frame.sum, blob->counts));
        continue;
      }
      if (stack.size() >= kMaxMergedEffectsDepth) {
        return integrity_error(std::string(kMergedKind) + " records nested more than " +
                               std::to_string(kMaxMergedEffectsDepth) + " deep at " + parent.as_str());
      }
      // `frame` is not used past this point: the push may move it.
      on_path.insert(parent);
      stack.push_back(Frame{parent, {std::move(blob->parent_a), std::move(blob->parent_b)}, 0, {}});
    }
  }

 private:
  struct Frame {
    Digest digest;
    Digest parents[2];
    int next = 0;  // the parent to visit next
    LedgerCounts sum;
  };

  BlobStore& blobs_;
  const bool decode_entries_;
  std::unordered_map<Digest, LedgerCounts> memo_;
};

std::string encode_merged(const Digest& a, const Digest& b, const Digest& x,
                          const std::vector<SideEffectClass>& replay, const LedgerCounts& ca,
                          const LedgerCounts& cb) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("kind");
  w.string(kMergedKind);
  w.key("parent_a");
  w.string(a.as_str());
  w.key("parent_b");
  w.string(b.as_str());
  w.key("ancestor");
  w.string(x.as_str());
  w.key("replay_with_new_key");
  w.begin_array();
  for (SideEffectClass c : replay) w.string(side_effect_class_text(c));
  w.end_array();
  w.key("summary");
  w.begin_object();
  w.key("a_entries");
  w.u64(ca.entries);
  w.key("b_entries");
  w.u64(cb.entries);
  w.key("b_irreversible_cached");
  w.u64(cb.irreversible);
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace

Result<EffectsMergeResult> merge_effects_counted(BlobStore& blobs, const Digest& a, const Digest& b,
                                                 const Digest& x,
                                                 const std::vector<SideEffectClass>& replay_with_new_key) {
  // Both sides are read and checked before anything is written. The
  // ancestor's ledger is named, never read.
  auto counts_a = LedgerCounter(blobs, /*decode_entries=*/false).count(a);
  if (!counts_a) return std::unexpected(std::move(counts_a).error());
  auto counts_b = LedgerCounter(blobs, /*decode_entries=*/true).count(b);
  if (!counts_b) return std::unexpected(std::move(counts_b).error());

  auto record = blobs.put(encode_merged(a, b, x, replay_with_new_key, *counts_a, *counts_b));
  if (!record) return std::unexpected(std::move(record).error());
  return EffectsMergeResult{std::move(*record), {counts_a->entries, counts_b->entries, counts_b->irreversible}};
}

Result<Digest> merge_effects(BlobStore& blobs, const Digest& a, const Digest& b, const Digest& x,
                             const std::vector<SideEffectClass>& replay_with_new_key) {
  auto merged = merge_effects_counted(blobs, a, b, x, replay_with_new_key);
  if (!merged) return std::unexpected(std::move(merged).error());
  return std::move(merged->record);
}

}  // namespace qv
