/*
 * Tests merge_effects and merge_effects_counted. They read two parents' effects ledgers from a
 * blob store, count entry lines on each side and irreversible entries on B's side, then store a
 * one-line effects.merged.v1 record and return its digest. merged_record builds the exact expected
 * bytes, so tests compare both the stored text and its digest. A side may itself be a merged
 * record, counted through the ledgers it names, with cycles, excessive depth and 64-bit overflow
 * rejected. Failure tests check error kinds, message prefixes, which side is read first, and that
 * a failed merge stores nothing.
 */
#include "merge/effects_merge.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/records.h"
#include "merge_test_util.h"

namespace qv {
namespace {

using testing::TestStore;

// A header-only ledger; its entries field is not checked against the actual count.
constexpr std::string_view kHeader = "{\"kind\":\"effects.ledger.v1\",\"entries\":0}";

// Field order and compact formatting must match the stored record exactly. replay is spliced raw
// between the array brackets.
std::string merged_record(const Digest& a, const Digest& b, const Digest& x, std::string_view replay,
                          uint64_t a_entries, uint64_t b_entries, uint64_t b_irreversible) {
  return "{\"kind\":\"effects.merged.v1\",\"parent_a\":\"" + a.as_str() + "\",\"parent_b\":\"" + b.as_str() +
         "\",\"ancestor\":\"" + x.as_str() + "\",\"replay_with_new_key\":[" + std::string(replay) +
         "],\"summary\":{\"a_entries\":" + std::to_string(a_entries) + ",\"b_entries\":" + std::to_string(b_entries) +
         ",\"b_irreversible_cached\":" + std::to_string(b_irreversible) + "}}";
}

// Trace of blank lines around and between: leading blank lines are skipped, the first nonblank
// line is the header, and the empty lines between entries are ignored. That gives A two entries
// and B one.
TEST(EffectsMergeTest, CountsEntryLines) {
  const std::string h(kHeader);
  struct {
    const char* name;
    std::string a, b;
    uint64_t a_entries, b_entries, b_irreversible;
  } cases[] = {
      {"snapshot ledgers", std::string(snapshot_ledger()), std::string(snapshot_ledger()), 0, 0, 0},
      {"zero-byte ledgers need no header", "", "", 0, 0, 0},
      {"line feeds only", "\n\n", "\n", 0, 0, 0},
      {"blank lines around and between", "\n\n" + h + "\n\n{}\n\n{}\n\n", "\n" + h + "\n{}\n\n", 2, 1, 0},
      {"no final line feed", h + "\n{}", h + "\n{}", 1, 1, 0},
      {"header ending in CR", h + "\r\n{}\r\n", h + "\r\n{}\r\n", 1, 1, 0},
      // A's entries are counted, never decoded.
      {"A's lines need not be JSON", h + "\nnot json\n\r\n \n", h, 3, 0, 0},
      {"irreversible counted for B only",
       h + "\n{\"side_effect_class\":\"irreversible\"}\n",
       h + "\n{\"side_effect_class\":\"irreversible\",\"tool\":\"mail\"}\n"
           "{\"side_effect_class\":\"Irreversible\"}\n"
           "{\"side_effect_class\":\"idempotent\"}\n"
           "{\"other\":\"irreversible\"}\n"
           "[\"irreversible\"]\n"
           "\"irreversible\"\n"
           "{\"side_effect_class\":[\"irreversible\"]}\n"
           "  {\"side_effect_class\" : \"irreversible\"}  \r\n",
       1, 8, 2},
      {"other header keys are not read", "{\"entries\":99,\"kind\":\"effects.ledger.v1\",\"x\":[1]}\n", h, 0, 0, 0},
  };
  // In the irreversible case B has 8 entry lines. Only the first and last carry side_effect_class
  // equal to the string irreversible; case, other keys, arrays and bare strings do not count.
  // Padding spaces and a trailing CR are tolerated, and A's irreversible line is never counted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestStore s;
    const Digest a = s.put(c.a), b = s.put(c.b);
    // The ancestor digest names nothing stored, yet the merge succeeds, so the ancestor's blob is
    // not fetched.
    const Digest x = compute_digest("ancestor ledger, never stored");
    auto r = merge_effects(s.blobs(), a, b, x, {});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const std::string expected = merged_record(a, b, x, "", c.a_entries, c.b_entries, c.b_irreversible);
    EXPECT_EQ(s.get(*r), expected);
    // The returned digest is the digest of the stored bytes.
    EXPECT_EQ(*r, compute_digest(expected));
  }
}

TEST(EffectsMergeTest, ReplayListAndDeterminism) {
  TestStore s;
  const Digest a = s.put(snapshot_ledger());
  // Classes keep their order and duplicates, written by name, for example network-only.
  const std::vector<SideEffectClass> replay = {SideEffectClass::kIrreversible, SideEffectClass::kPure,
                                               SideEffectClass::kNetworkOnly, SideEffectClass::kIdempotent,
                                               SideEffectClass::kPure};
  // One ledger may fill all three roles.
  auto r1 = merge_effects(s.blobs(), a, a, a, replay);
  auto r2 = merge_effects(s.blobs(), a, a, a, replay);
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  // Identical inputs give identical digests.
  EXPECT_EQ(*r1, *r2);
  EXPECT_EQ(s.get(*r1),
            merged_record(a, a, a, "\"irreversible\",\"pure\",\"network-only\",\"idempotent\",\"pure\"", 0, 0, 0));
}

TEST(EffectsMergeTest, BadLedgersFailBeforeAnythingIsWritten) {
  TestStore s;
  const Digest good = s.put(snapshot_ledger());
  const Digest x = good;
  struct {
    const char* name;
    std::string bad;  // the bad ledger's bytes
    bool bad_is_a;
    ErrorKind kind;
    std::string message;  // empty: only the kind is checked
  } cases[] = {
      {"header not an object", "[1, 2]\n", false, ErrorKind::kIntegrity, "expected effects.ledger.v1, got [1,2]"},
      {"kind not a string", "{\"kind\": 1}\n", true, ErrorKind::kIntegrity,
       "expected effects.ledger.v1, got {\"kind\":1}"},
      {"header without kind", "{}\n{}\n", false, ErrorKind::kIntegrity, "expected effects.ledger.v1, got {}"},
      {"header not JSON", "kind=effects.ledger.v1\n", true, ErrorKind::kJson, ""},
      {"header followed by more on its line", std::string(kHeader) + " {}\n", true, ErrorKind::kJson, ""},
      {"B entry not JSON", std::string(kHeader) + "\n{\"ok\":true}\nnot json\n", false, ErrorKind::kJson, ""},
      {"B entry a lone carriage return", std::string(kHeader) + "\n\r\n", false, ErrorKind::kJson, ""},
      {"B entry only blanks", std::string(kHeader) + "\n   \n", false, ErrorKind::kJson, ""},
  };
  // The bad blob is stored before the size is taken, so an unchanged physical_bytes shows the
  // merge stored nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Digest bad = s.put(c.bad);
    const size_t before = *s.blobs().physical_bytes();
    auto r = c.bad_is_a ? merge_effects(s.blobs(), bad, good, x, {}) : merge_effects(s.blobs(), good, bad, x, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    if (!c.message.empty()) {
      // The header is echoed re-serialized compactly, so [1, 2] appears as [1,2].
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(*s.blobs().physical_bytes(), before);
  }
  // A merged-effects record naming what is not a digest is read as one, and
  // fails at the reference.
  const Digest odd = s.put(
      "{\"kind\":\"effects.merged.v1\",\"parent_a\":\"p\",\"parent_b\":\"q\",\"ancestor\":\"r\","
      "\"replay_with_new_key\":[],\"summary\":{\"a_entries\":0,\"b_entries\":0,\"b_irreversible_cached\":0}}");
  // The non-digest parent_a is reported with the record that names it.
  auto odd_a = merge_effects(s.blobs(), odd, good, x, {});
  ASSERT_FALSE(odd_a.has_value());
  EXPECT_EQ(odd_a.error().kind, ErrorKind::kIntegrity);
  EXPECT_EQ(odd_a.error().message,
            "ledger p named by effects.merged.v1 record " + odd.as_str() + ": malformed digest reference p");
  // A's ledger is checked before B's is read.
  auto missing_b = merge_effects(s.blobs(), s.put("{}\n"), compute_digest("missing"), x, {});
  ASSERT_FALSE(missing_b.has_value());
  EXPECT_EQ(missing_b.error().kind, ErrorKind::kIntegrity);
  auto missing_a = merge_effects(s.blobs(), compute_digest("missing"), good, x, {});
  ASSERT_FALSE(missing_a.has_value());
  // A blob that is not stored surfaces as an I/O error.
  EXPECT_EQ(missing_a.error().kind, ErrorKind::kIo);
}

// An image made by a merge names a merged-effects record; merged again, that
// side counts as the ledgers the record names, parent_a then parent_b,
// however deeply records nest. The written record still names the side's own
// blob.
TEST(EffectsMergeTest, MergedRecordsCountThroughTheLedgersTheyName) {
  TestStore s;
  const std::string h(kHeader);
  const Digest x = compute_digest("ancestor ledger, never stored");
  // l1: 2 entries, 1 irreversible.
  const Digest l1 = s.put(h + "\n{\"side_effect_class\":\"irreversible\"}\n{\"side_effect_class\":\"pure\"}\n");
  // l2: 3 entries, 2 irreversible.
  const Digest l2 = s.put(h + "\n{\"side_effect_class\":\"irreversible\"}\n{\"side_effect_class\":\"irreversible\"}\n"
                              "{\"side_effect_class\":\"idempotent\"}\n");
  // l3's single line is not JSON, so it counts only on A's side.
  const Digest l3 = s.put(h + "\nnot json, counted on A's side only\n");
  const Digest empty = s.put("");
  // On failure the expectation fails and a default Digest is returned.
  auto record = [&](const Digest& a, const Digest& b) {
    auto r = merge_effects(s.blobs(), a, b, x, {});
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? *r : Digest();
  };
  const Digest r12 = record(l1, l2);           // 5 entries, 3 irreversible
  const Digest r_nested = record(l3, r12);     // 6 entries (l3's line counted as A's)
  const Digest r_twice = record(l2, l2);       // 6 entries, 4 irreversible
  const Digest r_empty = record(empty, r12);   // 5 entries, 3 irreversible
  // As A, r_deep counts r_nested's 6 plus r_twice's 6, giving 12.
  const Digest r_deep = record(r_nested, r_twice);
  struct {
    const char* name;
    Digest a, b;
    uint64_t a_entries, b_entries, b_irreversible;
  } cases[] = {
      {"record as A", r12, l1, 5, 2, 1},
      {"record as B", l1, r12, 2, 5, 3},
      {"records on both sides", r12, r12, 5, 5, 3},
      {"nested record as A", r_nested, l2, 6, 3, 2},
      {"one ledger named twice counts twice", l1, r_twice, 2, 6, 4},
      {"an empty ledger named", r_empty, r_empty, 5, 5, 3},
      {"three levels as A", r_deep, l1, 12, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = merge_effects_counted(s.blobs(), c.a, c.b, x, {});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // The record names the sides' own blobs, c.a and c.b, while the counts come from the ledgers
    // they name.
    EXPECT_EQ(s.get(r->record), merged_record(c.a, c.b, x, "", c.a_entries, c.b_entries, c.b_irreversible));
    EXPECT_EQ(r->summary.a_entries, c.a_entries);
    EXPECT_EQ(r->summary.b_entries, c.b_entries);
    EXPECT_EQ(r->summary.b_irreversible_cached, c.b_irreversible);
  }
  // As B, l3's line is decoded, and it is not JSON.
  auto deep_as_b = merge_effects_counted(s.blobs(), l1, r_deep, x, {});
  ASSERT_FALSE(deep_as_b.has_value());
  EXPECT_EQ(deep_as_b.error().kind, ErrorKind::kJson);
  // The message names the bad ledger and the innermost record that names it.
  EXPECT_TRUE(deep_as_b.error().message.starts_with("ledger " + l3.as_str() + " named by effects.merged.v1 record " +
                                                    r_nested.as_str() + ": "))
      << deep_as_b.error().message;
}

TEST(EffectsMergeTest, BadNamedLedgersFailNamingTheRecordThatRefersToThem) {
  TestStore s;
  const std::string h(kHeader);
  const Digest good = s.put(snapshot_ledger());
  const Digest x = good;
  const Digest missing = compute_digest("never stored");
  // A header of another kind.
  const Digest wrong_kind = s.put("{\"kind\":\"other\"}\n");
  // The second entry is not JSON.
  const Digest bad_entry = s.put(h + "\n{\"ok\":1}\n{oops\n");
  auto named = [&](const Digest& a, const Digest& b) { return s.put(merged_record(a, b, x, "", 0, 0, 0)); };
  const Digest names_missing = named(good, missing);
  const Digest names_wrong_kind = named(wrong_kind, good);
  const Digest names_bad_entry = named(good, bad_entry);
  // Two levels down, the prefix still names names_missing, the record that names the missing
  // ledger directly.
  const Digest nested_missing = named(good, names_missing);
  const std::string prefix = "ledger " + missing.as_str() + " named by effects.merged.v1 record ";
  struct {
    const char* name;
    std::string record;  // the bad side's blob
    bool bad_is_a;
    ErrorKind kind;
    std::string message_start;
  } cases[] = {
      {"missing ledger", s.get(names_missing), true, ErrorKind::kIo, prefix + names_missing.as_str() + ": "},
      {"missing ledger two levels down", s.get(nested_missing), false, ErrorKind::kIo,
       prefix + names_missing.as_str() + ": "},
      {"named ledger of another kind", s.get(names_wrong_kind), true, ErrorKind::kIntegrity,
       "ledger " + wrong_kind.as_str() + " named by effects.merged.v1 record " + names_wrong_kind.as_str() +
           ": expected effects.ledger.v1, got {\"kind\":\"other\"}"},
      // B's named ledgers are decoded entry by entry, A's are only counted.
      {"bad entry in a ledger named for B", s.get(names_bad_entry), false, ErrorKind::kJson,
       "ledger " + bad_entry.as_str() + " named by effects.merged.v1 record " + names_bad_entry.as_str() + ": "},
      {"record without parent_b", "{\"kind\":\"effects.merged.v1\",\"parent_a\":\"" + good.as_str() + "\"}", true,
       ErrorKind::kJson, "effects.merged.v1 record "},
      {"record followed by another line", s.get(names_missing) + "\n{}\n", false, ErrorKind::kJson,
       "effects.merged.v1 record "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Digest bad = s.put(c.record);
    const size_t before = *s.blobs().physical_bytes();
    auto r = c.bad_is_a ? merge_effects(s.blobs(), bad, good, x, {}) : merge_effects(s.blobs(), good, bad, x, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
    EXPECT_EQ(*s.blobs().physical_bytes(), before);
  }
  // cases[4] is the record without parent_b.
  auto no_field = merge_effects(s.blobs(), s.put(cases[4].record), good, x, {});
  ASSERT_FALSE(no_field.has_value());
  // The message ends with the missing field and its position in the record's single line.
  EXPECT_TRUE(no_field.error().message.ends_with(": missing field `parent_b` at line 1 column 113"))
      << no_field.error().message;
  // The bad entry is only a problem when B's side reads it.
  EXPECT_TRUE(merge_effects(s.blobs(), names_bad_entry, good, x, {}).has_value());
}

// A record naming the previous one twice doubles the count at every level.
TEST(EffectsMergeTest, CountsThatOverflowFail) {
  TestStore s;
  const Digest x = compute_digest("x");
  // A ledger with one entry.
  Digest level = s.put(std::string(kHeader) + "\n{}\n");
  // Each level names the previous one twice, doubling the count, so after 63 levels A counts 2^63.
  for (int i = 0; i < 63; ++i) level = s.put(merged_record(level, level, x, "", 0, 0, 0));
  auto fits = merge_effects_counted(s.blobs(), level, s.put(""), x, {});
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_EQ(fits->summary.a_entries, uint64_t{1} << 63);
  // One more doubling reaches 2^64, one past the largest uint64.
  const Digest over = s.put(merged_record(level, level, x, "", 0, 0, 0));
  auto r = merge_effects(s.blobs(), over, s.put(""), x, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kIntegrity);
  // The sum is rejected rather than wrapped.
  EXPECT_EQ(r.error().message, "effects entry count of the merged-effects records exceeds 2^64 - 1");
}

// Digests make a cycle of records impossible to store for real, so this one
// runs on a store that files texts under names of our choosing.
class NamedBlobs final : public BlobStore {
 public:
  // Texts keyed by digest; the map is public so a test can file a text under a name of its
  // choosing.
  std::map<Digest, std::string> texts;
  // Files the bytes under their own digest, as a content-addressed store would.
  Result<Digest> put(std::string_view bytes) override {
    Digest d = compute_digest(bytes);
    texts[d] = std::string(bytes);
    return d;
  }
  Result<std::string> get(const Digest& d) override {
    auto it = texts.find(d);
    // A digest that was never filed gives an I/O error.
    if (it == texts.end()) return io_error("not stored: " + d.as_str());
    return it->second;
  }
  Result<bool> has(const Digest& d) override { return texts.contains(d); }
  // Always reports 0 bytes.
  Result<uint64_t> physical_bytes() override { return 0; }
};

TEST(EffectsMergeTest, CyclesAndDepthAreBounded) {
  NamedBlobs blobs;
  const Digest x = compute_digest("x");
  const Digest ledger = *blobs.put(std::string(kHeader) + "\n{}\n");
  const Digest r1 = compute_digest("r1"), r2 = compute_digest("r2");
  // r1 names the ledger and r2, and r2 names r1, closing a loop; neither name is the digest of its
  // text.
  blobs.texts[r1] = merged_record(ledger, r2, x, "", 0, 0, 0);
  blobs.texts[r2] = merged_record(r1, ledger, x, "", 0, 0, 0);
  auto cycle = merge_effects(blobs, r1, ledger, x, {});
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error().kind, ErrorKind::kIntegrity);
  // The message names the record reached again and the record that names it.
  EXPECT_EQ(cycle.error().message,
            "cycle in effects.merged.v1 records: " + r1.as_str() + " is named again by " + r2.as_str());

  // A chain exactly as deep as allowed counts; one more level fails.
  Digest top = ledger;
  // Each level names the previous top as parent_a and the ledger as parent_b, so the top at depth
  // D counts 1 + D entries.
  for (size_t depth = 1; depth <= kMaxMergedEffectsDepth; ++depth) top = *blobs.put(merged_record(top, ledger, x, "", 0, 0, 0));
  // On B's side every entry along the chain is decoded.
  auto deepest = merge_effects_counted(blobs, ledger, top, x, {});
  ASSERT_TRUE(deepest.has_value()) << deepest.error().message;
  EXPECT_EQ(deepest->summary.b_entries, kMaxMergedEffectsDepth + 1);
  // One level beyond the allowed depth.
  const Digest too_deep = *blobs.put(merged_record(top, ledger, x, "", 0, 0, 0));
  auto r = merge_effects(blobs, too_deep, ledger, x, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kIntegrity);
  EXPECT_TRUE(r.error().message.starts_with("effects.merged.v1 records nested more than 4096 deep at "))
      << r.error().message;
}

}  // namespace
}  // namespace qv
