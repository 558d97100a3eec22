/*
 * Reads an image's records back out of a store: it decodes environment and effects blobs, lists
 * the image copies under the store's images directory, walks an image's parents into a history,
 * and compares two images layer by layer. Fixed-field records go through read_record, whose
 * callback receives the index of the field it met in the given name list. decode_effects splits a
 * ledger into lines and switches to the merged-effects reader when the header calls for it.
 * diff_images loads both manifests and then each layer, writing into `failed` a name for the first
 * record that does not load before returning its error.
 */
#include "core/image_reader.h"

#include <dirent.h>

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "core/file_util.h"

namespace qv {
namespace {

// The callbacks below receive a field's position in these lists, so reordering an entry changes
// which member a field is read into.
constexpr std::string_view kEnvFields[] = {"cwd", "kind", "vars"};
constexpr std::string_view kMergedFields[] = {"kind",     "parent_a",           "parent_b",
                                              "ancestor", "replay_with_new_key", "summary"};
constexpr std::string_view kSummaryFields[] = {"a_entries", "b_entries", "b_irreversible_cached"};

// Adds each key and string value of an object to out; insert_or_assign makes a repeated key keep
// its last value, so {"A":"1","A":"2"} leaves A as "2". Returns when next_key reports the closing
// brace, which it consumes.
Status read_string_map(JsonReader& r, std::map<std::string, std::string>& out) {
  QV_TRY(r.begin_object("a map"));
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto value = r.read_string();
    if (!value) return std::unexpected(value.error());
    out.insert_or_assign(key, std::move(*value));
  }
}

// Appends each string of an array in order; a non-string element ends the read with the reader's
// type error.
Status read_string_list(JsonReader& r, std::vector<std::string>& out) {
  QV_TRY(r.begin_array("a sequence"));
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto value = r.read_string();
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
}

Result<MergedEffects> decode_merged_effects(std::string_view bytes) {
  JsonReader r(bytes);
  MergedEffects m;
  // Index 5, "summary", falls to the default branch, where it is read as a nested record of its
  // own.
  RecordSpec spec{"struct MergedEffects", kMergedFields, std::size(kMergedFields), 0, true};
  auto got = read_record(r, spec, [&](size_t i) -> Status {
    switch (i) {
      case 0: return r.read_string_into(m.kind);
      case 1: return r.read_string_into(m.parent_a);
      case 2: return r.read_string_into(m.parent_b);
      case 3: return r.read_string_into(m.ancestor);
      case 4: return read_string_list(r, m.replay_with_new_key);
      default: {
        RecordSpec summary{"struct Summary", kSummaryFields, std::size(kSummaryFields), 0, true};
        auto inner = read_record(r, summary, [&](size_t k) -> Status {
          // The summary field's position picks the counter: 0 is a_entries, 1 is b_entries, and
          // any later index is b_irreversible_cached.
          uint64_t* slot = k == 0 ? &m.a_entries : k == 1 ? &m.b_entries : &m.b_irreversible_cached;
          auto v = r.read_u64();
          if (!v) return std::unexpected(v.error());
          *slot = *v;
          return {};
        });
        if (!inner) return std::unexpected(inner.error());
        return {};
      }
    }
  });
  if (!got) return std::unexpected(got.error());
  QV_TRY(r.finish());
  return m;
}

// The kind of a header value, or empty when it is not an object with a string kind.
std::string_view header_kind(const JsonValue& v) {
  // The returned view points into v's string, so it is valid only while v lives.
  const auto* object = std::get_if<JsonValue::Object>(&v.v);
  if (object == nullptr) return {};
  auto it = object->find("kind");
  if (it == object->end()) return {};
  const auto* text = std::get_if<std::string>(&it->second.v);
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

// A line must hold exactly one JSON value: finish rejects anything but white space after it, so
// two values on one line fail.
Result<JsonValue> decode_line(std::string_view line) {
  JsonReader r(line);
  auto value = r.read_value();
  if (!value) return value;
  QV_TRY(r.finish());
  return value;
}

// Path is left out because callers pair entries by path before comparing.
bool same_entry(const FsTreeEntry& a, const FsTreeEntry& b) {
  return a.kind == b.kind && a.mode == b.mode && a.size == b.size && a.blob == b.blob &&
         a.link_target == b.link_target;
}

// The map orders paths by byte, which gives the diff its order; its pointers point into tree,
// which must outlive it.
std::map<std::string, const FsTreeEntry*> by_path(const FsTree& tree) {
  std::map<std::string, const FsTreeEntry*> out;
  for (const FsTreeEntry& e : tree.entries) out[e.path] = &e;  // a repeated path: the last one wins
  return out;
}

// Compares written forms: object keys are written in map order, so key order in the source does
// not matter, but number kinds do, so 1 and 1.0 differ ("1" against "1.0").
bool same_json(const JsonValue& a, const JsonValue& b) { return to_json_text(a) == to_json_text(b); }

}  // namespace

// The kind goes into a local and is checked only after the record and finish succeed, so a syntax
// error is reported ahead of a wrong kind.
Result<EnvRecord> decode_env(std::string_view bytes) {
  JsonReader r(bytes);
  EnvRecord env;
  std::string kind;
  RecordSpec spec{"struct EnvRecord", kEnvFields, std::size(kEnvFields), 0, true};
  auto got = read_record(r, spec, [&](size_t i) -> Status {
    if (i == 0) return r.read_string_into(env.cwd);
    if (i == 1) return r.read_string_into(kind);
    return read_string_map(r, env.vars);
  });
  if (!got) return std::unexpected(got.error());
  QV_TRY(r.finish());
  if (kind != kEnvKind) return integrity_error("expected env.v1, got " + kind);
  return env;
}

// Lines are split on '\n' alone; a '\r' before it stays in the line and is read as white space.
// For "H\n\nE1\nE2" the header is H and E1, E2 become entries in that order.
Result<EffectsRecord> decode_effects(std::string_view bytes) {
  EffectsRecord out;
  bool header = true;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    // Past the last newline start exceeds the size, which ends the loop.
    start = end + 1;
    if (line.empty()) continue;
    auto value = decode_line(line);
    // After the header, any line that is not one JSON value fails the whole record.
    if (!header) {
      if (!value) return std::unexpected(value.error());
      out.entries.push_back(std::move(*value));
      continue;
    }
    header = false;
    // The header line does not parse on its own, so the whole blob is tried as one merged-effects
    // record; if that fails or has another kind, the header line's own error is returned.
    if (!value) {
      // A merged-effects record is one compact value; it has no line breaks
      // unless some other writer put them there.
      auto merged = decode_merged_effects(bytes);
      if (merged && merged->kind == kMergedEffectsKind) {
        out.merged = std::move(*merged);
        return out;
      }
      return std::unexpected(value.error());
    }
    std::string_view kind = header_kind(*value);
    // A ledger header is skipped; every later line is an entry.
    if (kind == kLedgerKind) continue;
    if (kind == kMergedEffectsKind) {
      // The whole blob is decoded, not just this line, so a merged-effects record followed by
      // further lines fails with the reader's trailing-characters error.
      auto merged = decode_merged_effects(bytes);
      if (!merged) return std::unexpected(merged.error());
      out.merged = std::move(*merged);
      return out;
    }
    // The message carries the whole header value as JSON text.
    return integrity_error("expected effects.ledger.v1, got " + to_json_text(*value));
  }
  // Reached at the end of a ledger, or when there is no non-empty line at all, which gives an
  // empty ledger with merged unset.
  return out;
}

// Splits on '/' and keeps each segment that is neither empty nor "."; ".." is kept as it stands.
// The loop runs while start <= size so the segment after the last slash is seen; "" and "./" both
// give "".
std::string tree_path(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view name = text.substr(start, slash - start);
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    if (!out.empty()) out.push_back('/');
    out.append(name);
  }
  return out;
}

const FsTreeEntry* find_entry(const FsTree& tree, std::string_view path) {
  // Scanning from the back returns the last of repeated paths, as by_path does.
  for (auto it = tree.entries.rbegin(); it != tree.entries.rend(); ++it) {
    if (it->path == path) return &*it;
  }
  return nullptr;
}

// Seconds, then nanoseconds, then the id, so images stamped at the same instant still sort the
// same way on every run.
bool created_before(const ImageInfo& a, const ImageInfo& b) {
  const Timestamp& ta = a.manifest.created_at;
  const Timestamp& tb = b.manifest.created_at;
  if (ta.secs != tb.secs) return ta.secs < tb.secs;
  if (ta.nanos != tb.nanos) return ta.nanos < tb.nanos;
  return a.id < b.id;
}

Result<std::vector<ImageInfo>> list_images(const QvStore& store) {
  const std::filesystem::path dir = store.root() / "images";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno_error(errno);
  std::vector<std::string> names;
  for (;;) {
    // A null from readdir means either the end or an error, told apart only by errno, so it is
    // cleared first.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return errno_error(err);
      break;
    }
    std::string_view name = e->d_name;
    constexpr std::string_view kSuffix = ".json";
    // Only names of exactly 64 characters followed by ".json" are kept; any other name is skipped
    // without error.
    if (name.size() != 64 + kSuffix.size() || !name.ends_with(kSuffix)) continue;
    names.emplace_back(name.substr(0, 64));
  }
  std::vector<ImageInfo> images;
  for (const std::string& hex : names) {
    auto id = parse_digest(std::string(kDigestPrefix) + hex);
    // A name the digest parser accepts but writes back differently is skipped, so each kept id
    // names its own file.
    if (!id || id->hex() != hex) continue;
    // Upper-case hex is skipped even where the parser accepts it.
    if (std::any_of(hex.begin(), hex.end(), [](char c) { return c >= 'A' && c <= 'F'; })) continue;
    auto manifest = get_manifest(store, *id);
    // A copy whose manifest does not load is left out rather than failing the listing.
    if (!manifest) continue;
    images.push_back(ImageInfo{std::move(*id), std::move(*manifest)});
  }
  std::sort(images.begin(), images.end(), created_before);
  return images;
}

// Breadth-first walk over parents; seen holds every id ever queued, so a parent shared by several
// images is read once. The first manifest that fails to load stops the walk.
Result<std::vector<ImageInfo>> image_log(const QvStore& store, const Digest& start, Digest* failed) {
  std::vector<ImageInfo> images;
  std::unordered_set<Digest> seen{start};
  std::deque<Digest> queue{start};
  while (!queue.empty()) {
    Digest id = std::move(queue.front());
    queue.pop_front();
    auto manifest = get_manifest(store, id);
    if (!manifest) {
      if (failed != nullptr) *failed = id;
      return std::unexpected(manifest.error());
    }
    for (const Digest& p : manifest->parents) {
      if (seen.insert(p).second) queue.push_back(p);
    }
    images.push_back(ImageInfo{std::move(id), std::move(*manifest)});
  }
  // Swapping the arguments of created_before gives newest first.
  std::sort(images.begin(), images.end(), [](const ImageInfo& a, const ImageInfo& b) { return created_before(b, a); });
  return images;
}

Result<ImageDiff> diff_images(const QvStore& store, const Digest& a, const Digest& b, std::string* failed) {
  auto note = [&](std::string what) {
    if (failed != nullptr) *failed = std::move(what);
  };
  BlobStore& blobs = *store.blobs();
  auto ma = get_manifest(store, a);
  // The comma operator records what failed and then returns the manifest's error.
  if (!ma) return note("image " + a.as_str()), std::unexpected(ma.error());
  auto mb = get_manifest(store, b);
  if (!mb) return note("image " + b.as_str()), std::unexpected(mb.error());

  ImageDiff d;
  auto ta = load_tree(blobs, ma->world.fs);
  if (!ta) return note("tree " + ma->world.fs.as_str() + " of image " + a.as_str()), std::unexpected(ta.error());
  auto tb = load_tree(blobs, mb->world.fs);
  if (!tb) return note("tree " + mb->world.fs.as_str() + " of image " + b.as_str()), std::unexpected(tb.error());
  auto pa = by_path(*ta);
  auto pb = by_path(*tb);
  // Paths only in a are removed and paths in both with different entries are modified; the next
  // loop adds paths only in b. Both loops walk sorted maps, so each list is in path byte order.
  for (const auto& [path, entry] : pa) {
    auto it = pb.find(path);
    if (it == pb.end()) {
      d.removed.push_back(*entry);
    } else if (!same_entry(*entry, *it->second)) {
      d.modified.push_back(EntryChange{*entry, *it->second});
    }
  }
  for (const auto& [path, entry] : pb) {
    if (!pa.contains(path)) d.added.push_back(*entry);
  }

  // Wraps blobs.get so that a failed read also names the record and its image.
  auto load = [&](const Digest& digest, std::string_view what, const Digest& image) -> Result<std::string> {
    auto bytes = blobs.get(digest);
    if (!bytes) note(std::string(what) + " " + digest.as_str() + " of image " + image.as_str());
    return bytes;
  };
  // Passes any decode result through unchanged, naming the record when it is an error.
  auto decoded = [&]<class T>(Result<T> r, std::string_view what, const Digest& digest, const Digest& image) {
    if (!r) note(std::string(what) + " " + digest.as_str() + " of image " + image.as_str());
    return r;
  };

  // Both traces are decoded and compared from the start: for a = [m1, m2, m3] and b = [m1, m2, x],
  // common_messages is 2, messages_removed is [m3] and messages_added is [x].
  if (ma->trace.messages != mb->trace.messages) {
    auto ba = load(ma->trace.messages, "trace", a);
    if (!ba) return std::unexpected(ba.error());
    auto msgs_a = decoded(decode_trace(*ba), "trace", ma->trace.messages, a);
    if (!msgs_a) return std::unexpected(msgs_a.error());
    auto bb = load(mb->trace.messages, "trace", b);
    if (!bb) return std::unexpected(bb.error());
    auto msgs_b = decoded(decode_trace(*bb), "trace", mb->trace.messages, b);
    if (!msgs_b) return std::unexpected(msgs_b.error());
    size_t n = 0;
    while (n < msgs_a->size() && n < msgs_b->size() && (*msgs_a)[n] == (*msgs_b)[n]) ++n;
    d.common_messages = n;
    d.messages_removed.assign(msgs_a->begin() + static_cast<ptrdiff_t>(n), msgs_a->end());
    d.messages_added.assign(msgs_b->begin() + static_cast<ptrdiff_t>(n), msgs_b->end());
  } else {
    // Equal digests mean equal traces, so one is loaded and every message counts as common.
    auto bytes = load(ma->trace.messages, "trace", a);
    if (!bytes) return std::unexpected(bytes.error());
    auto msgs = decoded(decode_trace(*bytes), "trace", ma->trace.messages, a);
    if (!msgs) return std::unexpected(msgs.error());
    d.common_messages = msgs->size();
  }

  // Environments are decoded only when their digests differ; equal digests leave cwd unset and the
  // variable maps empty.
  if (ma->world.env != mb->world.env) {
    auto ba = load(ma->world.env, "environment", a);
    if (!ba) return std::unexpected(ba.error());
    auto ea = decoded(decode_env(*ba), "environment", ma->world.env, a);
    if (!ea) return std::unexpected(ea.error());
    auto bb = load(mb->world.env, "environment", b);
    if (!bb) return std::unexpected(bb.error());
    auto eb = decoded(decode_env(*bb), "environment", mb->world.env, b);
    if (!eb) return std::unexpected(eb.error());
    if (ea->cwd != eb->cwd) d.cwd = std::make_pair(ea->cwd, eb->cwd);
    for (const auto& [name, value] : ea->vars) {
      auto it = eb->vars.find(name);
      if (it == eb->vars.end()) {
        d.vars_removed.emplace(name, value);
      } else if (it->second != value) {
        d.vars_changed.emplace(name, std::make_pair(value, it->second));
      }
    }
    for (const auto& [name, value] : eb->vars) {
      if (!ea->vars.contains(name)) d.vars_added.emplace(name, value);
    }
  }

  d.effects_changed = ma->effects.ledger != mb->effects.ledger;
  {
    // Both ledgers are loaded even when their digests match, so both effects kinds are filled on
    // every successful diff.
    auto ba = load(ma->effects.ledger, "effects", a);
    if (!ba) return std::unexpected(ba.error());
    auto ra = decoded(decode_effects(*ba), "effects", ma->effects.ledger, a);
    if (!ra) return std::unexpected(ra.error());
    auto bb = load(mb->effects.ledger, "effects", b);
    if (!bb) return std::unexpected(bb.error());
    auto rb = decoded(decode_effects(*bb), "effects", mb->effects.ledger, b);
    if (!rb) return std::unexpected(rb.error());
    d.effects_kind_before = ra->merged ? kMergedEffectsKind : kLedgerKind;
    d.effects_kind_after = rb->merged ? kMergedEffectsKind : kLedgerKind;
    // Entries are compared only when both sides are ledgers; a merged-effects record on either
    // side leaves both entry lists empty.
    if (!ra->merged && !rb->merged) {
      size_t n = 0;
      while (n < ra->entries.size() && n < rb->entries.size() && same_json(ra->entries[n], rb->entries[n])) ++n;
      d.effects_removed.assign(ra->entries.begin() + static_cast<ptrdiff_t>(n), ra->entries.end());
      d.effects_added.assign(rb->entries.begin() + static_cast<ptrdiff_t>(n), rb->entries.end());
    }
  }

  // Model layers are compared by digest only; their content is not read.
  d.model_diff_changed = ma->model.diff != mb->model.diff;
  d.model_base_changed = ma->model.base != mb->model.base;
  return d;
}

}  // namespace qv
