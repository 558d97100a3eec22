/*
 * Tests merge_model_layers, which loads two stored model diffs (and optionally an ancestor) from a
 * blob store, combines them according to their kind and stores the result. The fixture gives each
 * test a fresh temporary LocalBlobStore. Its store and load helpers round-trip diffs through
 * put_diff and get_diff, and merge stores both inputs before calling the merge. expected_pair
 * recomputes one combined vector: dare on each side, then ties_merge. Once a test knows which
 * seeds a pair received, it can compare the merged output bit for bit. The cases pin the seed
 * numbering for each kind, the kept-side and conflict flags, canonical re-storage, and that
 * failures add no bytes to the store.
 */
#include "merge/model_merge.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <optional>

#include "model/delta.h"
#include "model/model_diff.h"

namespace qv {
namespace {

class ModelMergeTest : public testing::Test {
 protected:
  ModelMergeTest() {
    // mkdtemp replaces the trailing XXXXXX in this writable array with a unique suffix and creates
    // the directory, so the template cannot be a string literal.
    char tmpl[] = "/tmp/qv_model_merge_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    blobs_ = std::make_unique<LocalBlobStore>(dir_);
  }
  // Removes the directory together with every blob the test wrote.
  ~ModelMergeTest() override { std::filesystem::remove_all(dir_); }

  Digest store(ModelDiff d) {
    auto r = put_diff(*blobs_, std::move(d));
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile inside functions
    // returning void.
    EXPECT_TRUE(r) << r.error().message;
    return *r;
  }
  Digest store_text(std::string_view text) { return *blobs_->put(text); }
  ModelDiff load(const Digest& d) {
    auto r = get_diff(*blobs_, d);
    EXPECT_TRUE(r) << r.error().message;
    // On a load failure an empty diff is returned, so the comparison that follows fails instead of
    // dereferencing an error.
    return r ? *r : ModelDiff{};
  }
  // Calls the merge with no ancestor; stores A and B first so the merge sees only digests.
  Result<ModelMergeOutcome> merge(ModelDiff a, ModelDiff b, float alpha = 0.5f, double p = 0.7, uint64_t seed = 0) {
    return merge_model_layers(*blobs_, store(std::move(a)), store(std::move(b)), alpha, p, seed);
  }

  std::filesystem::path dir_;
  std::unique_ptr<LocalBlobStore> blobs_;
};

// What the merge must produce for a pair of vectors with the given seeds.
FloatVec expected_pair(const FloatVec& a, const FloatVec& b, uint64_t sa, uint64_t sb, float alpha = 0.5f,
                       double p = 0.7) {
  auto da = dare(a, p, sa);
  auto db = dare(b, p, sb);
  EXPECT_TRUE(da && db);
  const std::span<const float> views[] = {*da, *db};
  // The 0.2 argument is fixed for every expected vector, so bit-exact comparisons only hold if the
  // merge passes the same value.
  auto t = ties_merge(views, 0.2, alpha);
  EXPECT_TRUE(t);
  return *t;
}

FloatVec ramp(size_t n, float start, float step) {
  FloatVec v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

// Compares raw bit patterns so that equality is exact and 0.0 and -0.0 count as different.
std::vector<uint32_t> bits(const FloatVec& v) {
  std::vector<uint32_t> b;
  for (float x : v) b.push_back(std::bit_cast<uint32_t>(x));
  return b;
}

FullDelta full(std::initializer_list<std::pair<const std::string, FloatVec>> params) {
  FullDelta d;
  d.params = params;
  return d;
}

struct Flags {
  bool kept_side, applied, conflicted;
};

void expect_flags(const ModelMergeOutcome& o, Flags f) {
  EXPECT_EQ(o.kept_side, f.kept_side);
  EXPECT_EQ(o.applied_task_arithmetic, f.applied);
  EXPECT_EQ(o.conflicted, f.conflicted);
}

TEST_F(ModelMergeTest, SideAndKindRules) {
  LoraDelta lora;
  lora.adapters = {LoraAdapter{1, "q", 1, 1, 1, {1.0f}, {2.0f}}};
  const FullDelta two_params = full({{"w2", {1.0f}}, {"w1", {2.0f, 3.0f}}});
  IA3Delta empty_layer;
  // operator[] inserts layer "only" with no matrices, so this IA3 diff is not empty and the last
  // case becomes a kind conflict rather than an empty side.
  empty_layer.scaling["only"];
  struct {
    const char* name;
    ModelDiff a, b;
    double p;
    Flags flags;
    ModelDiff expected;
  } cases[] = {
      {"both empty", LoraDelta{}, LoraDelta{}, 0.7, {true, false, false}, LoraDelta{}},
      {"a empty keeps b", FullDelta{}, two_params, 0.7, {true, false, false}, two_params},
      {"b empty keeps a", two_params, InPlaceTttDelta{}, 5.0, {true, false, false}, two_params},
      {"different kinds keep a", lora, two_params, 5.0, {false, false, true}, lora},
      {"a layer with no matrices is an entry", empty_layer, two_params, 0.7, {false, false, true}, empty_layer},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = merge(c.a, c.b, 0.5f, c.p);
    ASSERT_TRUE(r) << r.error().message;
    expect_flags(*r, c.flags);
    EXPECT_TRUE(load(r->merged_diff) == c.expected);
    // Matching the digest of a fresh put_diff shows the result is written in put_diff's canonical
    // form, not copied from the input blob.
    EXPECT_EQ(r->merged_diff, store(c.expected));  // re-stored in canonical form
  }
}

TEST_F(ModelMergeTest, SnapshotDocumentsMergeIntoTheCanonicalEmptyDiff) {
  // The keys are in non-canonical order ("diff" before "layout", "adapters" before "kind"), so the
  // stored text is not what put_diff would write.
  const Digest snap = store_text(R"({"diff":{"adapters":[],"kind":"lora"},"layout":"model.diff.v1"})");
  auto r = merge_model_layers(*blobs_, snap, snap, 0.5f, 0.7, 0);
  ASSERT_TRUE(r);
  expect_flags(*r, {true, false, false});
  // Both sides are empty, so side A is kept, yet the output is re-serialized and gets a new digest
  // with the canonical key order.
  EXPECT_NE(r->merged_diff, snap);
  EXPECT_EQ(*blobs_->get(r->merged_diff), R"({"layout":"model.diff.v1","diff":{"kind":"lora","adapters":[]}})");
}

// Adapters are keyed by layer_id and matrix, and a later duplicate key replaces an earlier one. In
// every shared pair the A matrices are thinned with seed and seed+1 and the B matrices with seed+2
// and seed+3, the same four seeds for every pair.
TEST_F(ModelMergeTest, LoraPairsByKeyWithFourSeeds) {
  const uint64_t seed = 0xFFFFFFFFFFFFFFFEull;  // seed + 2 and seed + 3 wrap to 0 and 1
  LoraDelta a, b;
  a.adapters = {
      LoraAdapter{0, "q", 2, 3, 4, ramp(6, 9.0f, 1.0f), ramp(8, 9.0f, 1.0f)},  // replaced below
      LoraAdapter{1, "v", 1, 1, 1, {7.0f}, {8.0f}},
      LoraAdapter{0, "q", 2, 3, 4, ramp(6, 1.0f, 0.5f), ramp(8, -1.0f, 0.25f)},
      LoraAdapter{0, "k", 2, 3, 4, ramp(6, 2.0f, -0.5f), ramp(8, 3.0f, 0.1f)},
  };
  b.adapters = {
      LoraAdapter{0, "q", 2, 3, 4, ramp(6, -2.0f, 1.0f), ramp(8, 0.5f, -0.5f)},
      LoraAdapter{0, "k", 2, 3, 4, ramp(6, 1.0f, 1.0f), ramp(8, -3.0f, 0.2f)},
      LoraAdapter{0, "a", 1, 1, 1, {5.0f}, {6.0f}},
  };
  auto r = merge(a, b, 0.5f, 0.3, seed);
  ASSERT_TRUE(r) << r.error().message;
  expect_flags(*r, {false, true, false});
  // Output is ordered by layer, then matrix: layer 0 gives "a", "k", "q", then layer 1 gives "v".
  const auto merged = std::get<LoraDelta>(load(r->merged_diff)).adapters;
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].matrix, "a");  // B only, unchanged
  EXPECT_EQ(merged[0].a, FloatVec{5.0f});
  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(merged[i].matrix);
    // For "q" the expected input is A's later duplicate, the one that replaced the first.
    const LoraAdapter& x = merged[i].matrix == "k" ? a.adapters[3] : a.adapters[2];
    const LoraAdapter& y = merged[i].matrix == "k" ? b.adapters[1] : b.adapters[0];
    EXPECT_EQ(bits(merged[i].a), bits(expected_pair(x.a, y.a, seed, seed + 1, 0.5f, 0.3)));
    EXPECT_EQ(bits(merged[i].b), bits(expected_pair(x.b, y.b, 0, 1, 0.5f, 0.3)));
    EXPECT_EQ(merged[i].rank, 2u);
  }
  EXPECT_EQ(merged[1].matrix, "k");
  EXPECT_EQ(merged[2].matrix, "q");
  EXPECT_EQ(merged[3].layer_id, 1u);  // A only, unchanged
  EXPECT_EQ(merged[3].b, FloatVec{8.0f});
}

// Names of the union are numbered in sorted order. Name i is thinned with seed+i on side A and
// seed+(i^255) on side B. With w1 and w2 only, w1 gets 100 and 355 and w2 gets 101 and 354. Adding
// the one-sided w0 shifts them: w1 gets 101 and 354, w2 gets 102 and 353, while w0 is copied
// unchanged.
TEST_F(ModelMergeTest, FullNumbersEveryNameOfTheUnion) {
  const uint64_t seed = 100;
  const FloatVec w1a = ramp(50, 1.0f, 0.1f), w1b = ramp(50, -2.0f, 0.2f);
  const FloatVec w2a = ramp(40, 3.0f, -0.1f), w2b = ramp(40, 0.5f, 0.05f);
  struct {
    const char* name;
    bool with_w0;
    uint64_t s1a, s1b, s2a, s2b;
  } cases[] = {
      {"shared names only", false, seed, seed + 255, seed + 1, seed + 254},
      {"a one-sided name takes a number", true, seed + 1, seed + 254, seed + 2, seed + 253},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FullDelta a = full({{"w1", w1a}, {"w2", w2a}});
    if (c.with_w0) a.params["w0"] = {4.0f, -4.0f};
    FullDelta b = full({{"w2", w2b}, {"w1", w1b}});
    auto r = merge(a, b, 0.25f, 0.7, seed);
    ASSERT_TRUE(r) << r.error().message;
    expect_flags(*r, {false, true, false});
    auto out = std::get<FullDelta>(load(r->merged_diff)).params;
    EXPECT_EQ(out.size(), c.with_w0 ? 3u : 2u);
    EXPECT_EQ(bits(out["w1"]), bits(expected_pair(w1a, w1b, c.s1a, c.s1b, 0.25f)));
    EXPECT_EQ(bits(out["w2"]), bits(expected_pair(w2a, w2b, c.s2a, c.s2b, 0.25f)));
    if (c.with_w0) {
      EXPECT_EQ(out["w0"], (FloatVec{4.0f, -4.0f}));
    }
  }
}

// Shared IA3 pairs are counted across layers in order, and pair k uses seed+2k for A and seed+2k+1
// for B: l1/m gets 7 and 8, l2/m gets 9 and 10, l2/n gets 11 and 12. Since l2/m starts at seed+2,
// the one-sided only_a takes no number, unlike a one-sided Full name. Layers present on one side
// (la with no matrices, lb) are kept as they are.
TEST_F(ModelMergeTest, Ia3PairCounterRunsAcrossLayers) {
  const uint64_t seed = 7;
  IA3Delta a, b;
  a.scaling["l1"]["m"] = ramp(30, 1.0f, 0.5f);
  a.scaling["l1"]["only_a"] = {1.0f};
  a.scaling["l2"]["m"] = ramp(30, -1.0f, 0.5f);
  a.scaling["l2"]["n"] = ramp(30, 2.0f, -0.5f);
  a.scaling["la"];
  b.scaling["l1"]["m"] = ramp(30, 0.5f, 0.25f);
  b.scaling["l2"]["m"] = ramp(30, 3.0f, -0.25f);
  b.scaling["l2"]["n"] = ramp(30, -2.0f, 0.75f);
  b.scaling["lb"]["x"] = {9.0f};
  auto r = merge(a, b, 0.5f, 0.7, seed);
  ASSERT_TRUE(r) << r.error().message;
  expect_flags(*r, {false, true, false});
  auto out = std::get<IA3Delta>(load(r->merged_diff)).scaling;
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out["la"].empty());
  EXPECT_EQ(out["lb"]["x"], FloatVec{9.0f});
  EXPECT_EQ(out["l1"]["only_a"], FloatVec{1.0f});
  EXPECT_EQ(bits(out["l1"]["m"]), bits(expected_pair(a.scaling["l1"]["m"], b.scaling["l1"]["m"], seed, seed + 1)));
  EXPECT_EQ(bits(out["l2"]["m"]),
            bits(expected_pair(a.scaling["l2"]["m"], b.scaling["l2"]["m"], seed + 2, seed + 3)));
  EXPECT_EQ(bits(out["l2"]["n"]),
            bits(expected_pair(a.scaling["l2"]["n"], b.scaling["l2"]["n"], seed + 4, seed + 5)));
}

// Steps from both sides are sorted by step_id, and equal ids keep A's before B's: A (3,1) and B
// (2,3) give 1, 2, 3 from A, 3 from B. No vectors are combined, so both flags stay false and p is
// never checked.
TEST_F(ModelMergeTest, TttStepsConcatenateStably) {
  InPlaceTttDelta a, b;
  a.steps = {TttStep{3, {{"from", {1.0f}}}}, TttStep{1, {}}};
  b.steps = {TttStep{2, {}}, TttStep{3, {{"from", {2.0f}}}}};
  auto r = merge(a, b, 0.5f, 5.0, 0);  // p is not used
  ASSERT_TRUE(r) << r.error().message;
  expect_flags(*r, {false, false, false});
  auto steps = std::get<InPlaceTttDelta>(load(r->merged_diff)).steps;
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].step_id, 1u);
  EXPECT_EQ(steps[1].step_id, 2u);
  EXPECT_EQ(steps[2].deltas["from"], FloatVec{1.0f});  // A's step 3 first
  EXPECT_EQ(steps[3].deltas["from"], FloatVec{2.0f});
}

// With alpha 0 every combined element becomes zero, while a name on one side only is copied
// untouched.
TEST_F(ModelMergeTest, AlphaZeroZeroesMergedVectorsOnly) {
  FullDelta a = full({{"both", {1.0f, -2.0f, -3.0f, 4.0f, 5.0f, -6.0f, 7.0f, 8.0f}}, {"a_only", {1.5f}}});
  FullDelta b = full({{"both", {-1.0f, -2.0f, -3.0f, -4.0f, 5.0f, 6.0f, 7.0f, -8.0f}}});
  auto r = merge(a, b, 0.0f, 0.2, 3);
  ASSERT_TRUE(r);
  auto out = std::get<FullDelta>(load(r->merged_diff)).params;
  EXPECT_EQ(out["a_only"], FloatVec{1.5f});
  const FloatVec& both = out["both"];
  // "both" is name 1 of the union (after "a_only").
  EXPECT_EQ(bits(both), bits(expected_pair(a.params["both"], b.params["both"], 3 + 1, 3 + (1 ^ 255), 0.0f, 0.2)));
  for (float x : both) EXPECT_EQ(x, 0.0f);
}

// Every failure, including those found after both inputs load, must leave physical_bytes
// unchanged.
TEST_F(ModelMergeTest, FailuresStoreNothing) {
  LoraDelta rank8, rank4;
  rank8.adapters = {LoraAdapter{3, "q", 8, 2, 1, FloatVec(16), FloatVec(8)}};
  rank4.adapters = {LoraAdapter{3, "q", 4, 2, 1, FloatVec(8), FloatVec(4)}};
  // Stored by another writer: a shorter than its shape says.
  const std::string short_a =
      R"({"layout":"model.diff.v1","diff":{"kind":"lora","adapters":[{"layer_id":0,"matrix":"k","rank":1,"in_dim":2,"out_dim":1,"a":[1],"b":[1]}]}})";
  LoraDelta fits;
  fits.adapters = {LoraAdapter{0, "k", 1, 2, 1, FloatVec(2, 1.0f), FloatVec(1, 1.0f)}};
  IA3Delta ia3a, ia3b;
  ia3a.scaling["l"]["m"] = FloatVec(3, 1.0f);
  ia3b.scaling["l"]["m"] = FloatVec(2, 1.0f);
  const std::string mismatch_msg =
      "LoRA shape mismatch on layer 3 matrix q: A=(8/2/1) B=(4/2/1)";
  struct {
    const char* name;
    ModelDiff a, b;
    double p;
    std::string message;
    std::string a_text = "";  // stored as is instead of a
  } cases[] = {
      {"lora shapes differ", rank8, rank4, 0.7, mismatch_msg},
      {"full lengths differ", full({{"w", FloatVec(3)}}), full({{"w", FloatVec(5)}}), 0.7,
       "Full param w: A.len 3 \u2260 B.len 5"},
      {"ia3 lengths differ", ia3a, ia3b, 0.7, "IA3 layer l matrix m: len mismatch 3 \u2260 2"},
      {"p out of range", full({{"w", {1.0f}}}), full({{"w", {1.0f}}}), 0.0, "dare: p must be in (0,1), got 0"},
      {"vector lengths differ inside lora", LoraDelta{}, fits, 0.7, "ties_merge: delta 1 has len 2, expected 1",
       short_a},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // When a_text is set, the empty c.a is ignored and the raw JSON is stored, skipping put_diff's
    // shape check on the short adapter.
    const Digest da = c.a_text.empty() ? store(c.a) : store_text(c.a_text), db = store(c.b);
    // Measured after both inputs are stored, so only writes made by the merge would change it.
    const uint64_t before = *blobs_->physical_bytes();
    auto r = merge_model_layers(*blobs_, da, db, 0.5f, c.p, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::kIntegrity);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(*blobs_->physical_bytes(), before);
  }
  // A result that does not fit its shape fails when stored.
  auto dx = blobs_->put(short_a);
  // Merging short_a with itself pairs two length-1 vectors, so combining succeeds, but the result
  // still has a.len 1 against rank·in_dim 2, which put rejects.
  auto r = merge_model_layers(*blobs_, *dx, *dx, 0.5f, 0.7, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "LoraAdapter L0/k: a.len 1 \u2260 rank\u00b7in_dim 2");
  // Loading errors come first, whatever the other side holds.
  auto missing = merge_model_layers(*blobs_, compute_digest("absent"), *dx, 0.5f, 0.7, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kIo);
  // A layout other than model.diff.v1 is rejected as an integrity error.
  const Digest v2 = store_text(R"({"layout":"model.diff.v2","diff":{"kind":"lora","adapters":[]}})");
  auto wrong_layout = merge_model_layers(*blobs_, *dx, v2, 0.5f, 0.7, 0);
  ASSERT_FALSE(wrong_layout);
  EXPECT_EQ(wrong_layout.error().kind, ErrorKind::kIntegrity);
}

// A p of 0.0 is rejected only when a shared pair reaches dare, so these merges succeed.
TEST_F(ModelMergeTest, OutOfRangePIsHarmlessWithoutSharedPairs) {
  struct {
    const char* name;
    ModelDiff a, b;
  } cases[] = {
      {"disjoint names", full({{"x", {1.0f}}}), full({{"y", {2.0f}}})},
      {"empty side", full({{"x", {1.0f}}}), FullDelta{}},
      {"ttt", InPlaceTttDelta{{TttStep{1, {}}}}, InPlaceTttDelta{{TttStep{1, {}}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = merge(c.a, c.b, 0.5f, 0.0);
    EXPECT_TRUE(r) << r.error().message;
  }
}

// Dare's choices over 500 elements depend on the seed, so seed 12 gives different output from seed
// 11, while a repeat with 11 gives the same digest.
TEST_F(ModelMergeTest, EqualInputsAndSeedGiveTheSameDigest) {
  FullDelta a = full({{"w", ramp(500, -3.0f, 0.013f)}});
  FullDelta b = full({{"w", ramp(500, 2.0f, -0.007f)}});
  auto r1 = merge(a, b, 0.5f, 0.7, 11);
  auto r2 = merge(a, b, 0.5f, 0.7, 11);
  auto r3 = merge(a, b, 0.5f, 0.7, 12);
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->merged_diff, r2->merged_diff);
  EXPECT_NE(r1->merged_diff, r3->merged_diff);
}

// Given the ancestor's diff, a side that kept it yields to the other, and two
// equal sides give A's: nothing is thinned or rescaled that neither side
// changed. Empty sides and different kinds keep their own rules first, and
// diffs changed on both sides combine exactly as without an ancestor.
TEST_F(ModelMergeTest, AncestorRulesByDigest) {
  LoraDelta x_lora, a_lora, b_lora;
  x_lora.adapters = {LoraAdapter{0, "q", 1, 2, 2, {1.0f, 2.0f}, {3.0f, 4.0f}}};
  a_lora.adapters = {LoraAdapter{0, "q", 1, 2, 2, {1.5f, 2.0f}, {3.0f, 4.0f}}};
  b_lora.adapters = {LoraAdapter{0, "q", 1, 2, 2, {1.0f, -2.0f}, {3.0f, 4.5f}}};
  const FullDelta x_full = full({{"w", {1.0f, 2.0f, 3.0f}}}), b_full = full({{"w", {1.0f, 2.0f, 3.5f}}});
  IA3Delta x_ia3, a_ia3;
  x_ia3.scaling["l"]["m"] = {1.0f, 1.0f};
  a_ia3.scaling["l"]["m"] = {1.0f, 0.5f};
  InPlaceTttDelta x_ttt{{TttStep{1, {}}, TttStep{2, {}}}};
  InPlaceTttDelta b_ttt{{TttStep{1, {}}, TttStep{2, {}}, TttStep{3, {}}}};
  struct {
    const char* name;
    ModelDiff x, a, b;
    Flags flags;
    std::optional<ModelDiff> expected;  // none: as the merge without an ancestor
  } cases[] = {
      {"only A changed", x_lora, a_lora, x_lora, {true, false, false}, a_lora},
      {"only B changed", x_lora, x_lora, b_lora, {true, false, false}, b_lora},
      {"neither changed", x_lora, x_lora, x_lora, {true, false, false}, x_lora},
      {"both changed alike", x_lora, b_lora, b_lora, {true, false, false}, b_lora},
      {"both changed", x_lora, a_lora, b_lora, {false, true, false}, std::nullopt},
      {"full, only B changed", x_full, x_full, b_full, {true, false, false}, b_full},
      {"ia3, only A changed", x_ia3, a_ia3, x_ia3, {true, false, false}, a_ia3},
      // Concatenating would repeat the ancestor's steps.
      {"ttt, only B changed", x_ttt, x_ttt, b_ttt, {true, false, false}, b_ttt},
      {"ttt, both changed", x_ttt, b_ttt, b_ttt, {true, false, false}, b_ttt},
      {"empty B keeps A as before", x_lora, x_lora, LoraDelta{}, {true, false, false}, x_lora},
      {"empty A keeps B as before", b_lora, LoraDelta{}, b_lora, {true, false, false}, b_lora},
      {"kinds differ as before", x_lora, x_lora, b_full, {false, false, true}, x_lora},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Digest dx = store(c.x), da = store(c.a), db = store(c.b);
    // The ancestor digest goes last; decisions compare digests, not contents.
    auto r = merge_model_layers(*blobs_, da, db, 0.5f, 0.7, 9, dx);
    ASSERT_TRUE(r) << r.error().message;
    expect_flags(*r, c.flags);
    if (c.expected) {
      // Canonical inputs come back bit for bit.
      EXPECT_EQ(r->merged_diff, store(*c.expected));
    } else {
      // Both sides differ from the ancestor, so the result must equal the plain merge with the
      // same seed.
      auto plain = merge_model_layers(*blobs_, da, db, 0.5f, 0.7, 9);
      ASSERT_TRUE(plain);
      EXPECT_EQ(r->merged_diff, plain->merged_diff);
    }
  }
  // Nothing is combined, so an unusable p does not matter.
  const Digest dx = store(x_lora);
  // The ancestor equals A, so B is kept without combining and the p of 5.0 is never checked; in
  // the next call both sides differ, so that p reaches dare and fails.
  EXPECT_TRUE(merge_model_layers(*blobs_, dx, store(b_lora), 0.5f, 5.0, 0, dx));
  EXPECT_FALSE(merge_model_layers(*blobs_, store(a_lora), store(b_lora), 0.5f, 5.0, 0, dx));
}

}  // namespace
}  // namespace qv
