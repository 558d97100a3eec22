#include "merge/world_merge.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/file_util.h"
#include "core/fs_tree.h"
#include "merge/beside.h"
#include "merge/line_merge.h"

namespace qv {
namespace {

// The entries of one tree in byte order of their paths, one per path: when a
// tree lists a path more than once, the last listing is the one that counts.
std::vector<uint32_t> path_order(const std::vector<FsTreeEntry>& entries) {
  // Sorting (path, index) pairs keeps each comparison one pointer away from
  // the path bytes; the index breaks ties so the last listing sorts last.
  std::vector<std::pair<std::string_view, uint32_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(entries[i].path, static_cast<uint32_t>(i));
  // Most trees arrive sorted already (capture sorts, and so does this merge).
  if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
  std::vector<uint32_t> order;
  order.reserve(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    if (k + 1 < keys.size() && keys[k].first == keys[k + 1].first) continue;
    order.push_back(keys[k].second);
  }
  return order;
}

// Kind, blob and link target decide; mode, size and path do not.
bool same_content(const FsTreeEntry& p, const FsTreeEntry& q) {
  return p.kind == q.kind && p.blob == q.blob && p.link_target == q.link_target;
}

// One tree walked in path order.
class Cursor {
 public:
  explicit Cursor(std::vector<FsTreeEntry>& entries) : entries_(entries), order_(path_order(entries)) {}
  bool done() const { return pos_ == order_.size(); }
  std::string_view path() const { return entries_[order_[pos_]].path; }
  // The entry at `path` if this tree has one there (and steps past it).
  FsTreeEntry* take(std::string_view p) {
    if (done() || path() != p) return nullptr;
    return &entries_[order_[pos_++]];
  }

 private:
  std::vector<FsTreeEntry>& entries_;
  std::vector<uint32_t> order_;
  size_t pos_ = 0;
};

class WorldMerger {
 public:
  WorldMerger(BlobStore& blobs, TextMerge text_merge)
      : blobs_(blobs), text_merge_(text_merge), empty_(compute_digest("")) {}

  Status merge_path(FsTreeEntry* a, FsTreeEntry* b, const FsTreeEntry* x) {
    if (a == nullptr && b == nullptr) return {};  // gone on both sides (or only ever in X)
    if (b == nullptr) return one_sided(*a, x, /*kept_is_a=*/true);
    if (a == nullptr) return one_sided(*b, x, /*kept_is_a=*/false);
    if (x != nullptr) {
      // The side that did not change yields to the one that did.
      if (same_content(*b, *x)) return keep(std::move(*a));
      if (same_content(*a, *x)) return keep(std::move(*b));
    }
    if (same_content(*a, *b)) return keep(std::move(*a));
    return conflict(*a, *b, x);
  }

  // The same decisions for entries as their record texts, for trees that
  // split_encoded_tree could split: equal texts are equal entries, so a path
  // whose texts settle it is decided without reading the entries; the others
  // are read and go through merge_path.
  Status merge_texts(const EncodedTreeEntry* a, const EncodedTreeEntry* b, const EncodedTreeEntry* x) {
    if (a != nullptr && b != nullptr) {
      // The same on both sides, or unchanged on B: A's entry either way.
      if (a->text == b->text || (x != nullptr && b->text == x->text)) return keep_text(a->text);
    } else if (x == nullptr) {
      // Added on one side.
      if (a != nullptr) return keep_text(a->text);
      if (b != nullptr) return keep_text(b->text);
    } else if ((a != nullptr && a->text == x->text) || (b != nullptr && b->text == x->text)) {
      ++result_.clean_paths;  // unchanged there, deleted on the other side
      return {};
    }
    std::optional<FsTreeEntry> ea, eb, ex;
    if (a != nullptr) ea = decode_encoded_entry(*a);
    if (b != nullptr) eb = decode_encoded_entry(*b);
    if (x != nullptr) ex = decode_encoded_entry(*x);
    return merge_path(ea ? &*ea : nullptr, eb ? &*eb : nullptr, ex ? &*ex : nullptr);
  }

  WorldMergeResult& result() { return result_; }
  void reserve(size_t bytes) { record_.reserve(bytes); }
  // The merged tree record, as encode_tree writes it; the merger is spent.
  std::string finish_record() {
    record_ += kEncodedTreeTail;
    return std::move(record_);
  }

 private:
  Status keep(FsTreeEntry&& e) {
    emit(e);
    ++result_.clean_paths;
    return {};
  }

  Status keep_text(std::string_view text) {
    separate();
    record_ += text;
    ++result_.clean_paths;
    return {};
  }

  void separate() {
    if (any_) record_ += ',';
    any_ = true;
  }

  // An entry of the merged tree, in path order.
  void emit(const FsTreeEntry& e) {
    separate();
    append_tree_entry(record_, e);
  }

  // Present on one side only.
  Status one_sided(FsTreeEntry& kept, const FsTreeEntry* x, bool kept_is_a) {
    if (x == nullptr) return keep(std::move(kept));  // added on that side
    if (same_content(kept, *x)) {
      ++result_.clean_paths;  // unchanged there, deleted on the other side
      return {};
    }
    // Changed against a deletion: keep the change, report it.
    WorldConflict c;
    c.path = kept.path;
    c.a_digest = kept_is_a ? blob_or_empty(kept) : empty_;
    c.b_digest = kept_is_a ? empty_ : blob_or_empty(kept);
    c.x_digest = x->blob;
    result_.conflicts.push_back(std::move(c));
    emit(kept);
    return {};
  }

  Status conflict(FsTreeEntry& a, FsTreeEntry& b, const FsTreeEntry* x) {
    if (text_merge_ == TextMerge::kLines && x != nullptr) {
      auto lines = merge_file_lines(blobs_, a, b, *x);
      if (!lines) return std::unexpected(std::move(lines).error());
      if (*lines) return line_merged(a, b, *x, std::move(**lines));
    }
    std::string content = "<<<<<<< A\n";
    QV_TRY(append_side_text(content, a));
    content += "\n=======\n";
    QV_TRY(append_side_text(content, b));
    content += "\n>>>>>>> B\n";
    auto blob = blobs_.put(content);
    if (!blob) return std::unexpected(std::move(blob).error());
    // The size is taken from what the store gives back, so a conflict file is
    // only recorded once its blob reads back intact.
    auto stored = blobs_.get_at_most(*blob, content.size(), "conflict file " + a.path);
    if (!stored) return std::unexpected(std::move(stored).error());

    WorldConflict c;
    c.path = a.path;
    c.a_digest = blob_or_empty(a);
    c.b_digest = blob_or_empty(b);
    if (x != nullptr) c.x_digest = x->blob;
    result_.conflicts.push_back(std::move(c));

    FsTreeEntry e = std::move(a);
    e.kind = FsEntryKind::kFile;
    e.blob = std::move(*blob);
    e.link_target.reset();
    e.size = stored->size();
    emit(e);
    return {};
  }

  // A line merge's result in place of the whole-file conflict entry; a
  // conflict only when changes overlapped.
  Status line_merged(FsTreeEntry& a, const FsTreeEntry& b, const FsTreeEntry& x, LineMergeResult&& merged) {
    auto blob = blobs_.put(merged.content);
    if (!blob) return std::unexpected(std::move(blob).error());
    const uint64_t size = merged.content.size();
    if (merged.clean) {
      ++result_.clean_paths;
    } else {
      result_.conflicts.push_back(WorldConflict{a.path, blob_or_empty(a), blob_or_empty(b), x.blob});
    }
    FsTreeEntry e = std::move(a);
    // The mode merges three ways like the content: a side that kept the
    // ancestor's yields to the other.
    if (e.mode == x.mode) e.mode = b.mode;
    e.blob = std::move(*blob);
    e.size = size;
    emit(e);
    return {};
  }

  Status append_side_text(std::string& out, const FsTreeEntry& e) {
    if (!e.blob) return {};  // a directory, or a file entry without content
    // Bounded by the recorded size: a blob that inflates beyond it fails at once.
    auto bytes = blobs_.get_at_most(*e.blob, e.size, "file entry " + e.path);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    if (is_valid_utf8(*bytes)) {
      out += *bytes;
    } else {
      out += "<binary: " + std::to_string(bytes->size()) + " bytes>";
    }
    return {};
  }

  const Digest& blob_or_empty(const FsTreeEntry& e) const { return e.blob ? *e.blob : empty_; }

  BlobStore& blobs_;
  const TextMerge text_merge_;
  const Digest empty_;
  WorldMergeResult result_;
  std::string record_{kEncodedTreeHead};  // the merged tree record so far
  bool any_ = false;                       // an entry was written
};

// One tree as read for the merge: its record's text split into entry texts
// when it is written as encode_tree writes it, else the decoded tree.
struct LoadedTree {
  std::unique_ptr<const std::string> bytes;            // kept in place: texts point into it
  std::optional<std::vector<EncodedTreeEntry>> texts;  // when split
  FsTree tree;                                         // when not split
};

Result<LoadedTree> read_tree(BlobStore& blobs, const Digest& digest) {
  LoadedTree t;
  auto bytes = blobs.get(digest);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  t.bytes = std::make_unique<const std::string>(std::move(*bytes));
  t.texts = split_encoded_tree(*t.bytes);
  if (t.texts) return t;
  // Any other text is read by the record's rules, as load_tree does.
  auto tree = decode_tree(*t.bytes);
  if (!tree) return std::unexpected(std::move(tree).error());
  if (tree->kind != kFsTreeKind) return integrity_error("expected fs.tree.v1, got " + tree->kind);
  t.bytes.reset();
  t.tree = std::move(*tree);
  return t;
}

// The three trees, B's beside A's and X's (a large tree costs tens of
// milliseconds to decompress, hash and split). The first failure in the
// order a, b, x is the one reported, as when read one after the other.
Result<std::array<LoadedTree, 3>> read_trees(BlobStore& blobs, const Digest& a, const Digest& b, const Digest& x) {
  std::optional<Result<LoadedTree>> tb;
  Beside read_b([&] { tb.emplace(read_tree(blobs, b)); });
  auto ta = read_tree(blobs, a);
  auto tx = read_tree(blobs, x);
  read_b.join();
  if (!ta) return std::unexpected(std::move(ta).error());
  if (!*tb) return std::unexpected(std::move(*tb).error());
  if (!tx) return std::unexpected(std::move(tx).error());
  return std::array<LoadedTree, 3>{std::move(*ta), std::move(**tb), std::move(*tx)};
}

// A three-way walk over the sorted entry lists visits the union of the paths
// in byte order, handing `merge` each side's entry at the path (or null).
template <typename C, typename F>
Status walk_paths(C& ca, C& cb, C& cx, F&& merge) {
  while (!ca.done() || !cb.done() || !cx.done()) {
    std::string_view next;
    bool have = false;
    for (const C* c : {&ca, &cb, &cx}) {
      if (!c->done() && (!have || c->path() < next)) {
        next = c->path();
        have = true;
      }
    }
    // Entries are only moved from in merge, after all three takes.
    auto* ea = ca.take(next);
    auto* eb = cb.take(next);
    auto* ex = cx.take(next);
    QV_TRY(merge(ea, eb, ex));
  }
  return {};
}

// The entry texts of a split record, which are in strictly ascending path order.
class TextCursor {
 public:
  explicit TextCursor(const std::vector<EncodedTreeEntry>& entries) : entries_(entries) {}
  bool done() const { return pos_ == entries_.size(); }
  std::string_view path() const { return entries_[pos_].path; }
  const EncodedTreeEntry* take(std::string_view p) {
    if (done() || path() != p) return nullptr;
    return &entries_[pos_++];
  }

 private:
  const std::vector<EncodedTreeEntry>& entries_;
  size_t pos_ = 0;
};

}  // namespace

Result<WorldMergeResult> merge_world(BlobStore& blobs, const Digest& a, const Digest& b, const Digest& x,
                                     TextMerge text_merge) {
  auto trees = read_trees(blobs, a, b, x);
  if (!trees) return std::unexpected(std::move(trees).error());
  auto& [ta, tb, tx] = *trees;

  WorldMerger merger(blobs, text_merge);
  if (ta.texts && tb.texts && tx.texts) {
    // Most of a merged tree is entries that are the same on all sides: their
    // texts are copied, never decoded or encoded again.
    const size_t larger = std::max(ta.bytes->size(), tb.bytes->size());
    merger.reserve(larger + larger / 64);
    TextCursor ca(*ta.texts), cb(*tb.texts), cx(*tx.texts);
    QV_TRY(walk_paths(ca, cb, cx, [&](auto* ea, auto* eb, auto* ex) { return merger.merge_texts(ea, eb, ex); }));
  } else {
    // Any tree not in encode_tree's form: the others are decoded too.
    for (LoadedTree* t : {&ta, &tb, &tx}) {
      if (!t->texts) continue;
      auto tree = decode_tree(*t->bytes);
      if (!tree) return std::unexpected(std::move(tree).error());
      t->texts.reset();
      t->bytes.reset();
      t->tree = std::move(*tree);
    }
    Cursor ca(ta.tree.entries), cb(tb.tree.entries), cx(tx.tree.entries);
    QV_TRY(walk_paths(ca, cb, cx, [&](auto* ea, auto* eb, auto* ex) { return merger.merge_path(ea, eb, ex); }));
  }
  const std::string record = merger.finish_record();
  WorldMergeResult result = std::move(merger.result());
  // A merged record that is a side's record byte for byte (the other side
  // left the tree as the ancestor had it) is that side's blob, which was just
  // read and checked: nothing to hash or store again.
  if (ta.bytes && *ta.bytes == record) {
    result.tree = a;
    return result;
  }
  if (tb.bytes && *tb.bytes == record) {
    result.tree = b;
    return result;
  }
  // The sides are no longer needed while the merged record is stored.
  for (LoadedTree* t : {&ta, &tb, &tx}) *t = LoadedTree{};

  auto tree = blobs.put_record(record, ChunkKind::kTreeRecord);
  if (!tree) return std::unexpected(std::move(tree).error());
  result.tree = std::move(*tree);
  return result;
}

}  // namespace qv
