/*
 * Tests Manifest encoding and reading. encode_manifest writes a canonical text with a fixed key
 * order and an RFC 3339 created_at. decode_manifest is looser, taking unknown keys, white space,
 * the array form and time offsets, and names the failing record in its errors with a position.
 * put_manifest and get_manifest run against a QvStore, which keeps the blob plus a plain copy at
 * images/<hex>.json.
 */
#include "core/manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/file_util.h"

namespace qv {
namespace {

// Builds a digest from 64 copies of one character.
Digest d(char c) { return Digest::from_text("sha256:" + std::string(64, c)); }

Manifest sample() {
  Manifest m;
  m.agent = {"coder", "1.0.1", "qv-py"};
  m.model = {d('1'), d('2')};
  m.cache = {"paged-batchinvariant-v1", d('3')};
  m.world = {d('4'), d('5'), d('6')};
  m.effects = {d('7')};
  m.trace = {d('8')};
  // The second field is in nanoseconds: 5000000 is 5 ms, written as .005 in
  // 2023-11-14T22:13:20.005Z.
  m.created_at = {1700000000, 5000000};
  return m;
}

bool write_file_for_test(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
  // Returns the stream state after the write, so a failed open or write gives false.
  return static_cast<bool>(f);
}

// The parents text goes just before the closing brace, so "" yields a manifest with no parents
// key.
std::string sample_text(std::string_view parents) {
  auto h = [](char c) { return "sha256:" + std::string(64, c); };
  return "{\"schema_version\":1,\"media_type\":\"application/vnd.qivara.image.v1+json\","
         "\"agent\":{\"kind\":\"coder\",\"version\":\"1.0.1\",\"fingerprint\":\"qv-py\"},"
         "\"model\":{\"base\":\"" + h('1') + "\",\"diff\":\"" + h('2') + "\"},"
         "\"cache\":{\"layout\":\"paged-batchinvariant-v1\",\"manifest\":\"" + h('3') + "\"},"
         "\"world\":{\"fs\":\"" + h('4') + "\",\"env\":\"" + h('5') + "\",\"procs\":\"" + h('6') + "\"},"
         "\"effects\":{\"ledger\":\"" + h('7') + "\"},\"trace\":{\"messages\":\"" + h('8') + "\"},"
         "\"created_at\":\"2023-11-14T22:13:20.005Z\"" + std::string(parents) + "}";
}

TEST(ManifestTest, CanonicalTextAndRoundTrip) {
  Manifest m = sample();
  std::string text = encode_manifest(m);
  // The encoder writes parents even when it is empty.
  EXPECT_EQ(text, sample_text(",\"parents\":[]"));
  EXPECT_EQ(encode_manifest(m), text);
  auto back = decode_manifest(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, m);

  m.parents = {d('a'), d('b')};
  text = encode_manifest(m);
  EXPECT_NE(text.find("\"parents\":[\"" + d('a').as_str() + "\",\"" + d('b').as_str() + "\"]}"), std::string::npos);
  EXPECT_EQ(*decode_manifest(text), m);
}

TEST(ManifestTest, EscapesAgentKind) {
  Manifest m = sample();
  // Only the quote, tab and \x01 are escaped; the UTF-8 bytes, '/' and DEL stay raw.
  m.agent.kind = "a\"b\tc\x01\xc3\xa9/\x7f";
  std::string text = encode_manifest(m);
  EXPECT_NE(text.find(R"("kind":"a\"b\tc\u0001)" "\xc3\xa9/\x7f\""), std::string::npos) << text;
  EXPECT_EQ(decode_manifest(text)->agent.kind, m.agent.kind);
}

TEST(ManifestTest, ReadingRules) {
  const std::string base = sample_text(",\"parents\":[]");
  // Without parents; with an unknown key; as an array without parents.
  auto no_parents = decode_manifest(sample_text(""));
  ASSERT_TRUE(no_parents.has_value()) << no_parents.error().message;
  EXPECT_TRUE(no_parents->parents.empty());
  std::string extra = base;
  // Position 1 is just after the opening brace.
  extra.insert(1, "\"zzz\":{\"deep\":[1,2,{\"x\":null}]},");
  EXPECT_TRUE(decode_manifest(extra).has_value());
  std::string spaced = " \n\t" + base + "\r\n ";
  EXPECT_TRUE(decode_manifest(spaced).has_value());

  Manifest m = sample();
  auto h = [](char c) { return "\"sha256:" + std::string(64, c) + "\""; };
  // Nine elements are accepted here while a short array reports 10, so parents, the tenth, may be
  // left out of the array form.
  std::string array_form = "[1,\"mt\",[\"coder\",\"1.0.1\",\"qv-py\"],[" + h('1') + "," + h('2') +
                           "],[\"paged-batchinvariant-v1\"," + h('3') + "],[" + h('4') + "," + h('5') + "," +
                           h('6') + "],[" + h('7') + "],[" + h('8') + "],\"2023-11-14T22:13:20.005Z\"]";
  auto arr = decode_manifest(array_form);
  ASSERT_TRUE(arr.has_value()) << arr.error().message;
  EXPECT_EQ(arr->media_type, "mt");
  EXPECT_EQ(arr->world, m.world);

  // 24 is the length of "2023-11-14T22:13:20.005Z"; 00:13 the next day at +02:00 is the same
  // instant as 22:13 UTC.
  auto offset = decode_manifest(sample_text("").replace(sample_text("").find("2023"), 24, "2023-11-15T00:13:20.005+02:00"));
  ASSERT_TRUE(offset.has_value()) << offset.error().message;
  EXPECT_EQ(offset->created_at, m.created_at);

  auto with_version = [&](std::string v) {
    std::string t = base;
    // The first ":1," is schema_version's value, and only the digit is replaced.
    t.replace(t.find(":1,") + 1, 1, v);
    return t;
  };
  EXPECT_EQ(decode_manifest(with_version("7"))->schema_version, 7u);
  EXPECT_EQ(decode_manifest(with_version("4294967295"))->schema_version, 4294967295u);

  std::string no_agent = base;
  size_t a0 = no_agent.find("\"agent\"");
  // Erases from "agent" up to "model", removing the key, its value and its comma.
  no_agent.erase(a0, no_agent.find("\"model\"") - a0);
  std::string dup_trace = base;
  // Inserted before the final brace, so trace appears twice.
  dup_trace.insert(dup_trace.size() - 1, ",\"trace\":{\"messages\":\"x\"}");

  struct {
    std::string name;
    std::string text;
    std::string message;  // prefix up to " at line"
  } cases[] = {
      {"missing agent", no_agent, "missing field `agent`"},
      {"duplicate trace", dup_trace, "duplicate field `trace`"},
      {"second value", base + " {}", "trailing characters"},
      {"negative version", with_version("-1"), "invalid value: integer `-1`, expected u32"},
      {"float version", with_version("1.0"), "invalid type: floating point `1.0`, expected u32"},
      {"version too big", with_version("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"agent as string", base.substr(0, base.find("{\"kind\"")) + "\"x\"" + base.substr(base.find(",\"model\"")),
       "invalid type: string \"x\", expected struct AgentInfo"},
      {"short array", "[1,\"mt\"]", "invalid length 2, expected struct Manifest with 10 elements"},
      {"short layer array", array_form.substr(0, array_form.find("[\"coder\"")) + "[\"coder\"]]",
       "invalid length 1, expected struct AgentInfo with 3 elements"},
      {"surplus array", array_form.substr(0, array_form.size() - 1) + ",[],7]", "trailing characters"},
      {"bad time", base.substr(0, base.find("2023")) + "yesterday\"" + base.substr(base.find("Z\"") + 2),
       "input contains invalid characters"},
      {"short time", base.substr(0, base.find("2023")) + "2023\"" + base.substr(base.find("Z\"") + 2),
       "premature end of input"},
      // The UTC text of this time would need a five-digit year: refused, not read.
      {"time before year 0", base.substr(0, base.find("2023")) + "0000-01-01T00:30:00+01:00\"" +
                                 base.substr(base.find("Z\"") + 2),
       "input is out of range"},
      {"parents not strings", sample_text(",\"parents\":[1]"), "invalid type: integer `1`, expected a string"},
  };
  // Each case must fail as kJson with the given prefix and a position; for the time before year 0,
  // 00:30 at +01:00 on 0000-01-01 is 23:30 UTC in the year before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_manifest(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::kJson);
    EXPECT_EQ(r.error().message.substr(0, c.message.size()), c.message) << r.error().message;
    EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
  }

  // A missing field is noticed once the object has been read in full.
  auto missing = decode_manifest(no_agent);
  // The column equals the document's length, which is its closing brace.
  EXPECT_EQ(missing.error().message, "missing field `agent` at line 1 column " + std::to_string(no_agent.size()));
  // 200 nested arrays under an unknown key still hit the recursion limit, even though the key's
  // value would be skipped.
  auto deep = decode_manifest("{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message.substr(0, 24), "recursion limit exceeded");
}

// Every layer record names itself in type and array-length errors.
TEST(ManifestTest, LayerRecordsNameThemselves) {
  const std::string base = sample_text(",\"parents\":[]");
  // The text with the value of one top-level key replaced.
  auto with_value = [&](std::string_view key, std::string_view value) {
    const std::string k = "\"" + std::string(key) + "\":";
    const size_t start = base.find(k) + k.size();
    const size_t end = base.find('}', start) + 1;
    return base.substr(0, start) + std::string(value) + base.substr(end);
  };
  struct {
    const char* key;
    const char* record;
    const char* short_array;  // one value too few
    const char* length_text;
  } cases[] = {
      {"agent", "struct AgentInfo", "[\"k\",\"v\"]", "invalid length 2, expected struct AgentInfo with 3 elements"},
      {"model", "struct ModelLayer", "[\"b\"]", "invalid length 1, expected struct ModelLayer with 2 elements"},
      {"cache", "struct CacheLayer", "[\"l\"]", "invalid length 1, expected struct CacheLayer with 2 elements"},
      {"world", "struct WorldLayer", "[\"f\",\"e\"]",
       "invalid length 2, expected struct WorldLayer with 3 elements"},
      {"effects", "struct EffectsLayer", "[]", "invalid length 0, expected struct EffectsLayer with 1 element"},
      {"trace", "struct TraceLayer", "[]", "invalid length 0, expected struct TraceLayer with 1 element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto typed = decode_manifest(with_value(c.key, "\"x\""));
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().kind, ErrorKind::kJson);
    const std::string type_text = std::string("invalid type: string \"x\", expected ") + c.record + " at line 1 column ";
    EXPECT_EQ(typed.error().message.substr(0, type_text.size()), type_text) << typed.error().message;

    auto short_form = decode_manifest(with_value(c.key, c.short_array));
    ASSERT_FALSE(short_form.has_value());
    const std::string length_text = std::string(c.length_text) + " at line 1 column ";
    EXPECT_EQ(short_form.error().message.substr(0, length_text.size()), length_text) << short_form.error().message;

    // Any JSON type other than a string, an object or an array is refused too.
    auto number = decode_manifest(with_value(c.key, "7"));
    ASSERT_FALSE(number.has_value());
    const std::string number_text = std::string("invalid type: integer `7`, expected ") + c.record + " at line ";
    EXPECT_EQ(number.error().message.substr(0, number_text.size()), number_text) << number.error().message;
  }
}

TEST(ManifestTest, PutWritesBlobAndPlainCopy) {
  // The directory is named by process id and cleared first, in case an earlier run left it behind.
  auto dir = std::filesystem::temp_directory_path() / ("qv-manifest-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto store = QvStore::open(dir);
  ASSERT_TRUE(store.has_value());
  Manifest m = sample();
  auto id = put_manifest(*store, m);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(*id, compute_digest(encode_manifest(m)));
  // The copy sits at images/<hex>.json and holds the canonical encoding.
  auto copy = dir / "images" / (std::string(id->hex()) + ".json");
  EXPECT_EQ(*read_file(copy), encode_manifest(m));
  // No temporary file is left beside the copy.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "images")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  std::filesystem::remove(copy);
  // get_manifest reads the blob, so it works with the copy gone; the next put then restores the
  // copy.
  EXPECT_EQ(*get_manifest(*store, *id), m);
  EXPECT_EQ(*put_manifest(*store, m), *id);
  EXPECT_TRUE(std::filesystem::exists(copy));

  // An existing copy is never rewritten, whatever it holds.
  ASSERT_TRUE(write_file_for_test(copy, "left alone"));
  EXPECT_EQ(*put_manifest(*store, m), *id);
  EXPECT_EQ(*read_file(copy), "left alone");

  // Without "images" the copy fails with Io after the blob was stored; a retry
  // once the directory is back returns the same id and writes the copy.
  Manifest other = sample();
  other.agent.kind = "other";
  const Digest other_id = compute_digest(encode_manifest(other));
  std::filesystem::remove_all(dir / "images");
  auto failed = put_manifest(*store, other);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::kIo);
  EXPECT_TRUE(store->blobs()->has(other_id).value());
  std::filesystem::create_directory(dir / "images");
  EXPECT_EQ(*put_manifest(*store, other), other_id);
  EXPECT_EQ(*read_file(dir / "images" / (std::string(other_id.hex()) + ".json")), encode_manifest(other));

  // A clock beyond the year 9999 (or before 0000) stores nothing that could
  // not be read back.
  for (const Timestamp t : {Timestamp{253402300800, 0}, Timestamp{-62167219201, 0}}) {
    Manifest odd = sample();
    odd.created_at = t;
    auto refused = put_manifest(*store, odd);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::kJson);
    EXPECT_EQ(refused.error().message,
              "created_at " + format_rfc3339(t) + " is outside the years 0000 to 9999");
    // The refusal happens before anything is stored, so no blob exists for that encoding.
    EXPECT_FALSE(store->blobs()->has(compute_digest(encode_manifest(odd))).value());
  }

  // A blob that is not a manifest fails as Json; a missing one as Io.
  auto body = store->blobs()->put("hello");
  // "hello" is stored as a blob but is not a manifest.
  EXPECT_EQ(get_manifest(*store, *body).error().kind, ErrorKind::kJson);
  EXPECT_EQ(get_manifest(*store, d('c')).error().kind, ErrorKind::kIo);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv
