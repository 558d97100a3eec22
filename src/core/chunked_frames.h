// Large content as a sequence of zstd frames over content-defined chunks, with
// a cache of compressed frames, so that storing content that is mostly known
// (a tree record in which one entry changed, a chat trace that grew by one
// message, a large file with a local edit) compresses only the chunks that
// changed and copies the frames of the others.
//
// The output is a zstd stream of concatenated frames: `zstd -d` and every
// reader that decodes concatenated frames give back the content exactly, so
// a blob's content and digest do not depend on how it was cut. Each frame is
// what zstd_compress gives for its chunk (level 19, parameters for the
// chunk's size, no checksum, no content size). Content smaller than its
// kind's `single_frame_below` is one frame, byte for byte what zstd_compress
// gives for the whole content: blobs of small content are unchanged.
//
// Cutting. A chunk ends where a gear rolling hash of the last 64 bytes falls
// below a threshold, so cut points depend on the bytes around them only: an
// edit moves the cuts next to it and leaves all others where they were.
// Records are cut only at their own boundaries: a tree record after "},"
// (between entries), a trace record after a line feed (between messages);
// there the threshold grows with the bytes since the previous boundary, so
// the mean chunk size does not depend on the size of an entry. File content
// may be cut after any byte. Every kind has a minimum chunk size (no cut
// before it) and a maximum (a cut there, boundary or not).
//
// The frame cache (FrameCache) lives inside the store but outside blobs/:
// {dir}/{hex[0..2]}/{hex}.zst, hex being the SHA-256 of the chunk's bytes.
// A cached frame is used only after it was decoded, with its output bounded
// by the chunk's size, to exactly the chunk's bytes: a damaged, truncated,
// foreign or planted entry is ignored (and removed), costing a compression,
// never a wrong blob. Entries are written to a temporary name and renamed;
// they are not flushed, as a torn entry after a crash is ignored like any
// damaged one. The directory may be deleted at any time; the first insert
// makes it again (its parent, the store root, must exist). Nothing under it
// is followed through a symbolic link. It stays near a size bound by
// pruning itself now and then (see kDefaultKeepBytes).
//
// Wiring it into the blob store's put (for large records, and for files of
// `single_frame_below` bytes or more of ChunkKind::kFileContent):
//
//   FrameCache cache(store_root / "frame-cache");        // once per store
//   ... digest = compute_digest(content) and the stat of the final name as
//   today; then, instead of writing zstd_compress(content):
//   QV_TRY(compress_chunked(content, ChunkKind::kTreeRecord, &cache,
//                           [&](std::string_view frame) { return write_all(tmp_fd, frame); }));
//   ... fsync, rename and fsync_dir as today.
//
// For content read from a file piece by piece, ChunkedWriter takes the bytes
// as they come (write) and emits frames to the sink; finish() ends it. Memory
// stays bounded by a batch of chunks, whatever the content's size.
//
// Thread-safety: FrameCache's methods may be called from several threads and
// processes at once (entries are immutable and replaced by rename). A
// ChunkedWriter is used by one thread at a time; it compresses the chunks of
// a batch on up to available_cpus() threads of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.h"
#include "core/error.h"

namespace qv {

enum class ChunkKind {
  kTreeRecord,   // "fs.tree.v1": cut between entries
  kTraceRecord,  // the trace record, or any text: cut between lines
  kFileContent,  // anything: cut by the rolling hash alone
};

struct ChunkLimits {
  size_t min_size;            // no cut before this many bytes of a chunk
  size_t mean_size;           // the mean chunk size the cut probability aims at
  size_t max_size;            // a cut here in any case
  size_t single_frame_below;  // content smaller than this is one frame
};
ChunkLimits chunk_limits(ChunkKind kind);

// A kind with its limits: the kind's own (chunk_limits), or others for tests
// and measurements (min_size < mean_size <= max_size; single_frame_below may
// be 0). Content cut with other limits still decodes the same, but its
// chunks, and so the cached frames, differ.
struct ChunkSpec {
  ChunkSpec(ChunkKind k) : kind(k), limits(chunk_limits(k)) {}  // NOLINT: implicit on purpose
  ChunkSpec(ChunkKind k, const ChunkLimits& l) : kind(k), limits(l) {}
  ChunkKind kind;
  ChunkLimits limits;
};

// Content-defined cut points, fed piece by piece.
class Chunker {
 public:
  explicit Chunker(const ChunkSpec& spec);
  // How many bytes of `data` belong to the current chunk, which ends after
  // them when `*cut` is set; else all of `data` belongs to it and it goes on.
  size_t scan(std::string_view data, bool* cut);

 private:
  ChunkKind kind_;
  ChunkLimits limits_;
  uint64_t hash_ = 0;
  size_t length_ = 0;   // bytes of the current chunk
  size_t segment_ = 0;  // bytes since the last record boundary
  char previous_ = 0;
};

// The chunks of a whole content, in order (views into it).
std::vector<std::string_view> cut_chunks(std::string_view content, const ChunkSpec& spec);

class FrameCache {
 public:
  // What the cache is pruned to from time to time: about one insert in 256
  // (those whose key starts with "00", so the rate holds across processes)
  // prunes it to keep_bytes, least recently used first.
  static constexpr uint64_t kDefaultKeepBytes = uint64_t{256} << 20;

  explicit FrameCache(std::filesystem::path dir, uint64_t keep_bytes = kDefaultKeepBytes)
      : dir_(std::move(dir)), keep_bytes_(keep_bytes) {}
  const std::filesystem::path& dir() const { return dir_; }

  // The cached frame of `chunk` (key = its digest) when one decodes to
  // exactly `chunk`; a bad entry is removed. A hit marks the entry used.
  std::optional<std::string> find(const Digest& key, std::string_view chunk) const;
  // Stores the frame of a chunk, pruning now and then. Best effort: a cache
  // that cannot be written costs speed only, so failures are ignored.
  void insert(const Digest& key, std::string_view frame) const;
  // Removes the least recently used entries (and stale temporaries) until the
  // entries take at most `max_bytes`. Io when the directory cannot be listed.
  [[nodiscard]] Result<uint64_t> prune(uint64_t max_bytes) const;

 private:
  std::filesystem::path dir_;
  uint64_t keep_bytes_;
};

// Receives the frames in order; an error ends the compression with it.
using FrameSink = std::function<Status(std::string_view frame)>;

// What a compression did, for benchmarks and tests.
struct ChunkStats {
  size_t chunks = 0;
  size_t cached = 0;            // frames taken from the cache
  uint64_t compressed_bytes = 0;  // content bytes compressed afresh
};

class ChunkedWriter {
 public:
  // `cache` may be null (no cache: every chunk is compressed).
  ChunkedWriter(const ChunkSpec& spec, const FrameCache* cache, FrameSink sink);
  [[nodiscard]] Status write(std::string_view bytes);
  // Emits what is left; the writer is spent afterwards.
  [[nodiscard]] Status finish();
  const ChunkStats& stats() const { return stats_; }

 private:
  Status write_bytes(std::string_view bytes);
  Status finish_bytes();
  Status add_chunk_bytes(std::string_view bytes);
  Status flush_batch();

  ChunkLimits limits_;
  const FrameCache* cache_;
  FrameSink sink_;
  Chunker chunker_;
  bool chunking_ = false;            // the content reached single_frame_below
  std::string head_;                 // the content until then
  std::string current_;              // the chunk being cut
  std::vector<std::string> batch_;   // whole chunks waiting to be compressed
  size_t batch_bytes_ = 0;
  ChunkStats stats_;
};

// The whole content through a ChunkedWriter.
[[nodiscard]] Status compress_chunked(std::string_view content, const ChunkSpec& spec, const FrameCache* cache,
                                      const FrameSink& sink, ChunkStats* stats = nullptr);
// The same, the frames concatenated into one string.
[[nodiscard]] Result<std::string> compress_chunked(std::string_view content, const ChunkSpec& spec,
                                                   const FrameCache* cache, ChunkStats* stats = nullptr);

}  // namespace qv
