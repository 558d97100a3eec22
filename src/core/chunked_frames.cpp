#include "core/chunked_frames.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "core/blob_store.h"
#include "core/file_util.h"
#include "core/processors.h"

namespace qv {
namespace {

// The gear table: one fixed pseudo-random 64-bit value per byte (splitmix64
// from a fixed seed). Cut points depend on it, so it never changes: other
// values would cut the same content elsewhere and miss every cached frame.
constexpr std::array<uint64_t, 256> make_gear() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x71766172612d6364ULL;
  for (uint64_t& v : table) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    v = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<uint64_t, 256> kGear = make_gear();

// A batch is compressed in parallel and then emitted in order; its size bounds
// the memory of a ChunkedWriter.
constexpr size_t kBatchBytes = size_t{16} << 20;
constexpr size_t kBatchChunks = 256;

// The window a decoder may need for a frame of a chunk of `size` bytes: a
// planted cache entry asking for more is refused rather than allocated.
int window_log_for(size_t size) {
  int log = 10;
  while (log < 30 && (size_t{1} << log) < size) ++log;
  return log + 1;
}

std::string key_hex(const Digest& key) { return std::string(key.hex()); }

// Opens (and when `create`, makes) a directory below `parent` without
// following a link at its last component.
UniqueFd open_dir_at(int parent, const char* name, bool create) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd || errno != ENOENT || !create) return fd;
    if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) return UniqueFd();
  }
  return UniqueFd();
}

// Reads exactly `size` bytes from the start of fd.
bool read_exactly(int fd, std::string& out, size_t size) {
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// Whether `frame` is exactly one zstd frame that decodes to exactly `chunk`.
// The output is compared piece by piece as it is produced, so a frame that
// inflates far beyond the chunk costs no more than the chunk's size.
bool decodes_to(std::string_view frame, std::string_view chunk, int window_log_max) {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx;
  if (!ctx) ctx.reset(ZSTD_createDCtx());
  ZSTD_DCtx* dctx = ctx.get();
  if (dctx == nullptr) return false;
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, window_log_max))) return false;
  if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size()) return false;
  char piece[65536];
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  size_t matched = 0;
  for (;;) {
    ZSTD_outBuffer out{piece, sizeof piece, 0};
    const size_t rc = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(rc)) return false;
    if (out.pos > chunk.size() - matched || std::memcmp(piece, chunk.data() + matched, out.pos) != 0) return false;
    matched += out.pos;
    if (rc == 0) break;  // the frame is complete
    // Short of a full piece, the decoder wants input; none left means a cut frame.
    if (out.pos < sizeof piece && in.pos == in.size) return false;
  }
  return in.pos == in.size && matched == chunk.size();
}

std::atomic<uint64_t> g_temp_counter{0};

}  // namespace

// ------------------------------------------------------------------ limits --

// Chosen with bench/chunked_bench.cpp on the standard library's tree record
// (1.4 MB), a 300-message trace (480 KB) and 32 MiB of its files. Every
// frame starts without context, which costs about 1.5 KB of compressed output
// on text and less on tree records, whose bulk is digests: larger chunks lose
// less and cost more to store again.
ChunkLimits chunk_limits(ChunkKind kind) {
  constexpr size_t KiB = 1024;
  switch (kind) {
    case ChunkKind::kTreeRecord:
      // About +7% against one frame for a re-store 40x cheaper (96 KiB: +3%,
      // 11x). Each snapshot after a step rewrites its tree record, and each
      // chunk an edit lands in costs about 0.4 ms per KiB at level 19: ten
      // scattered edits would cost half a second at 96 KiB, against git's
      // tenths. From 64 KiB (about 400 entries) a record is cut.
      return {12 * KiB, 24 * KiB, 96 * KiB, 64 * KiB};
    case ChunkKind::kTraceRecord:  // about +12%: a chat shares much more across its messages
      return {32 * KiB, 64 * KiB, 256 * KiB, 256 * KiB};
    case ChunkKind::kFileContent:  // about +4% on 32 MiB of source files, a re-store 7x cheaper
      return {2048 * KiB, 4096 * KiB, 16384 * KiB, 16384 * KiB};
  }
  return {12 * KiB, 24 * KiB, 96 * KiB, 64 * KiB};
}

// ----------------------------------------------------------------- chunker --

Chunker::Chunker(const ChunkSpec& spec) : kind_(spec.kind), limits_(spec.limits) {
  // Sane limits whatever was asked: the arithmetic below needs min < mean <= max.
  limits_.max_size = std::max<size_t>(limits_.max_size, 2);
  limits_.min_size = std::min(limits_.min_size, limits_.max_size - 1);
  limits_.mean_size = std::clamp(limits_.mean_size, limits_.min_size + 1, limits_.max_size);
}

size_t Chunker::scan(std::string_view data, bool* cut) {
  *cut = false;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // A cut after a byte has probability 1 / span; at a record boundary, the
  // bytes since the previous boundary times that.
  const uint64_t span = limits_.mean_size - limits_.min_size;
  const uint64_t byte_threshold = (uint64_t{1} << 32) / span;
  for (size_t i = 0; i < data.size(); ++i) {
    const unsigned char c = p[i];
    hash_ = (hash_ << 1) + kGear[c];  // the top 32 bits depend on the last 64 bytes only
    ++length_;
    ++segment_;
    bool at_cut = length_ >= limits_.max_size;
    if (!at_cut && kind_ == ChunkKind::kFileContent) {
      at_cut = length_ >= limits_.min_size && (hash_ >> 32) < byte_threshold;
    } else if (!at_cut) {
      const bool boundary = kind_ == ChunkKind::kTraceRecord ? c == '\n' : (previous_ == '}' && c == ',');
      if (boundary) {
        if (length_ >= limits_.min_size) {
          const uint64_t threshold = segment_ >= span ? uint64_t{1} << 32 : (uint64_t{segment_} << 32) / span;
          at_cut = (hash_ >> 32) < threshold;
        }
        segment_ = 0;
      }
    }
    previous_ = static_cast<char>(c);
    if (at_cut) {
      length_ = 0;
      segment_ = 0;
      *cut = true;
      return i + 1;
    }
  }
  return data.size();
}

std::vector<std::string_view> cut_chunks(std::string_view content, const ChunkSpec& spec) {
  std::vector<std::string_view> chunks;
  Chunker chunker(spec);
  size_t start = 0;
  while (start < content.size()) {
    bool cut = false;
    size_t end = start;
    // One scan reaches either a cut or the end of the content.
    end += chunker.scan(content.substr(start), &cut);
    chunks.push_back(content.substr(start, end - start));
    start = end;
  }
  return chunks;
}

// ------------------------------------------------------------- frame cache --

std::optional<std::string> FrameCache::find(const Digest& key, std::string_view chunk) const {
  if (chunk.empty()) return std::nullopt;
  const std::string hex = key_hex(key);
  const std::string name = hex + ".zst";
  UniqueFd root(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::nullopt;
  UniqueFd fan = open_dir_at(root.get(), hex.substr(0, 2).c_str(), false);
  if (!fan) return std::nullopt;
  // Non-blocking: a fifo planted at the name must not hang the reader.
  UniqueFd fd(::openat(fan.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto drop = [&] {
    ::unlinkat(fan.get(), name.c_str(), 0);
    return std::nullopt;
  };
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The size is checked before anything is read: a frame of this chunk is never
  // larger than the bound, and a larger file is not one.
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size == 0 || size > ZSTD_compressBound(chunk.size())) return drop();
  std::string frame;
  if (!read_exactly(fd.get(), frame, static_cast<size_t>(size))) return drop();
  if (!decodes_to(frame, chunk, window_log_for(chunk.size()))) return drop();
  ::futimens(fd.get(), nullptr);  // recently used: pruned last
  return frame;
}

void FrameCache::insert(const Digest& key, std::string_view frame) const {
  const std::string hex = key_hex(key);
  UniqueFd root = open_dir_at(AT_FDCWD, dir_.c_str(), true);
  if (!root) return;
  UniqueFd fan = open_dir_at(root.get(), hex.substr(0, 2).c_str(), true);
  if (!fan) return;
  const std::string base = hex + ".tmp." + std::to_string(::getpid()) + ".";
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = base + std::to_string(g_temp_counter.fetch_add(1, std::memory_order_relaxed));
    fd.reset(::openat(fan.get(), temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST && errno != EINTR) return;
  }
  if (!fd) return;
  const bool written = write_all(fd.get(), frame).has_value() && fd.close().has_value();
  if (!written || ::renameat(fan.get(), temp.c_str(), fan.get(), (hex + ".zst").c_str()) != 0) {
    ::unlinkat(fan.get(), temp.c_str(), 0);
    return;
  }
  if (hex.starts_with("00")) (void)prune(keep_bytes_);  // a failure costs disk space until the next time
}

Result<uint64_t> FrameCache::prune(uint64_t max_bytes) const {
  UniqueFd root(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    if (errno == ENOENT) return uint64_t{0};
    return errno_error(errno);
  }
  struct Entry {
    timespec used;
    uint64_t size;
    std::string fan, name;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  const time_t now = ::time(nullptr);
  // Lists a directory through its own descriptor (closedir closes it).
  auto list = [](int dir_fd, auto&& each) -> Status {
    int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno_error(errno);
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
      const int err = errno;
      ::close(copy);
      return errno_error(err);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> hold(d, ::closedir);
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") each(std::string(name));
    }
    return {};
  };
  std::vector<std::string> fans;
  QV_TRY(list(root.get(), [&](std::string name) { fans.push_back(std::move(name)); }));
  for (const std::string& fan_name : fans) {
    UniqueFd fan = open_dir_at(root.get(), fan_name.c_str(), false);
    if (!fan) continue;
    QV_TRY(list(fan.get(), [&](std::string name) {
      struct stat st;
      if (::fstatat(fan.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
      if (name.find(".tmp.") != std::string::npos) {
        // A writer killed between create and rename; a live one renames within seconds.
        if (now - st.st_mtim.tv_sec > 3600) ::unlinkat(fan.get(), name.c_str(), 0);
        return;
      }
      total += static_cast<uint64_t>(st.st_size);
      entries.push_back({st.st_mtim, static_cast<uint64_t>(st.st_size), fan_name, std::move(name)});
    }));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::pair(a.used.tv_sec, a.used.tv_nsec) < std::pair(b.used.tv_sec, b.used.tv_nsec);
  });
  for (const Entry& e : entries) {
    if (total <= max_bytes) break;
    UniqueFd fan = open_dir_at(root.get(), e.fan.c_str(), false);
    if (fan && ::unlinkat(fan.get(), e.name.c_str(), 0) == 0) total -= e.size;
  }
  return total;
}

// ---------------------------------------------------------- chunked writer --

ChunkedWriter::ChunkedWriter(const ChunkSpec& spec, const FrameCache* cache, FrameSink sink)
    : limits_(spec.limits), cache_(cache), sink_(std::move(sink)), chunker_(spec) {}

Status ChunkedWriter::write(std::string_view bytes) {
  try {
    return write_bytes(bytes);
  } catch (const std::bad_alloc&) {
    return errno_error(ENOMEM);
  }
}

Status ChunkedWriter::finish() {
  try {
    return finish_bytes();
  } catch (const std::bad_alloc&) {
    return errno_error(ENOMEM);
  }
}

Status ChunkedWriter::write_bytes(std::string_view bytes) {
  if (!chunking_) {
    // Until the content is known to be large, it is kept whole: small content
    // must become the one frame it always was.
    const size_t take = std::min(bytes.size(), limits_.single_frame_below - head_.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (head_.size() < limits_.single_frame_below) return {};
    chunking_ = true;
    std::string head = std::move(head_);
    head_ = std::string();
    QV_TRY(add_chunk_bytes(head));
  }
  return add_chunk_bytes(bytes);
}

Status ChunkedWriter::add_chunk_bytes(std::string_view bytes) {
  while (!bytes.empty()) {
    bool cut = false;
    const size_t n = chunker_.scan(bytes, &cut);
    current_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (!cut) break;
    batch_bytes_ += current_.size();
    batch_.push_back(std::move(current_));
    current_ = std::string();
    if (batch_bytes_ >= kBatchBytes || batch_.size() >= kBatchChunks) QV_TRY(flush_batch());
  }
  return {};
}

Status ChunkedWriter::finish_bytes() {
  // Empty content with no single-frame size still makes one (empty) frame:
  // a stream without any is not a zstd stream.
  if (!chunking_ || (stats_.chunks == 0 && batch_.empty() && current_.empty())) {
    auto frame = zstd_compress(head_);
    if (!frame) return std::unexpected(frame.error());
    stats_.chunks += 1;
    stats_.compressed_bytes += head_.size();
    head_ = std::string();
    return sink_(*frame);
  }
  if (!current_.empty()) {
    batch_bytes_ += current_.size();
    batch_.push_back(std::move(current_));
    current_ = std::string();
  }
  return flush_batch();
}

Status ChunkedWriter::flush_batch() {
  const size_t n = batch_.size();
  std::vector<Digest> keys(n);
  std::vector<std::optional<std::string>> frames(n);
  std::vector<char> from_cache(n, 0);
  // Every chunk is hashed, looked up (a cached frame is decoded to be
  // checked) and, when missing, compressed at level 19, which dominates: all
  // of it on every available processor, each chunk into its own frame.
  std::vector<std::optional<CoreError>> errors(n);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        keys[i] = compute_digest(batch_[i]);
        if (cache_ != nullptr) frames[i] = cache_->find(keys[i], batch_[i]);
        if (frames[i]) {
          from_cache[i] = 1;
          continue;
        }
        auto frame = zstd_compress(batch_[i]);
        if (!frame) {
          errors[i] = frame.error();
          continue;
        }
        if (cache_ != nullptr) cache_->insert(keys[i], *frame);
        frames[i] = std::move(*frame);
      } catch (const std::bad_alloc&) {
        errors[i] = CoreError{ErrorKind::kIo, errno_text(ENOMEM)};
      }
    }
  };
  const size_t helpers = std::min<size_t>(available_cpus(), n) - (n == 0 ? 0 : 1);
  std::vector<std::thread> threads;
  try {
    for (size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
  } catch (const std::exception&) {
    // No thread to be had: this one does the rest.
  }
  work();
  for (std::thread& t : threads) t.join();

  for (size_t i = 0; i < n; ++i) {
    if (errors[i]) return std::unexpected(*errors[i]);
    QV_TRY(sink_(*frames[i]));
    stats_.chunks += 1;
    if (from_cache[i]) {
      stats_.cached += 1;
    } else {
      stats_.compressed_bytes += batch_[i].size();
    }
  }
  batch_.clear();
  batch_bytes_ = 0;
  return {};
}

Status compress_chunked(std::string_view content, const ChunkSpec& spec, const FrameCache* cache,
                        const FrameSink& sink, ChunkStats* stats) {
  ChunkedWriter writer(spec, cache, sink);
  QV_TRY(writer.write(content));
  QV_TRY(writer.finish());
  if (stats != nullptr) *stats = writer.stats();
  return {};
}

Result<std::string> compress_chunked(std::string_view content, const ChunkSpec& spec, const FrameCache* cache,
                                     ChunkStats* stats) {
  std::string out;
  QV_TRY(compress_chunked(
      content, spec, cache,
      [&](std::string_view frame) -> Status {
        try {
          out.append(frame);
        } catch (const std::bad_alloc&) {
          return errno_error(ENOMEM);
        }
        return {};
      },
      stats));
  return out;
}

}  // namespace qv
