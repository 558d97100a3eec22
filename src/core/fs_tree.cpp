/*
 * Encodes and decodes the "fs.tree.v1" tree record as JSON. encode_tree writes a fixed layout by
 * hand, one append_tree_entry per entry, and decode_tree reads the record through read_record with
 * the field specs below; load_tree fetches the blob and checks its kind. split_encoded_tree is a
 * stricter fast route. It accepts only the exact bytes append_tree_entry writes, with paths in
 * strictly ascending order, and returns each entry's text slice and path. decode_encoded_entry
 * later turns one such slice into an FsTreeEntry.
 */
#include "core/fs_tree.h"

#include <array>
#include <charconv>
#include <string_view>

#include "core/file_util.h"
#include "core/json.h"

namespace qv {
namespace {

// The enums below index these names, so both must keep the same order.
constexpr std::array<std::string_view, 2> kTreeFields = {"kind", "entries"};
constexpr std::array<std::string_view, 6> kEntryFields = {"path", "mode", "size", "kind", "blob", "link_target"};

enum TreeField : size_t { kTreeKind, kTreeEntries };
enum EntryField : size_t { kPath, kMode, kSize, kKind, kBlob, kLinkTarget };

const RecordSpec kTreeSpec{
    .type_name = "struct FsTree",
    .fields = kTreeFields,
    .min_array = kTreeFields.size(),
};
// Blob and link_target are flagged in optional_mask, matching append_tree_entry, which leaves
// those keys out when the value is absent.
const RecordSpec kEntrySpec{
    .type_name = "struct FsTreeEntry",
    .fields = kEntryFields,
    .min_array = kEntryFields.size(),
    .optional_mask = (uint64_t{1} << kBlob) | (uint64_t{1} << kLinkTarget),
};

// Matching is exact and case-sensitive; any other text fails with the reader's error, naming the
// three accepted variants.
Status read_kind(JsonReader& r, FsEntryKind& out) {
  std::string text;
  QV_TRY(r.read_string_into(text, "enum FsEntryKind"));
  if (text == "file") {
    out = FsEntryKind::kFile;
  } else if (text == "dir") {
    out = FsEntryKind::kDir;
  } else if (text == "symlink") {
    out = FsEntryKind::kSymlink;
  } else {
    return std::unexpected(r.error("unknown variant `" + text + "`, expected one of `file`, `dir`, `symlink`"));
  }
  return {};
}

// null and a missing key both mean absent.
Status read_optional_text(JsonReader& r, std::optional<std::string>& out) {
  // A failed probe passes its error on; a null value leaves `out` empty without reading a string.
  auto null = r.try_null();
  if (!null) return std::unexpected(null.error());
  if (*null) {
    out.reset();
    return {};
  }
  std::string text;
  QV_TRY(r.read_string_into(text));
  out = std::move(text);
  return {};
}

Status read_entry(JsonReader& r, FsTreeEntry& e) {
  auto present = read_record(r, kEntrySpec, [&](size_t field) -> Status {
    switch (field) {
      case kPath: return r.read_string_into(e.path);
      case kMode: return r.read_string_into(e.mode);
      case kSize: {
        auto size = r.read_u64();
        if (!size) return std::unexpected(size.error());
        e.size = *size;
        return {};
      }
      case kKind: return read_kind(r, e.kind);
      // The text becomes a Digest through Digest::from_text; a null value leaves the entry without
      // a blob.
      case kBlob: {
        std::optional<std::string> text;
        QV_TRY(read_optional_text(r, text));
        if (text) {
          e.blob = Digest::from_text(std::move(*text));
        } else {
          e.blob.reset();
        }
        return {};
      }
      case kLinkTarget: return read_optional_text(r, e.link_target);
    }
    return {};
  });
  if (!present) return std::unexpected(present.error());
  return {};
}

// Each element is read into a fresh slot at the back of the vector; the first bad entry ends the
// read with its error.
Status read_entries(JsonReader& r, std::vector<FsTreeEntry>& entries) {
  QV_TRY(r.begin_array("a sequence"));
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    QV_TRY(read_entry(r, entries.emplace_back()));
  }
}

}  // namespace

// A value outside the three enumerators falls through to "file".
std::string_view fs_entry_kind_text(FsEntryKind k) {
  switch (k) {
    case FsEntryKind::kFile: return "file";
    case FsEntryKind::kDir: return "dir";
    case FsEntryKind::kSymlink: return "symlink";
  }
  return "file";
}

// Keys come in the order path, mode, size, kind, then blob and link_target only when set, e.g.
// {"path":"a","mode":"644","size":3,"kind":"file"}. scan_encoded_entry expects exactly this order.
void append_tree_entry(std::string& out, const FsTreeEntry& e) {
  out += "{\"path\":";
  append_json_string(out, e.path);
  out += ",\"mode\":";
  append_json_string(out, e.mode);
  out += ",\"size\":";
  out += std::to_string(e.size);
  out += ",\"kind\":\"";
  out += fs_entry_kind_text(e.kind);
  out += '"';
  if (e.blob) {
    out += ",\"blob\":";
    append_json_string(out, e.blob->as_str());
  }
  if (e.link_target) {
    out += ",\"link_target\":";
    append_json_string(out, *e.link_target);
  }
  out += '}';
}

std::string encode_tree(const FsTree& tree) {
  std::string out;
  // Per entry, 64 bytes covers the fixed keys and the number. Blob adds 10 for `,"blob":""` and
  // link_target adds 17 for `,"link_target":""`; escaping can exceed this, so it is only a reserve
  // hint.
  size_t estimate = 32 + tree.kind.size();
  for (const auto& e : tree.entries) {
    estimate += 64 + e.path.size() + e.mode.size() + (e.blob ? e.blob->as_str().size() + 10 : 0) +
                (e.link_target ? e.link_target->size() + 17 : 0);
  }
  out.reserve(estimate);
  // Written by hand rather than through JsonWriter: trees can hold hundreds of
  // thousands of entries and the layout is fixed.
  out += "{\"kind\":";
  append_json_string(out, tree.kind);
  out += ",\"entries\":[";
  bool first = true;
  for (const auto& e : tree.entries) {
    if (!first) out += ',';
    first = false;
    append_tree_entry(out, e);
  }
  out += "]}";
  return out;
}

namespace {

// Reads the layout append_tree_entry writes, and nothing else, so that what
// it accepts decodes back to the same text.
class EncodedEntryScanner {
 public:
  explicit EncodedEntryScanner(std::string_view text) : text_(text) {}
  size_t pos() const { return pos_; }

  // Nothing is consumed on a mismatch, so callers can try alternatives in turn, as with the kind
  // and the optional keys.
  bool literal(std::string_view s) {
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }

  // A string's content up to its closing quote (consumed): only content the
  // reader takes literally and append_json_string copies unchanged.
  std::optional<std::string_view> string_body() {
    const std::string_view rest = text_.substr(pos_);
    const size_t run = json_unescaped_run(rest);
    // Stopping anywhere but a closing quote (an escape, or the end of the text) fails, so any
    // escaped string makes the whole split fail.
    if (run == rest.size() || rest[run] != '"') return std::nullopt;
    const std::string_view body = rest.substr(0, run);
    // The all-ASCII test is a cheap pass before full UTF-8 validation.
    if (!is_ascii(body) && !is_valid_utf8(body)) return std::nullopt;
    pos_ += run + 1;
    return body;
  }

  // Decimal digits as std::to_string writes a uint64_t.
  std::optional<uint64_t> number() {
    const char* first = text_.data() + pos_;
    const char* last = text_.data() + text_.size();
    // A leading zero followed by a digit, e.g. "07", is refused because std::to_string never
    // writes it; "0," passes, since the byte after the zero is a comma.
    if (first == last || (*first == '0' && last - first > 1 && first[1] >= '0' && first[1] <= '9')) {
      return std::nullopt;
    }
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(first, last, v);
    // Overflow past uint64_t sets ec and is refused; from_chars takes no sign for unsigned types.
    if (ec != std::errc() || end == first) return std::nullopt;
    pos_ += static_cast<size_t>(end - first);
    return v;
  }

 private:
  static bool is_ascii(std::string_view s) {
    unsigned char any = 0;
    for (char c : s) any |= static_cast<unsigned char>(c);
    return any < 0x80;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

struct EncodedEntryFields {
  std::string_view path, mode;
  uint64_t size = 0;
  FsEntryKind kind = FsEntryKind::kFile;
  std::optional<std::string_view> blob, link_target;
};

// One entry in append_tree_entry's layout at the scanner's position.
bool scan_encoded_entry(EncodedEntryScanner& s, EncodedEntryFields& f) {
  if (!s.literal("{\"path\":\"")) return false;
  auto path = s.string_body();
  if (!path || !s.literal(",\"mode\":\"")) return false;
  auto mode = s.string_body();
  if (!mode || !s.literal(",\"size\":")) return false;
  auto size = s.number();
  if (!size || !s.literal(",\"kind\":\"")) return false;
  // Each candidate includes the closing quote, so a value such as "files" matches none of them.
  if (s.literal("file\"")) {
    f.kind = FsEntryKind::kFile;
  } else if (s.literal("dir\"")) {
    f.kind = FsEntryKind::kDir;
  } else if (s.literal("symlink\"")) {
    f.kind = FsEntryKind::kSymlink;
  } else {
    return false;
  }
  f.path = *path;
  f.mode = *mode;
  f.size = *size;
  // The same fields are reused for every entry of a split, so an entry without a blob or link
  // target would otherwise keep the previous entry's value.
  f.blob.reset();
  f.link_target.reset();
  if (s.literal(",\"blob\":\"")) {
    f.blob = s.string_body();
    if (!f.blob) return false;
  }
  // Link_target is tried after blob, as written; the other order leaves a key before "}" and
  // fails.
  if (s.literal(",\"link_target\":\"")) {
    f.link_target = s.string_body();
    if (!f.link_target) return false;
  }
  return s.literal("}");
}

}  // namespace

std::optional<std::vector<EncodedTreeEntry>> split_encoded_tree(std::string_view bytes) {
  EncodedEntryScanner s(bytes);
  if (!s.literal(kEncodedTreeHead)) return std::nullopt;
  std::vector<EncodedTreeEntry> entries;
  // A guess from the usual entry size, so that the vector rarely grows.
  entries.reserve(bytes.size() / 128 + 1);
  EncodedEntryFields f;
  if (!s.literal("]")) {
    do {
      const size_t start = s.pos();
      if (!scan_encoded_entry(s, f)) return std::nullopt;
      // Comparison is bytewise; a repeated or out-of-order path rejects the whole tree.
      if (!entries.empty() && !(entries.back().path < f.path)) return std::nullopt;
      // Both the slice (from "{" to "}") and the path are views into `bytes`, which must outlive
      // the result.
      entries.push_back({bytes.substr(start, s.pos() - start), f.path});
    } while (s.literal(","));
    if (!s.literal("]")) return std::nullopt;
  }
  // Any byte after the closing brace rejects the input, so only the exact encoded layout is
  // accepted.
  if (!s.literal("}") || s.pos() != bytes.size()) return std::nullopt;
  return entries;
}

FsTreeEntry decode_encoded_entry(const EncodedTreeEntry& e) {
  EncodedEntryScanner s(e.text);
  EncodedEntryFields f;
  // The text was scanned once already; it scans the same again.
  (void)scan_encoded_entry(s, f);
  FsTreeEntry out;
  out.path = std::string(f.path);
  out.mode = std::string(f.mode);
  out.size = f.size;
  out.kind = f.kind;
  if (f.blob) out.blob = Digest::from_text(std::string(*f.blob));
  if (f.link_target) out.link_target = std::string(*f.link_target);
  return out;
}

// Key order and escapes are left to read_record and JsonReader, so this accepts text that
// split_encoded_tree refuses.
Result<FsTree> decode_tree(std::string_view bytes) {
  JsonReader r(bytes);
  FsTree tree;
  auto present = read_record(r, kTreeSpec, [&](size_t field) -> Status {
    if (field == kTreeKind) return r.read_string_into(tree.kind);
    return read_entries(r, tree.entries);
  });
  if (!present) return std::unexpected(present.error());
  QV_TRY(r.finish());
  return tree;
}

Result<FsTree> load_tree(BlobStore& blobs, const Digest& digest) {
  auto bytes = blobs.get(digest);
  if (!bytes) return std::unexpected(bytes.error());
  auto tree = decode_tree(*bytes);
  if (!tree) return tree;
  // The kind is checked only after a successful decode, so a record that is valid JSON but of
  // another kind fails with an integrity error naming the kind found.
  if (tree->kind != kFsTreeKind) return integrity_error("expected fs.tree.v1, got " + tree->kind);
  return tree;
}

}  // namespace qv
