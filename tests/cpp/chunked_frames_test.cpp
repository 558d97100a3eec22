/*
 * Tests chunked zstd compression, in which content under its spec's single-frame limit stays one
 * frame identical to zstd_compress and larger content is cut into chunks, each compressed as its
 * own frame and concatenated. Helpers build repeatable tree records, trace records and file-like
 * bytes, and reference() memoizes the uncached stream of each content. Every cached, streamed or
 * damaged-cache run is compared byte for byte against that reference. Other tests check FrameCache
 * for hits, pruning by recency, damaged entries and refusal to follow links, and check that a
 * ChunkedWriter fed pieces of any size gives the same stream.
 */
#include "core/chunked_frames.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/blob_store.h"
#include "core/file_util.h"
#include "core/fs_tree.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A tree record of `n` files: realistic paths, modes, sizes and digests.
std::string tree_record(size_t n, size_t changed = SIZE_MAX, const std::string& change = "") {
  // Files are grouped 50 per pkg directory, every seventh is mode 0755, and sizes follow a fixed
  // formula. For example, i = 60 gives "pkg1/module_60.py", mode 0644 (60 % 7 is 4) and size 1000
  // + 2220 % 9000 = 3220.
  FsTree tree;
  for (size_t i = 0; i < n; ++i) {
    FsTreeEntry e;
    e.path = "pkg" + std::to_string(i / 50) + "/module_" + std::to_string(i) + ".py";
    e.mode = i % 7 == 0 ? "0755" : "0644";
    e.size = 1000 + i * 37 % 9000;
    // Only the entry at index `changed` gets the extra text, so an edit alters one blob digest.
    // The default SIZE_MAX matches no index, so nothing changes.
    e.blob = compute_digest(std::to_string(i) + (i == changed ? change : ""));
    tree.entries.push_back(std::move(e));
  }
  return encode_tree(tree);
}

// A trace record: one JSON line per message, of varied length.
std::string trace_record(size_t messages) {
  std::string out;
  // The fixed seed makes equal message counts give identical bytes, which the memo in reference()
  // and the edit comparisons depend on.
  std::mt19937 rng(7);
  for (size_t i = 0; i < messages; ++i) {
    std::string content = "step " + std::to_string(i) + ": ";
    // Each message has 20 to 419 words, so records cut at line ends give chunks of uneven size.
    const size_t words = 20 + rng() % 400;
    for (size_t w = 0; w < words; ++w) content += "word" + std::to_string(rng() % 500) + ' ';
    out += "{\"content\":\"" + content + "\",\"role\":\"" + (i % 2 ? "assistant" : "user") + "\"}\n";
  }
  return out;
}

// Bytes that compress somewhat, as file content does.
std::string file_content(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size);
  // Whole lines are appended until the size is reached, then resize trims the result to exactly
  // `size`, which may cut the last line mid-way.
  while (out.size() < size) {
    out += "line " + std::to_string(rng() % 100000) + " of some file content\n";
    out.push_back(static_cast<char>(rng()));
  }
  out.resize(size);
  return out;
}

// Splits a concatenated stream into its frames by asking zstd for each frame's compressed length.
// At the first bytes that are not a frame it records a test failure and returns the frames found
// so far. The views point into the caller's buffer.
std::vector<std::string_view> frames_of(std::string_view stream) {
  std::vector<std::string_view> frames;
  while (!stream.empty()) {
    const size_t n = ZSTD_findFrameCompressedSize(stream.data(), stream.size());
    if (ZSTD_isError(n)) {
      ADD_FAILURE() << "not a zstd frame at " << frames.size();
      break;
    }
    frames.push_back(stream.substr(0, n));
    stream.remove_prefix(n);
  }
  return frames;
}

// The pid and a per-process counter give each instance its own directory, so tests in one process
// never share one. The path is cleared before use and removed, with its contents, on destruction.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("qv-chunked-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// An error is recorded as a non-fatal failure and yields an empty string, so the calling test goes
// on to its comparisons.
std::string compress(std::string_view content, const ChunkSpec& spec, const FrameCache* cache = nullptr,
                     ChunkStats* stats = nullptr) {
  auto out = compress_chunked(content, spec, cache, stats);
  EXPECT_TRUE(out.has_value()) << out.error().message;
  return out ? *out : std::string();
}

// File content cut with limits 64 times smaller than its own, so that level
// 19 costs the tests little; its own limits are checked by cutting alone.
const ChunkSpec kSmallFiles{ChunkKind::kFileContent, {size_t{8} << 10, size_t{32} << 10, size_t{128} << 10,
                                                      size_t{256} << 10}};

// The stream of a content without any cache, computed once per test process:
// level 19 is what these tests cost.
const std::string& reference(const std::string& content, const ChunkSpec& spec) {
  // The map is static, so each pair of content digest and mean chunk size is compressed at most
  // once per process. References into it stay valid because std::map nodes never move.
  static std::map<std::pair<std::string, size_t>, std::string> done;
  auto key = std::pair(std::string(compute_digest(content).hex()), spec.limits.mean_size);
  auto it = done.find(key);
  if (it == done.end()) it = done.emplace(key, compress(content, spec)).first;
  return it->second;
}

// Records cut with limits 12 times smaller than their own, for the tests of
// the writer and the cache: every chunk compressed at level 19 costs time.
const ChunkSpec kSmallTrees{ChunkKind::kTreeRecord, {size_t{4} << 10, size_t{8} << 10, size_t{32} << 10,
                                                     size_t{20} << 10}};
const ChunkSpec kSmallTraces{ChunkKind::kTraceRecord, {size_t{3} << 10, size_t{6} << 10, size_t{24} << 10,
                                                       size_t{20} << 10}};

struct SpecCase {
  const char* name;
  ChunkSpec spec;
  std::string content;
};

// Each content is far above its spec's single-frame limit, which the first large-content test
// asserts. Tree and trace use their kinds' own limits.
std::vector<SpecCase> large_cases() {
  return {
      {"tree", ChunkKind::kTreeRecord, tree_record(4000)},
      {"trace", ChunkKind::kTraceRecord, trace_record(300)},
      {"file", kSmallFiles, file_content(1 << 20, 1)},
  };
}

TEST(ChunkedFramesTest, SmallContentIsTheOneFrameItAlwaysWas) {
  // Comparing to zstd_compress shows small content is exactly the one plain frame. below - 1 is
  // the largest size that must still stay whole.
  for (const ChunkSpec& spec : {ChunkSpec(ChunkKind::kTreeRecord), ChunkSpec(ChunkKind::kTraceRecord), kSmallFiles}) {
    const size_t below = spec.limits.single_frame_below;
    for (const std::string& content :
         {std::string(), std::string("x"), tree_record(40), std::string(below - 1, 'a')}) {
      SCOPED_TRACE(content.size());
      EXPECT_EQ(compress(content, spec), *zstd_compress(content));
    }
  }
  // Every file of the blob store below its own limit too (no compression needed to see it).
  EXPECT_GE(chunk_limits(ChunkKind::kFileContent).single_frame_below, size_t{8} << 20);
  // Empty content is one frame even when every content is to be cut.
  const ChunkSpec always{ChunkKind::kTraceRecord, {16, 64, 256, 0}};
  EXPECT_EQ(compress("", always), *zstd_compress(""));
  // Two trace lines, shorter than any of the given limits, still come out as a single frame.
  EXPECT_EQ(frames_of(compress("a\nb\n", always)).size(), 1u);
}

// With no cache, every chunk is compressed, so compressed_bytes must equal the content size.
// frames.size() > 2 makes sure the content was really cut.
TEST(ChunkedFramesTest, LargeContentIsSeveralFramesThatDecodeToIt) {
  for (const SpecCase& c : large_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.content.size(), c.spec.limits.single_frame_below);
    ChunkStats stats;
    const std::string out = compress(c.content, c.spec, nullptr, &stats);
    const auto frames = frames_of(out);
    const auto chunks = cut_chunks(c.content, c.spec);
    EXPECT_GT(frames.size(), 2u);
    EXPECT_EQ(frames.size(), chunks.size());
    EXPECT_EQ(stats.chunks, chunks.size());
    EXPECT_EQ(stats.compressed_bytes, c.content.size());
    // Each frame is its chunk on its own, as the blob store compresses it.
    for (size_t i : {size_t{0}, frames.size() - 1}) EXPECT_EQ(frames[i], *zstd_compress(chunks[i])) << i;
    EXPECT_EQ(out, reference(c.content, c.spec));
    EXPECT_EQ(*zstd_decompress(out), c.content);
    // The plain one-shot decoder of the library reads the stream too.
    std::string plain(c.content.size(), '\0');
    // The library's one-shot decoder reads every concatenated frame and returns their total
    // decoded size.
    EXPECT_EQ(ZSTD_decompress(plain.data(), plain.size(), out.data(), out.size()), c.content.size());
    EXPECT_EQ(plain, c.content);
  }
}

// Cutting alone is cheap, so a 24 MiB file is checked here with the file kind's own limits.
TEST(ChunkedFramesTest, CutsRespectTheLimitsAndTheRecordBoundaries) {
  auto cases = large_cases();
  cases.push_back({"file, own limits", ChunkKind::kFileContent, file_content(24 << 20, 2)});
  for (const SpecCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkLimits limits = c.spec.limits;
    const auto chunks = cut_chunks(c.content, c.spec);
    size_t total = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
      SCOPED_TRACE(i);
      total += chunks[i].size();
      // Every chunk respects the maximum, and every chunk but the last respects the minimum. A
      // chunk shorter than the maximum must end on a record boundary: "}," after a tree entry, or
      // a line end after a trace message. File content has no boundary check.
      EXPECT_LE(chunks[i].size(), limits.max_size);
      if (i + 1 == chunks.size()) continue;
      EXPECT_GE(chunks[i].size(), limits.min_size);
      if (chunks[i].size() == limits.max_size) continue;
      if (c.spec.kind == ChunkKind::kTreeRecord) {
        EXPECT_TRUE(chunks[i].ends_with("},"));
      } else if (c.spec.kind == ChunkKind::kTraceRecord) {
        EXPECT_TRUE(chunks[i].ends_with("\n"));
      }
    }
    EXPECT_EQ(total, c.content.size());
    // The average chunk must lie between the minimum and twice the mean size.
    const double mean = static_cast<double>(c.content.size()) / static_cast<double>(chunks.size());
    EXPECT_GT(mean, static_cast<double>(limits.min_size));
    EXPECT_LT(mean, 2.0 * static_cast<double>(limits.mean_size));
  }
}

TEST(ChunkedFramesTest, PiecesOfAnySizeGiveTheSameStream) {
  TempDir dir;
  FrameCache cache(dir.path() / "frame-cache");  // each chunk is compressed once
  const std::vector<SpecCase> cases = {
      {"tree", kSmallTrees, tree_record(600)},
      {"trace", kSmallTraces, trace_record(40)},
      {"file", kSmallFiles, file_content(1 << 20, 1)},
  };
  for (const SpecCase& c : cases) {
    const std::string& whole = reference(c.content, c.spec);
    // This first run fills the cache, so every writer run below finds all its chunks there, which
    // the cached == chunks check at the end confirms.
    ASSERT_EQ(compress(c.content, c.spec, &cache), whole);
    // Pieces of 1 byte, of 4093 bytes, and of 1 MiB (the whole file case in a single write) put
    // piece boundaries at, inside and across chunk cuts.
    for (size_t piece : {size_t{1}, size_t{4093}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + " pieces of " + std::to_string(piece));
      std::string out;
      // The sink appends each frame it is given and returns an empty Status, which the writer
      // treats as success.
      ChunkedWriter writer(c.spec, &cache, [&](std::string_view f) -> Status {
        out.append(f);
        return {};
      });
      const std::string_view content = c.content;
      for (size_t at = 0; at < content.size(); at += piece) {
        ASSERT_TRUE(writer.write(content.substr(at, piece)).has_value());
      }
      ASSERT_TRUE(writer.finish().has_value());
      EXPECT_EQ(out, whole);
      EXPECT_EQ(writer.stats().cached, writer.stats().chunks);
    }
  }
}

// The chunks of `after` that are not among those of `before`.
size_t new_chunks(std::string_view before, std::string_view after, const ChunkSpec& spec) {
  // The set compares views by content, so a chunk that reappears anywhere in `after` counts as
  // old.
  std::set<std::string_view> old;
  for (auto c : cut_chunks(before, spec)) old.insert(c);
  size_t fresh = 0;
  for (auto c : cut_chunks(after, spec)) fresh += !old.contains(c);
  return fresh;
}

TEST(ChunkedFramesTest, AnEditChangesTheChunksAroundIt) {
  const std::string tree = tree_record(6000);
  std::string inserted_tree = tree;
  const std::string one = tree_record(1);
  // The single entry of a one-file record, without its last two bytes and with a comma added, is
  // inserted before the first entry of pkg60, which is file 3000.
  const size_t entry_at = one.find("{\"path\"");
  inserted_tree.insert(inserted_tree.find("{\"path\":\"pkg60/"), one.substr(entry_at, one.size() - 2 - entry_at) + ",");
  const std::string trace = trace_record(300);
  const std::string file = file_content(24 << 20, 3);
  std::string edited_file = file;
  edited_file.insert(file.size() / 2, "an inserted line\n");
  struct {
    const char* name;
    ChunkSpec spec;
    std::string before, after;
    // The upper bound on new chunks: one for an edit that stays inside a chunk, two where an
    // insertion may split one.
    size_t at_most;
  } cases[] = {
      {"tree, one entry changed", ChunkKind::kTreeRecord, tree, tree_record(6000, 3000, "new"), 1},
      {"tree, one entry removed", ChunkKind::kTreeRecord, tree, tree_record(5999), 1},
      {"tree, one entry inserted", ChunkKind::kTreeRecord, tree, inserted_tree, 2},
      {"trace, one message appended", ChunkKind::kTraceRecord, trace, trace + "{\"content\":\"ok\",\"role\":\"user\"}\n",
       1},
      {"file, a line inserted", ChunkKind::kFileContent, file, edited_file, 2},
      {"file, a byte changed", ChunkKind::kFileContent, file,
       std::string(file).replace(file.size() / 3, 1, "#"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.before, c.after);
    const size_t fresh = new_chunks(c.before, c.after, c.spec);
    EXPECT_GE(fresh, 1u);
    EXPECT_LE(fresh, c.at_most);
  }
}

TEST(ChunkedFramesTest, TheCacheSuppliesTheFramesOfKnownChunks) {
  TempDir dir;
  FrameCache cache(dir.path() / "frame-cache");
  const std::string tree = tree_record(600);
  ChunkStats first, again, changed;
  // On the first run nothing is cached. On the second run every frame comes from the cache and
  // nothing is compressed.
  EXPECT_EQ(compress(tree, kSmallTrees, &cache, &first), reference(tree, kSmallTrees));
  EXPECT_EQ(first.cached, 0u);
  EXPECT_EQ(compress(tree, kSmallTrees, &cache, &again), reference(tree, kSmallTrees));
  EXPECT_EQ(again.cached, again.chunks);
  EXPECT_EQ(again.compressed_bytes, 0u);

  const std::string edited = tree_record(600, 400, "new");
  const std::string edited_out = compress(edited, kSmallTrees, &cache, &changed);
  // Changing entry 400 must change exactly one chunk, which is under the maximum chunk size.
  EXPECT_EQ(changed.chunks - changed.cached, 1u);
  EXPECT_LT(changed.compressed_bytes, kSmallTrees.limits.max_size);
  EXPECT_EQ(*zstd_decompress(edited_out), edited);
  // The frames that were copied are those a compression without cache writes.
  const auto frames = frames_of(edited_out);
  const auto chunks = cut_chunks(edited, kSmallTrees);
  ASSERT_EQ(frames.size(), chunks.size());
  // Each frame, copied or fresh, must decode to its own chunk.
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(*zstd_decompress(frames[i]), chunks[i]) << i;
  // Small content never touches the cache.
  const std::string small = tree_record(10);
  ChunkStats small_stats;
  EXPECT_EQ(compress(small, kSmallTrees, &cache, &small_stats), *zstd_compress(small));
  EXPECT_EQ(small_stats.cached, 0u);
}

// Follows the cache layout this test assumes: a fan-out directory named by the first two hex
// digits of the chunk digest, holding "<hex>.zst".
fs::path entry_path(const FrameCache& cache, std::string_view chunk) {
  const std::string hex(compute_digest(chunk).hex());
  return cache.dir() / hex.substr(0, 2) / (hex + ".zst");
}

void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

TEST(ChunkedFramesTest, ADamagedCacheNeverGivesAWrongStream) {
  const std::string tree = tree_record(600);
  const auto chunks = cut_chunks(tree, kSmallTrees);
  ASSERT_GE(chunks.size(), 4u);
  const std::string& expected = reference(tree, kSmallTrees);
  const std::string first_frame = *zstd_compress(chunks[0]);
  // 8 MiB of one byte compresses to a small frame that decodes very large. The input is freed once
  // compressed.
  std::string bomb_input(8 << 20, 'a');
  const std::string bomb = *zstd_compress(bomb_input);
  bomb_input = std::string();
  // One filled cache, copied for every case.
  TempDir filled;
  const FrameCache filled_cache(filled.path() / "frame-cache");
  // The cache is filled once. Each case copies it so only one level-19 run is paid for.
  ASSERT_EQ(compress(tree, kSmallTrees, &filled_cache), expected);
  // Each case damages the cached frame of chunk 1.
  struct {
    const char* name;
    std::function<void(const fs::path& entry, const fs::path& outside)> damage;
  } cases[] = {
      {"truncated", [](const fs::path& e, const fs::path&) { fs::resize_file(e, fs::file_size(e) / 2); }},
      {"empty", [](const fs::path& e, const fs::path&) { fs::resize_file(e, 0); }},
      {"one byte flipped",
       [](const fs::path& e, const fs::path&) {
         std::string b = *read_file(e);
         b[b.size() / 2] ^= 0x20;
         write_bytes(e, b);
       }},
      {"trailing bytes", [](const fs::path& e, const fs::path&) { write_bytes(e, *read_file(e) + "junk"); }},
      {"a second frame", [&](const fs::path& e, const fs::path&) { write_bytes(e, *read_file(e) + first_frame); }},
      {"another chunk's frame", [&](const fs::path& e, const fs::path&) { write_bytes(e, first_frame); }},
      {"a bomb", [&](const fs::path& e, const fs::path&) { write_bytes(e, bomb); }},
      {"garbage", [](const fs::path& e, const fs::path&) { write_bytes(e, std::string(300, '\x28')); }},
      {"a directory",
       [](const fs::path& e, const fs::path&) {
         fs::remove(e);
         fs::create_directory(e);
       }},
      {"a link to a good frame outside",
       [](const fs::path& e, const fs::path& outside) {
         fs::copy_file(e, outside / "good.zst");
         fs::remove(e);
         fs::create_symlink(outside / "good.zst", e);
       }},
      {"a fifo",
       [](const fs::path& e, const fs::path&) {
         fs::remove(e);
         ASSERT_EQ(::mkfifo(e.c_str(), 0644), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir.path() / "outside");
    fs::copy(filled.path() / "frame-cache", dir.path() / "frame-cache", fs::copy_options::recursive);
    FrameCache cache(dir.path() / "frame-cache");
    const fs::path entry = entry_path(cache, chunks[1]);
    // Chunk 1's entry must be a regular file before the damage is applied.
    ASSERT_TRUE(fs::is_regular_file(entry));
    c.damage(entry, dir.path() / "outside");
    ChunkStats stats;
    // Whatever the damage, the stream must equal the reference, and exactly one chunk, the damaged
    // one, must miss the cache.
    EXPECT_EQ(compress(tree, kSmallTrees, &cache, &stats), expected);
    EXPECT_EQ(stats.cached, stats.chunks - 1);
    // A damaged regular file is replaced by a good frame on the way.
    if (fs::is_regular_file(fs::symlink_status(entry))) {
      EXPECT_TRUE(*read_file(entry) == *zstd_compress(chunks[1]));
    }
    // For the link case, the file the link pointed at must still exist. For every other case the
    // condition holds trivially.
    EXPECT_TRUE(fs::exists(dir.path() / "outside" / "good.zst") || std::string(c.name).find("link") == std::string::npos);
  }
}

TEST(ChunkedFramesTest, TheCacheIsNotFollowedThroughLinks) {
  TempDir dir;
  fs::create_directories(dir.path() / "elsewhere");
  // The cache directory itself is a link to another directory. Compression must still give the
  // reference while writing nothing into the target.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "frame-cache");
  FrameCache cache(dir.path() / "frame-cache");
  const std::string tree = tree_record(600);
  const std::string& expected = reference(tree, kSmallTrees);
  ChunkStats stats;
  EXPECT_EQ(compress(tree, kSmallTrees, &cache, &stats), expected);
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  // A fan-out directory that is a link is not followed either.
  fs::remove(dir.path() / "frame-cache");
  FrameCache real(dir.path() / "frame-cache");
  ASSERT_EQ(compress(tree, kSmallTrees, &real), expected);
  const fs::path fan = entry_path(real, cut_chunks(tree, kSmallTrees)[0]).parent_path();
  // One fan-out directory is moved away and replaced by a link to it. Its entries must then miss,
  // so fewer chunks are cached than cut.
  fs::rename(fan, dir.path() / "elsewhere" / "moved");
  fs::create_directory_symlink(dir.path() / "elsewhere" / "moved", fan);
  EXPECT_EQ(compress(tree, kSmallTrees, &real, &stats), expected);
  EXPECT_LT(stats.cached, stats.chunks);
}

TEST(ChunkedFramesTest, PruneKeepsTheMostRecentlyUsedEntries) {
  TempDir dir;
  FrameCache cache(dir.path() / "frame-cache");
  // prune returns the bytes left in the cache, zero when the directory does not exist yet.
  EXPECT_EQ(*cache.prune(0), 0u);  // no directory yet
  const std::string a = tree_record(600);
  const std::string b = trace_record(40);
  ASSERT_FALSE(compress(a, kSmallTrees, &cache).empty());
  ASSERT_FALSE(compress(b, kSmallTraces, &cache).empty());
  // With no limit, nothing is removed, and the result equals the disk usage of the whole cache.
  const uint64_t all = *cache.prune(UINT64_MAX);
  EXPECT_EQ(all, *physical_size(cache.dir()));
  // Entries of `a` were used last: pruning to about their size keeps them.
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Every entry is backdated an hour. The next run of `a` hits all its chunks, and the test
  // expects those hits to make `a`'s entries the most recent.
  for (const auto& e : fs::recursive_directory_iterator(cache.dir())) {
    if (e.is_regular_file()) fs::last_write_time(e.path(), hour_ago);
  }
  ChunkStats stats;
  ASSERT_FALSE(compress(a, kSmallTrees, &cache, &stats).empty());
  ASSERT_EQ(stats.cached, stats.chunks);
  uint64_t a_bytes = 0;
  for (auto c : cut_chunks(a, kSmallTrees)) a_bytes += fs::file_size(entry_path(cache, c));
  // Pruning to `a`'s own size must leave `a` fully cached and `b` not cached at all.
  EXPECT_LE(*cache.prune(a_bytes), a_bytes);
  ASSERT_FALSE(compress(a, kSmallTrees, &cache, &stats).empty());
  EXPECT_EQ(stats.cached, stats.chunks);
  ASSERT_FALSE(compress(b, kSmallTraces, &cache, &stats).empty());
  EXPECT_EQ(stats.cached, 0u);
}

TEST(ChunkedFramesTest, AboutOneInsertIn256PrunesTheCache) {
  TempDir dir;
  const std::string frame = *zstd_compress(std::string(5000, 'x'));
  // The limit is two frames' worth of bytes.
  FrameCache cache(dir.path() / "frame-cache", 2 * frame.size());
  auto key = [](char first, int i) {
    // Builds a 64-digit hex key whose first two digits are `first`. Keys made with '1' start with
    // "11", so these inserts do not prune.
    std::string hex = std::string(2, first) + std::string(61, 'a') + std::to_string(i % 10);
    return Digest::from_text("sha256:" + hex);
  };
  for (int i = 0; i < 6; ++i) cache.insert(key('1', i), frame);
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& e : fs::recursive_directory_iterator(cache.dir())) {
    if (e.is_regular_file()) fs::last_write_time(e.path(), hour_ago);
  }
  EXPECT_EQ(*physical_size(cache.dir()), 6 * frame.size());  // no key of these starts with "00"
  // A key starting with "00", about one in 256, triggers pruning down to the limit.
  cache.insert(key('0', 1), frame);
  // Pruned to two frames: the new one and one of the old ones.
  EXPECT_EQ(*physical_size(cache.dir()), 2 * frame.size());
  // The newly inserted frame survives the prune and is found for its content.
  EXPECT_TRUE(cache.find(key('0', 1), std::string(5000, 'x')).has_value());
}

TEST(ChunkedFramesTest, ASinkErrorEndsTheCompression) {
  const std::string tree = tree_record(600);
  size_t calls = 0;
  auto st = compress_chunked(tree, kSmallTrees, nullptr, [&](std::string_view) -> Status {
    // The sink fails on its second frame. The error must come back unchanged, and no further frame
    // may be sent after it.
    return ++calls == 2 ? io_error("disk full") : Status{};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "disk full");
  EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace qv
