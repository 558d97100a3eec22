/*
 * Turns a Manifest into JSON text and back, stores it as a blob, and keeps a plain copy under
 * images named after the blob's hex. encode_manifest writes the fields in kManifestFields order.
 * decode_manifest reads them through read_record, which hands each field's index to
 * read_manifest_field. The nested records go through read_string_record, read_digest_record or an
 * inline reader. put_manifest checks the timestamp range, encodes, puts the blob and then writes
 * the copy once through write_copy, while get_manifest only reads the blob back and decodes it.
 */
#include "core/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/file_util.h"

namespace qv {
namespace {

// Reads a record whose fields are all strings, in declaration order.
Status read_string_record(JsonReader& r, std::string_view type_name, std::span<const std::string_view> names,
                          std::span<std::string* const> out) {
  // out[i] receives the string for names[i], so the two spans must have the same length and the
  // same order.
  RecordSpec spec{type_name, names, names.size(), 0, true};
  // read_record calls the lambda with each field's index into names, and the value goes straight
  // into the caller's string.
  auto got = read_record(r, spec, [&](size_t i) { return r.read_string_into(*out[i]); });
  if (!got) return std::unexpected(got.error());
  return {};
}

// Reads a JSON string and builds the Digest from it with Digest::from_text.
Status read_digest_into(JsonReader& r, Digest& out) {
  std::string s;
  QV_TRY(r.read_string_into(s));
  out = Digest::from_text(std::move(s));
  return {};
}

// The array sizes tie names and out together at compile time, so each name has exactly one target
// Digest, and a call whose two lists differ in length does not compile.
template <size_t N>
Status read_digest_record(JsonReader& r, std::string_view type_name, const std::string_view (&names)[N],
                          Digest* const (&out)[N]) {
  RecordSpec spec{type_name, names, N, 0, true};
  auto got = read_record(r, spec, [&](size_t i) { return read_digest_into(r, *out[i]); });
  if (!got) return std::unexpected(got.error());
  return {};
}

// Each position here is the index that read_manifest_field switches on and the order in which
// encode_manifest writes, so all three must change together.
constexpr std::string_view kManifestFields[] = {"schema_version", "media_type", "agent",   "model",      "cache",
                                                "world",          "effects",    "trace",   "created_at", "parents"};
constexpr std::string_view kAgentFields[] = {"kind", "version", "fingerprint"};
constexpr std::string_view kModelFields[] = {"base", "diff"};
constexpr std::string_view kCacheFields[] = {"layout", "manifest"};
constexpr std::string_view kWorldFields[] = {"fs", "env", "procs"};
constexpr std::string_view kEffectsFields[] = {"ledger"};
constexpr std::string_view kTraceFields[] = {"messages"};

// Decodes the manifest field at index i of kManifestFields into m; an index past the last case
// leaves m unchanged and succeeds.
Status read_manifest_field(JsonReader& r, Manifest& m, size_t i) {
  switch (i) {
    case 0: {
      auto v = r.read_u32();
      if (!v) return std::unexpected(v.error());
      m.schema_version = *v;
      return {};
    }
    case 1: return r.read_string_into(m.media_type);
    case 2: {
      std::string* out[] = {&m.agent.kind, &m.agent.version, &m.agent.fingerprint};
      return read_string_record(r, "struct AgentInfo", kAgentFields, out);
    }
    // The targets follow kModelFields order: base first, then diff.
    case 3: return read_digest_record(r, "struct ModelLayer", kModelFields, {&m.model.base, &m.model.diff});
    case 4: {
      RecordSpec spec{"struct CacheLayer", kCacheFields, 2, 0, true};
      // The cache record mixes a plain string with a digest, so it calls read_record directly
      // rather than the all-string or all-digest helpers.
      auto got = read_record(r, spec, [&](size_t k) {
        return k == 0 ? r.read_string_into(m.cache.layout) : read_digest_into(r, m.cache.manifest);
      });
      if (!got) return std::unexpected(got.error());
      return {};
    }
    case 5:
      return read_digest_record(r, "struct WorldLayer", kWorldFields, {&m.world.fs, &m.world.env, &m.world.procs});
    case 6: return read_digest_record(r, "struct EffectsLayer", kEffectsFields, {&m.effects.ledger});
    case 7: return read_digest_record(r, "struct TraceLayer", kTraceFields, {&m.trace.messages});
    case 8: {
      std::string text;
      QV_TRY(r.read_string_into(text));
      // parse_rfc3339 returns a bare message, and r.error builds the reader's own error from it.
      auto t = parse_rfc3339(text);
      if (!t) return std::unexpected(r.error(t.error()));
      m.created_at = *t;
      return {};
    }
    case 9: {
      QV_TRY(r.begin_array("a sequence"));
      // Cleared first so that the list holds only the parsed array, even when m already had
      // parents.
      m.parents.clear();
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        // next_element yields false at the end of the array, which ends the loop.
        if (!*more) break;
        Digest d;
        QV_TRY(read_digest_into(r, d));
        m.parents.push_back(std::move(d));
      }
      return {};
    }
  }
  return {};
}

// Counts temporary names across every call in this process; combined with the pid, it keeps
// temporary names distinct between threads and between processes.
std::atomic<uint64_t> g_copy_counter{0};

// The plain copy under "images" (dirfd): written beside its final name,
// flushed and renamed, so neither a killed process nor a power cut leaves a
// truncated or empty copy that would then be kept forever (it is never rewritten).
Status write_copy(int dirfd, const std::string& name, std::string_view bytes) {
  // Temporaries are named "<name>.tmp.<pid>.<n>", for example "<hex>.json.tmp.4242.7", which is
  // the form the store verifier counts as a writer's temporary.
  std::string base = name + ".tmp." + std::to_string(::getpid()) + ".";
  std::string tmp;
  UniqueFd fd;
  for (;;) {
    tmp = base + std::to_string(++g_copy_counter);
    // O_EXCL makes an existing name fail with EEXIST, so a leftover or another writer's file is
    // never reused and the loop tries the next counter value; O_NOFOLLOW refuses a link at the
    // temporary name.
    fd.reset(::openat(dirfd, tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) break;
    // Any other failure ends the loop and returns that errno.
    if (errno != EEXIST && errno != EINTR) return errno_error(errno);
  }
  // Each failure path from here on unlinks the temporary, so no partial file is left beside the
  // final name.
  if (auto w = write_all(fd.get(), bytes); !w) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return w;
  }
  // The data is synced before the rename, so the final name can only come to point at bytes
  // already on disk.
  if (::fdatasync(fd.get()) != 0) {
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return errno_error(err);
  }
  if (auto c = fd.close(); !c) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return c;
  }
  // renameat replaces the final name in one step, so a reader sees either no copy or a whole one.
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return errno_error(err);
  }
  return {};
}

}  // namespace

// Writes the keys in kManifestFields order, with each digest as its text form and created_at as
// RFC 3339. Callers must check in_rfc3339_range first, because an out-of-range year produces text
// that decode_manifest rejects.
std::string encode_manifest(const Manifest& m) {
  std::string out;
  out.reserve(1024);
  JsonWriter w(out);
  w.begin_object();
  w.key("schema_version");
  w.u64(m.schema_version);
  w.key("media_type");
  w.string(m.media_type);
  w.key("agent");
  w.begin_object();
  w.key("kind");
  w.string(m.agent.kind);
  w.key("version");
  w.string(m.agent.version);
  w.key("fingerprint");
  w.string(m.agent.fingerprint);
  w.end_object();
  w.key("model");
  w.begin_object();
  w.key("base");
  w.string(m.model.base.as_str());
  w.key("diff");
  w.string(m.model.diff.as_str());
  w.end_object();
  w.key("cache");
  w.begin_object();
  w.key("layout");
  w.string(m.cache.layout);
  w.key("manifest");
  w.string(m.cache.manifest.as_str());
  w.end_object();
  w.key("world");
  w.begin_object();
  w.key("fs");
  w.string(m.world.fs.as_str());
  w.key("env");
  w.string(m.world.env.as_str());
  w.key("procs");
  w.string(m.world.procs.as_str());
  w.end_object();
  w.key("effects");
  w.begin_object();
  w.key("ledger");
  w.string(m.effects.ledger.as_str());
  w.end_object();
  w.key("trace");
  w.begin_object();
  w.key("messages");
  w.string(m.trace.messages.as_str());
  w.end_object();
  w.key("created_at");
  w.string(format_rfc3339(m.created_at));
  w.key("parents");
  w.begin_array();
  // Parents are written in list order.
  for (const Digest& p : m.parents) w.string(p.as_str());
  w.end_array();
  w.end_object();
  return out;
}

// Parses into a fresh Manifest, and r.finish() must also succeed before the manifest is returned.
Result<Manifest> decode_manifest(std::string_view text) {
  JsonReader r(text);
  Manifest m;
  m.media_type.clear();
  RecordSpec spec{"struct Manifest", kManifestFields, 9, uint64_t{1} << 9, true};
  auto got = read_record(r, spec, [&](size_t i) { return read_manifest_field(r, m, i); });
  if (!got) return std::unexpected(got.error());
  QV_TRY(r.finish());
  return m;
}

// Builds the same fields and nested objects as encode_manifest, with the same digest strings, as a
// JsonValue tree instead of text.
JsonValue manifest_to_value(const Manifest& m) {
  auto str = [](std::string s) { return JsonValue{std::move(s)}; };
  auto obj = [](std::initializer_list<std::pair<const std::string, JsonValue>> items) {
    return JsonValue{JsonValue::Object(items)};
  };
  JsonValue::Array parents;
  for (const Digest& p : m.parents) parents.push_back(str(p.as_str()));
  return obj({
      {"schema_version", JsonValue{uint64_t{m.schema_version}}},
      {"media_type", str(m.media_type)},
      {"agent", obj({{"kind", str(m.agent.kind)},
                     {"version", str(m.agent.version)},
                     {"fingerprint", str(m.agent.fingerprint)}})},
      {"model", obj({{"base", str(m.model.base.as_str())}, {"diff", str(m.model.diff.as_str())}})},
      {"cache", obj({{"layout", str(m.cache.layout)}, {"manifest", str(m.cache.manifest.as_str())}})},
      {"world", obj({{"fs", str(m.world.fs.as_str())},
                     {"env", str(m.world.env.as_str())},
                     {"procs", str(m.world.procs.as_str())}})},
      {"effects", obj({{"ledger", str(m.effects.ledger.as_str())}})},
      {"trace", obj({{"messages", str(m.trace.messages.as_str())}})},
      {"created_at", str(format_rfc3339(m.created_at))},
      {"parents", JsonValue{std::move(parents)}},
  });
}

// The returned id is the blob store's id for the encoded bytes, and the copy is named after its
// hex plus ".json".
Result<Digest> put_manifest(const QvStore& store, const Manifest& m) {
  // A clock set beyond the year 9999 (or before 0000) would write a manifest
  // that no reader, this one included, accepts.
  if (!in_rfc3339_range(m.created_at)) {
    return json_error("created_at " + format_rfc3339(m.created_at) + " is outside the years 0000 to 9999");
  }
  std::string bytes = encode_manifest(m);
  // The blob is put before the copy, so any copy this function writes has its blob already stored;
  // if put fails, no copy is written.
  auto id = store.blobs()->put(bytes);
  if (!id) return id;
  std::string name(id->hex());
  name += ".json";
  // "images" is opened without following a link, like the blob directories.
  auto images = open_layout_dir(store.root(), "images", false);
  if (!images) return std::unexpected(images.error());
  struct stat st;
  // The copy is written only when fstatat on the name fails. An existing copy is left as it is, so
  // repeating a put of the same manifest writes the copy once.
  if (::fstatat(images->get(), name.c_str(), &st, 0) != 0) QV_TRY(write_copy(images->get(), name, bytes));
  return id;
}

// Reads the blob by id and decodes it; a blob error is passed up unchanged.
Result<Manifest> get_manifest(const QvStore& store, const Digest& id) {
  auto bytes = store.blobs()->get(id);
  if (!bytes) return std::unexpected(bytes.error());
  return decode_manifest(*bytes);
}

}  // namespace qv
