/*
 * Tests dare and ties_merge by rebuilding each kernel's definition in plain loops and comparing
 * the results bit for bit. draws reproduces the per-index uniform stream that dare is expected to
 * consume. slow_dare and slow_ties apply the definitions to that stream, and awkward_vector
 * supplies inputs full of signed zeros, equal magnitudes, subnormals and infinities. Worked-value
 * tests pin exact outputs and error messages. Property tests sweep lengths, drop rates, seeds and
 * keep fractions against the slow versions.
 */
#include "model/delta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace qv {
namespace {

// Infinities appear in awkward inputs, and as the expected result of a survivor that overflows.
constexpr float kInf = std::numeric_limits<float>::infinity();
// NaN fails every range comparison, so it must be rejected as a parameter.
const double kNaN = std::nan("");

// Straightforward versions of the kernels' definitions, written without the
// shortcuts of the library (no closed-form state, no integer threshold, no
// selection, no masks).
std::vector<double> draws(uint64_t seed, size_t n) {
  std::vector<double> u;
  // Starts at the seed plus twice the SplitMix64 increment, which is 0x9E3779B97F4A7C15 * 2
  // wrapped to 64 bits. The first draw is therefore the generator's second output, as
  // SeedZeroWorkedValues checks. Unsigned addition wraps, so an all-ones seed is fine.
  uint64_t state = seed + 0x3C6EF372FE94F82Aull;
  for (size_t i = 0; i < n; ++i) {
    // Mixes a copy of the state, which then advances by a fixed step at the loop's end. Draw i
    // therefore depends only on the seed and i.
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    // Keeps the top 53 bits and scales them by 2^-53, so u lies in [0,1) on a 2^-53 grid and can
    // be exactly 0.
    u.push_back(static_cast<double>(z >> 11) * 0x1p-53);
    state += 0x9E3779B97F4A7C15ull;
  }
  return u;
}

std::vector<float> slow_dare(const std::vector<float>& d, double p, uint64_t seed) {
  // The rescale factor stays in double; for p = 0.7 it is 3.333..., and each survivor is rounded
  // to float only once.
  const double keep = 1.0 / (1.0 - p);
  auto u = draws(seed, d.size());
  std::vector<float> out;
  // The drop test is strict, p > u. A dropped entry is +0.0f even when d[i] is -0.0. A survivor is
  // d[i]*keep computed in double, so 3e38 with keep 2 rounds to +inf.
  for (size_t i = 0; i < d.size(); ++i) out.push_back(p > u[i] ? 0.0f : static_cast<float>(d[i] * keep));
  return out;
}

std::vector<float> slow_ties(const std::vector<std::vector<float>>& deltas, double keep_top, float scale) {
  std::vector<std::vector<float>> t;
  for (const auto& d : deltas) {
    std::vector<float> trimmed = d;
    // With keep_top 1 every entry is cleared, infinities included, without indexing the sorted
    // magnitudes.
    if (keep_top >= 1.0) {
      std::fill(trimmed.begin(), trimmed.end(), 0.0f);
    } else if (keep_top > 0.0 && !d.empty()) {
      std::vector<float> mags;
      for (float x : d) mags.push_back(std::fabs(x));
      std::sort(mags.begin(), mags.end());
      // k = floor(keep_top*n). For {1,2,3,4,5} with 0.2, k = 1 and the threshold is mags[1] = 2,
      // so only 1 is zeroed. For {3,1,2} with 0.999, k = 2 and the threshold is 3.
      size_t k = static_cast<size_t>(keep_top * static_cast<double>(d.size()));
      // min keeps the index in range if keep_top*n rounds up to n.
      float threshold = mags[std::min(k, d.size() - 1)];
      for (float& x : trimmed) {
        // The comparison is strict, so values equal to the threshold survive. A threshold of 0
        // trims nothing, and -0.0 has magnitude 0.
        if (std::fabs(x) < threshold) x = 0.0f;
      }
    }
    t.push_back(std::move(trimmed));
  }
  std::vector<float> out;
  // The output length is the first delta's length, and every delta is read at each coordinate.
  for (size_t c = 0; c < deltas[0].size(); ++c) {
    double pos = 0, neg = 0;
    for (const auto& v : t) {
      // Zeros of either sign add to neither total.
      if (v[c] > 0) pos += v[c];
      if (v[c] < 0) neg += -v[c];
    }
    // A tie elects positive: {-2,2} gives pos 2 and neg 2, so the positive side wins.
    const bool negative = pos < neg;
    double sum = 0;
    size_t count = 0;
    for (const auto& v : t) {
      // Only entries of the elected sign enter the mean, never zeros. {1,0,0} averages to 1, not
      // 1/3.
      if (negative ? v[c] < 0 : v[c] > 0) {
        sum += v[c];
        ++count;
      }
    }
    // When nothing has the elected sign the mean is 0.0, and 0.0 times a negative scale gives
    // -0.0.
    const double mean = count == 0 ? 0.0 : sum / static_cast<double>(count);
    // The mean times scale is computed in double and rounded to float once.
    out.push_back(static_cast<float>(mean * static_cast<double>(scale)));
  }
  return out;
}

// Bit patterns make comparisons exact and tell +0.0 from -0.0, which float equality treats as
// equal.
std::vector<uint32_t> bits(const std::vector<float>& v) {
  std::vector<uint32_t> b;
  for (float x : v) b.push_back(std::bit_cast<uint32_t>(x));
  return b;
}

Result<std::vector<float>> ties(const std::vector<std::vector<float>>& deltas, double keep_top, float scale) {
  // The spans refer into deltas, which outlives the call to ties_merge.
  std::vector<std::span<const float>> views(deltas.begin(), deltas.end());
  return ties_merge(views, keep_top, scale);
}

// A mix that stresses the magnitude order: exact zeros of both signs, runs of
// equal values, subnormals, huge values and infinities, random bit patterns.
std::vector<float> awkward_vector(size_t n, uint32_t seed) {
  // A fixed seed makes every awkward input reproducible.
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  const float pool[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e-45f, -1e-40f, 3e38f, -kInf, kInf, 0.1f, -0.1f};
  for (float& x : v) {
    // Each element takes one of four kinds: a pool value, a small normal value, an exact zero, or
    // random bits.
    switch (rng() % 4) {
      case 0: x = pool[rng() % std::size(pool)]; break;
      // Many distinct magnitudes packed close to zero.
      case 1: x = std::normal_distribution<float>(0.0f, 0.01f)(rng); break;
      case 2: x = 0.0f; break;
      default: {
        uint32_t b = rng();
        // An all-ones exponent means inf or NaN. Clearing the lowest exponent bit makes the value
        // finite, so NaN never occurs and infinities come only from the pool.
        if ((b & 0x7F800000u) == 0x7F800000u) b &= 0xFF7FFFFFu;  // no NaN
        x = std::bit_cast<float>(b);
      }
    }
  }
  return v;
}

TEST(DareTest, RejectsPOutsideOpenUnitInterval) {
  struct {
    double p;
    const char* text;
  } cases[] = {{0.0, "0"}, {1.0, "1"}, {-0.1, "-0.1"}, {1.5, "1.5"}, {kNaN, "NaN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = dare(std::vector<float>{1.0f}, c.p, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::kIntegrity);
    // The message echoes p in the same text as the case column, for example 0 and NaN.
    EXPECT_EQ(r.error().message, std::string("dare: p must be in (0,1), got ") + c.text);
  }
}

TEST(DareTest, SeedZeroWorkedValues) {
  // The first draw comes from the second output of a standard SplitMix64
  // generator seeded with 0.
  uint64_t z = 0x9E3779B97F4A7C15ull * 2;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  EXPECT_EQ(z, 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(draws(0, 1)[0], static_cast<double>(z >> 11) * 0x1p-53);
  // With p 0.7, every draw below 0.7 is dropped. Only indices 2, 6 and 8 (0.9709, 0.7715, 0.9520)
  // survive, matching the expected vector below.
  const double expected_u[] = {0.4315, 0.0264, 0.9709, 0.1063, 0.3273, 0.1739, 0.7715, 0.2457, 0.9520, 0.3965};
  auto u = draws(0, 10);
  for (size_t i = 0; i < 10; ++i) EXPECT_NEAR(u[i], expected_u[i], 0.00006) << i;

  auto r = dare(std::vector<float>(10, 1.0f), 0.7, 0);
  ASSERT_TRUE(r);
  // 1/(1-0.7) in double rounds to 3.3333333f.
  const float third = static_cast<float>(1.0 / (1.0 - 0.7));
  EXPECT_EQ(third, 3.3333333f);
  const std::vector<float> expected = {0, 0, third, 0, 0, 0, third, 0, third, 0};
  // Bit comparison requires the dropped entries to be +0.0, not -0.0.
  EXPECT_EQ(bits(*r), bits(expected));  // dropped entries are +0.0
}

TEST(DareTest, HalfDropDoublesSurvivorsAndMasksDependOnSeedAndIndexOnly) {
  std::vector<float> values = {0.1f, -3.5f, 7.25f, 1e-30f, -2.0f, 6e37f, 0.3f, 9.0f, -0.0f, 1e-45f};
  auto halves = dare(values, 0.5, 42);
  ASSERT_TRUE(halves);
  // The same seed over all-ones input reveals the mask; survivors become exactly 2.0.
  auto ones = dare(std::vector<float>(values.size(), 1.0f), 0.5, 42);
  ASSERT_TRUE(ones);
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    if ((*ones)[i] == 0.0f) {
      // A dropped entry is +0.0 even where the input was -0.0.
      EXPECT_EQ(std::bit_cast<uint32_t>((*halves)[i]), 0u);
    } else {
      EXPECT_EQ((*ones)[i], 2.0f);
      // Doubling is exact in float, so a survivor equals values[i]*2.0f bit for bit, including
      // -0.0, the subnormal and 6e37.
      EXPECT_EQ(std::bit_cast<uint32_t>((*halves)[i]), std::bit_cast<uint32_t>(values[i] * 2.0f));
    }
  }
  // An empty input succeeds with an empty output.
  auto empty = dare(std::span<const float>(), 0.7, 9);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(DareTest, DropsExactlyWhenPExceedsTheDraw) {
  // p equal to a draw keeps that element; the next double above drops it.
  auto u = draws(7, 64);
  for (size_t i : {0u, 5u, 33u, 63u}) {
    SCOPED_TRACE(i);
    // A zero draw cannot serve as p, because p = 0 is rejected.
    if (u[i] == 0.0) continue;
    std::vector<float> ones(64, 1.0f);
    auto at = dare(ones, u[i], 7);
    // nextafter gives the smallest double above u[i], so p > u[i] holds and index i drops.
    auto above = dare(ones, std::nextafter(u[i], 1.0), 7);
    ASSERT_TRUE(at);
    ASSERT_TRUE(above);
    // At p == u[i] the strict comparison is false, so index i survives.
    EXPECT_NE((*at)[i], 0.0f);
    EXPECT_EQ((*above)[i], 0.0f);
  }
}

TEST(DareTest, MatchesDefinitionOnAwkwardInputs) {
  // A p near zero makes keep about 1. The largest double below 1 makes keep exactly 2^53, so
  // nonzero survivors mostly overflow.
  const double ps[] = {0.7, 0.5, 1e-300, 0.2, std::nextafter(1.0, 0.0), 0x1p-53, 0.3 + 0x1p-54};
  // The all-ones seed makes the starting state wrap.
  const uint64_t seeds[] = {0, 1, 0xFFFFFFFFFFFFFFFFull, 0xC3A5C85C97CB3127ull};
  auto v = awkward_vector(5000, 3);
  for (double p : ps) {
    for (uint64_t seed : seeds) {
      SCOPED_TRACE(testing::Message() << "p=" << p << " seed=" << seed);
      auto r = dare(v, p, seed);
      ASSERT_TRUE(r);
      EXPECT_EQ(bits(*r), bits(slow_dare(v, p, seed)));
    }
  }
  // One rounding at the end: a survivor beyond float range becomes infinite.
  auto big = dare(std::vector<float>(8, 3e38f), 0.5, 0);
  ASSERT_TRUE(big);
  // Each entry is either dropped (+0.0) or infinite.
  for (float x : *big) EXPECT_TRUE(x == 0.0f || x == kInf);
}

// Trace of tie elects positive: coordinate 0 has {1,3}, all positive, mean 2. Coordinate 1 has
// {-2,2}, a tie, so positive is elected and the mean is 2. Trace of three deltas: coordinate 0 has
// pos 3 and neg 9, so the mean of {-9} is -9. Coordinate 1 has pos 5 and neg 2, giving 5.
TEST(TiesMergeTest, WorkedValues) {
  struct {
    const char* name;
    std::vector<std::vector<float>> deltas;
    double keep_top;
    float scale;
    std::vector<float> expected;
  } cases[] = {
      {"tie elects positive", {{1, -2}, {3, 2}}, 0.0, 1.0f, {2, 2}},
      {"trim two smallest", {{1, 2, 3, 4, 5}}, 0.2, 1.0f, {0, 2, 3, 4, 5}},
      {"trim all", {{1, 2, 3, 4, 5}}, 1.0, 1.0f, {0, 0, 0, 0, 0}},
      {"trim none", {{1, 2, 3, 4, 5}}, 0.0, 1.0f, {1, 2, 3, 4, 5}},
      {"all zero coordinate", {{0, 1}, {0, 3}}, 0.0, 1.0f, {0, 2}},
      {"only negatives survive", {{-1, 4}, {-3, 4}}, 0.0, 0.5f, {-1, 2}},
      {"zeros never count", {{-4, 1}, {-2, 0}, {1, 0}}, 0.0, 1.0f, {-3, 1}},
      {"equal magnitudes at threshold survive", {{1, -1, 1, 2}}, 0.25, 1.0f, {1, -1, 1, 2}},
      {"idx capped at n-1", {{3, 1, 2}}, 0.999, 1.0f, {3, 0, 0}},
      {"empty deltas", {{}, {}}, 0.2, 1.0f, {}},
      {"negative zero mean under alpha 0", {{-1, 2}, {-2, 0}}, 0.0, 0.0f, {-0.0f, 0.0f}},
      {"keep_top 1 under negative scale", {{1, -2}}, 1.0, -1.0f, {-0.0f, -0.0f}},
      {"three deltas, disjoint mean", {{1, -1}, {2, -1}, {-9, 5}}, 0.0, 1.0f, {-9, 5}},
  };
  // Trace of equal magnitudes at threshold: k = floor(0.25*4) = 1, and the magnitudes {1,1,1,2}
  // give threshold 1, so nothing is below it and all survive. Trace of zeros never count:
  // coordinate 1 has {1,0,0}, giving 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ties(c.deltas, c.keep_top, c.scale);
    // Prints the error message if the merge fails unexpectedly.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(bits(*r), bits(c.expected));
  }
}

// The checks run in a fixed order. An empty list is reported before keep_top 5. Lengths are
// compared with delta 0 and the first mismatch is reported by index before keep_top 7. A single
// empty delta passes the length check, so its bad keep_top is what fails.
TEST(TiesMergeTest, ChecksInOrder) {
  struct {
    std::vector<std::vector<float>> deltas;
    double keep_top;
    std::string message;
  } cases[] = {
      {{}, 5.0, "ties_merge: no deltas"},
      {{{1, 2, 3}, {1, 2, 3, 4}}, 7.0, "ties_merge: delta 1 has len 4, expected 3"},
      {{{1}, {1}, {}, {1, 2}}, 0.2, "ties_merge: delta 2 has len 0, expected 1"},
      {{{1}}, 1.5, "ties_merge: keep_top must be in [0,1], got 1.5"},
      {{{1}}, -0.1, "ties_merge: keep_top must be in [0,1], got -0.1"},
      {{{1}}, kNaN, "ties_merge: keep_top must be in [0,1], got NaN"},
      {{{}}, 1e-7 - 1.0, "ties_merge: keep_top must be in [0,1], got -0.9999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = ties(c.deltas, c.keep_top, 1.0f);
    ASSERT_FALSE(r);
    // Every one of these rejections is an integrity error.
    EXPECT_EQ(r.error().kind, ErrorKind::kIntegrity);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// Long vectors take the histogram selection, short ones a copy and
// nth_element; both must give the threshold a full sort gives.
TEST(TiesMergeTest, MatchesDefinitionOnShortAndLongVectors) {
  // Lengths run from 1 and 2 up to 100003 and straddle 32768.
  const size_t lengths[] = {1, 2, 7, 1000, 32767, 32768, 100003};
  // 0 and 1 take the no-trim and trim-all cases; 0.999 pushes the index to its cap.
  const double keep_tops[] = {0.0, 0.2, 0.5, 0.7, 0.999, 1.0};
  for (size_t n : lengths) {
    auto a = awkward_vector(n, static_cast<uint32_t>(n));
    auto b = awkward_vector(n, static_cast<uint32_t>(n) + 1);
    auto c = awkward_vector(n, static_cast<uint32_t>(n) + 2);
    for (double k : keep_tops) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " keep_top=" << k);
      auto two = ties({a, b}, k, 0.5f);
      ASSERT_TRUE(two);
      EXPECT_EQ(bits(*two), bits(slow_ties({a, b}, k, 0.5f)));
      // Three-delta runs, with a negative scale that must flip signs and zeros, are limited to n ≤
      // 32768.
      if (n <= 32768) {
        auto three = ties({a, b, c}, k, -1.25f);
        ASSERT_TRUE(three);
        EXPECT_EQ(bits(*three), bits(slow_ties({a, b, c}, k, -1.25f)));
      }
    }
  }
  // Thresholds among exact zeros, among the tiniest subnormals, and above.
  std::vector<float> layered(40000);
  for (size_t i = 0; i < layered.size(); ++i) {
    // The bit patterns 1..100000 are positive subnormals.
    const uint32_t tiny = static_cast<uint32_t>(1 + (i * 7919) % 100000);  // below 2^-146
    // This gives 10000 zeros, 10000 subnormals and 20000 values ≥ 1. The sorted index
    // floor(k*40000) is 4000 for 0.1 (among zeros), 12000 for 0.3 and 19996 for 0.4999 (among
    // subnormals), and 24000 or 36000 for larger k.
    layered[i] = i % 4 == 0 ? 0.0f : i % 4 == 1 ? std::bit_cast<float>(tiny) : 1.0f + static_cast<float>(i % 97);
  }
  for (double k : {0.1, 0.3, 0.4999, 0.6, 0.9}) {
    SCOPED_TRACE(k);
    // The same vector twice has no negative entries, so each coordinate's mean is its trimmed
    // value.
    auto r = ties({layered, layered}, k, 1.0f);
    ASSERT_TRUE(r);
    EXPECT_EQ(bits(*r), bits(slow_ties({layered, layered}, k, 1.0f)));
  }
  // After dare most entries are zero: the threshold falls inside the zeros.
  auto sparse = dare(awkward_vector(50000, 11), 0.7, 5);
  auto sparse2 = dare(awkward_vector(50000, 12), 0.7, 6);
  ASSERT_TRUE(sparse && sparse2);
  for (double k : {0.2, 0.69, 0.71, 0.95}) {
    SCOPED_TRACE(k);
    auto r = ties({*sparse, *sparse2}, k, 0.5f);
    ASSERT_TRUE(r);
    EXPECT_EQ(bits(*r), bits(slow_ties({*sparse, *sparse2}, k, 0.5f)));
  }
}

}  // namespace
}  // namespace qv
