#include "core/blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// For ZSTD_c_srcSizeHint; only an enum value, no symbol of the experimental API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/file_util.h"
#include "core/processors.h"

namespace qv {
namespace {

constexpr int kCompressionLevel = 19;
constexpr size_t kStagingSize = 32768;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// Building a compression context and clearing its match tables costs far more
// than compressing a small file. A reused context keeps its tables (zstd
// continues the index instead of clearing them) and shrinks a workspace that
// has long been oversized, so each thread keeps one for its life.
ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx;
  if (!ctx) ctx.reset(ZSTD_createCCtx());
  return ctx.get();
}
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx;
  if (!ctx) ctx.reset(ZSTD_createDCtx());
  return ctx.get();
}

std::unexpected<CoreError> zstd_error(size_t code) { return io_error(ZSTD_getErrorName(code)); }
std::unexpected<CoreError> zstd_alloc_error() { return io_error(ZSTD_getErrorString(ZSTD_error_memory_allocation)); }

// First guess for the decompressed size, from the compressed size only: a
// frame header's declared content size is attacker-controlled and never used.
size_t initial_output_capacity(size_t compressed) {
  constexpr size_t kMin = 4096;
  constexpr size_t kMaxGuess = size_t{256} << 20;  // beyond this, grow as data really arrives
  return std::clamp(compressed > kMaxGuess / 4 ? kMaxGuess : compressed * 4, kMin, kMaxGuess);
}

// Everything written goes through a temporary in the same directory; on any
// failure before the rename it is removed again, so a failed put (a full disk
// in particular) leaves nothing behind that no one would ever clean up.
class TempFile {
 public:
  TempFile(int dirfd, std::string name, UniqueFd fd) : dirfd_(dirfd), name_(std::move(name)), fd_(std::move(fd)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!name_.empty()) ::unlinkat(dirfd_, name_.c_str(), 0);
  }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  Status close() { return fd_.close(); }
  // The name no longer refers to our file (renamed away).
  void release() { name_.clear(); }

 private:
  int dirfd_;
  std::string name_;
  UniqueFd fd_;
};

// Incremental SHA-256 giving the same text as compute_digest.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  void update(std::string_view bytes) {
    // Fails only on allocation failure inside libcrypto; a wrong digest would corrupt the store.
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) std::abort();
  }
  Digest finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) std::abort();
    std::string text(kDigestPrefix);
    text += hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
    return Digest::from_text(std::move(text));
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

namespace {

// Level 19 runs at 1 to 3 MB/s per core, so one large blob (a model delta, the
// tree of a big sandbox, a large file) would keep one core busy for seconds or
// minutes while the others idle. From this size on the input is cut into jobs
// compressed on every available processor: still one frame, but its blocks come
// from independent jobs that share only a small overlap (an eighth of the
// window), which costs about 1% of the ratio and halves the time on two cores.
constexpr size_t kParallelMin = size_t{8} << 20;
constexpr size_t kMinJob = size_t{4} << 20;
constexpr unsigned kMaxWorkers = 8;
constexpr int kJobOverlapLog = 6;

// One frame from the configured context: the compress-stream calls, then end-stream.
Result<std::string> run_compression(ZSTD_CCtx* cctx, std::string_view bytes) {
  try {
    std::string out;
    out.reserve(std::min(ZSTD_compressBound(bytes.size()), bytes.size() / 2 + 64));
    char staging[kStagingSize];
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    size_t rc = 0;
    while (in.pos < in.size) {
      ZSTD_outBuffer o{staging, sizeof staging, 0};
      rc = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue);
      if (ZSTD_isError(rc)) return zstd_error(rc);
      out.append(staging, o.pos);
    }
    do {
      ZSTD_outBuffer o{staging, sizeof staging, 0};
      rc = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
      if (ZSTD_isError(rc)) return zstd_error(rc);
      out.append(staging, o.pos);
    } while (rc != 0);
    return out;
  } catch (const std::bad_alloc&) {
    return errno_error(ENOMEM);
  } catch (const std::length_error&) {
    return errno_error(ENOMEM);
  }
}

// Level 19 with its parameters chosen for the input's size.
Status configure(ZSTD_CCtx* cctx, size_t size) {
  size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kCompressionLevel);
  if (ZSTD_isError(rc)) return zstd_error(rc);
  // Level 19 for an unknown size uses 8 MiB windows and about 90 MiB of tables
  // whatever the input; the hint selects level 19's parameters for the actual
  // size instead (a 2 KiB file then needs well under 1 MiB, and compresses
  // about a fifth faster at the same ratio). It only steers that choice: the
  // frame header still records no content size. A library that does not know
  // the hint rejects it, and the defaults stand.
  if (size != 0) {
    int hint = static_cast<int>(std::min<size_t>(size, size_t{1} << 30));
    (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_srcSizeHint, hint);
  }
  return {};
}

// A large input on its own context, freed afterwards: a context with workers
// owns threads, and a thread-local one would keep them idle for the life of
// the thread and leave a forked child a context whose threads do not exist.
Result<std::string> compress_in_jobs(std::string_view bytes, int workers) {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) return zstd_alloc_error();
  QV_TRY(configure(cctx.get(), bytes.size()));
  // A libzstd built without threads refuses workers; one job it is, then.
  if (!ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, workers))) {
    const size_t job = std::max(kMinJob, (bytes.size() + workers - 1) / static_cast<size_t>(workers));
    (void)ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, static_cast<int>(std::min<size_t>(job, 1u << 30)));
    (void)ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_overlapLog, kJobOverlapLog);
  }
  return run_compression(cctx.get(), bytes);
}

// One job-compressed blob at a time per process: capture already runs a worker
// per core, and several large files at once would multiply the job contexts
// (about 90 MiB each) without any more cores to run them.
std::atomic<bool> g_jobs_in_use{false};

}  // namespace

Result<std::string> zstd_compress(std::string_view bytes) {
  if (bytes.size() >= kParallelMin) {
    const int workers = static_cast<int>(std::min<unsigned>(available_cpus(), kMaxWorkers));
    if (workers > 1 && !g_jobs_in_use.exchange(true, std::memory_order_acquire)) {
      auto out = compress_in_jobs(bytes, workers);
      g_jobs_in_use.store(false, std::memory_order_release);
      return out;
    }
  }
  ZSTD_CCtx* cctx = thread_cctx();
  if (cctx == nullptr) return zstd_alloc_error();
  // Also clears whatever an earlier failed call left in the session.
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  QV_TRY(configure(cctx, bytes.size()));
  return run_compression(cctx, bytes);
}

Result<std::string> zstd_decompress(std::string_view compressed) {
  if (compressed.empty()) return io_error("incomplete frame");
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) return zstd_alloc_error();
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::string out;
  size_t target = initial_output_capacity(compressed.size());
  try {
    for (;;) {
      size_t old = out.size();
      if (old == target) target = old > SIZE_MAX / 2 ? SIZE_MAX : old * 2;
      size_t rc = 0;
      // The decoder writes straight into the string's new tail: no zero-fill,
      // no staging copy.
      out.resize_and_overwrite(target, [&](char* p, size_t len) {
        ZSTD_outBuffer o{p + old, len - old, 0};
        rc = ZSTD_decompressStream(dctx, &o, &in);
        return old + (ZSTD_isError(rc) ? 0 : o.pos);
      });
      if (ZSTD_isError(rc)) return zstd_error(rc);
      if (rc == 0) {
        if (in.pos == in.size) break;
        // Another frame follows; its output is appended.
        ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
        continue;
      }
      // The decoder stops short of a full output buffer only when it needs
      // more input; with none left the stream ends inside a frame.
      if (in.pos == in.size && out.size() < target) return io_error("incomplete frame");
    }
    if (out.capacity() - out.size() > out.size() / 4 + 4096) out.shrink_to_fit();
    return out;
  } catch (const std::bad_alloc&) {
    return errno_error(ENOMEM);
  } catch (const std::length_error&) {
    return errno_error(ENOMEM);
  }
}


namespace {

constexpr size_t kReadChunk = size_t{1} << 20;                 // pread size of put_file
constexpr size_t kStreamJob = size_t{8} << 20;                 // job size of a file compressed as a stream
constexpr uint64_t kKeepWhileChecking = uint64_t{32} << 20;  // output get holds before the digest is known

// Where a digest's blob lives below the root.
struct BlobName {
  std::string fanout_rel;  // "blobs/sha256/{hex[0..2]}"
  std::string file;        // "{hex}.zst"
  std::string rel;         // fanout_rel + "/" + file
  std::string display;     // the full path as text, for messages
};

Result<BlobName> blob_name(const std::filesystem::path& root, const Digest& digest) {
  auto path = blob_path(root, digest);  // refuses digests that are not well formed
  if (!path) return std::unexpected(path.error());
  BlobName n;
  std::string_view hex = digest.hex();
  n.fanout_rel = "blobs/sha256/";
  n.fanout_rel += hex.substr(0, 2);
  n.file = std::string(hex) + ".zst";
  n.rel = n.fanout_rel + "/" + n.file;
  n.display = path_text(*path);
  return n;
}

// The root, following a link there (the only place one is followed); made
// again with its ancestors when it is missing.
Result<UniqueFd> open_root(const std::filesystem::path& root, bool create) {
  const char* p = root.empty() ? "." : root.c_str();
  UniqueFd fd(::open(p, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd) return fd;
  int err = errno;
  if (err != ENOENT || !create) return errno_error(err);
  QV_TRY(make_dirs(root));
  fd.reset(::open(p, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno_error(errno);
  return fd;
}

Result<UniqueFd> layout_below(int rootfd, const std::filesystem::path& root, std::string_view rel, bool create) {
  UniqueFd cur;
  int curfd = rootfd;
  size_t pos = 0;
  for (;;) {
    size_t slash = rel.find('/', pos);
    bool last = slash == std::string_view::npos;
    std::string name(rel.substr(pos, last ? std::string_view::npos : slash - pos));
    // Only the last directory is opened for reading: its descriptor is flushed after renames.
    int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(curfd, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(curfd, name.c_str(), 0777) != 0 && errno != EEXIST) return errno_error(errno);
      fd = ::openat(curfd, name.c_str(), flags);
    }
    if (fd < 0) {
      int err = errno;
      struct stat st;
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(curfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        std::string shown = path_text(root / std::string(rel.substr(0, last ? rel.size() : slash)));
        return io_error("store directory " + shown + " is a symbolic link; links inside the store are never followed");
      }
      // Something other than a directory in the way: "exists" where the
      // directory itself was to be made, "not a directory" further up.
      if (err == ENOTDIR && create) return errno_error(last ? EEXIST : ENOTDIR);
      return errno_error(err);
    }
    cur.reset(fd);
    curfd = fd;
    if (last) return cur;
    pos = slash + 1;
  }
}

// Whether the blob file is in place: one lookup below the root. A link at
// its name is not a blob (a put then replaces it by the real file).
bool stored(int rootfd, const BlobName& name) {
  UniqueFd fd(open_beneath(rootfd, name.rel, O_PATH));
  if (!fd) return false;
  struct stat st;
  return ::fstat(fd.get(), &st) == 0 && !S_ISLNK(st.st_mode);
}

// Writes a new blob file: writer fills the temporary (and may return false
// to give up: content changed); then flush, rename, flush of the directory.
// Returns false when the writer gave up, nothing being left behind.
Result<bool> write_blob(int dirfd, const BlobName& name, const std::function<Result<bool>(int)>& writer,
                        const std::function<uint64_t()>& next_counter) {
  // Created exclusively: an unrelated file (or link) already carrying the name,
  // say from a writer in another pid namespace, is never opened or followed;
  // the next counter value is taken instead.
  std::string base = name.file.substr(0, name.file.size() - 3);  // "{hex}." stays; "zst" goes
  base += "tmp.";
  base += std::to_string(::getpid());
  base += '.';
  std::string tmp_name = base + std::to_string(next_counter());
  UniqueFd fd;
  for (;;) {
    fd.reset(::openat(dirfd, tmp_name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) break;
    if (errno == EINTR) continue;
    if (errno != EEXIST) return errno_error(errno);
    tmp_name = base + std::to_string(next_counter());
  }
  TempFile tmp(dirfd, std::move(tmp_name), std::move(fd));
  auto keep = writer(tmp.fd());
  if (!keep) return std::unexpected(keep.error());
  if (!*keep) return false;  // tmp unlinks itself
  if (::fsync(tmp.fd()) != 0) return errno_error(errno);
  QV_TRY(tmp.close());
  if (::renameat(dirfd, tmp.name().c_str(), dirfd, name.file.c_str()) != 0) return errno_error(errno);
  tmp.release();
  // The blob's name must survive a crash before anything that refers to it is
  // reported written.
  if (::fsync(dirfd) != 0 && errno != EINVAL) return errno_error(errno);
  return true;
}

struct Decoded {
  Digest digest;
  uint64_t size = 0;
};

// Buffers of the library's recommended sizes, one pair per thread.
char* decode_in_buffer() {
  thread_local std::unique_ptr<char[]> buf(new char[ZSTD_DStreamInSize()]);
  return buf.get();
}
char* decode_out_buffer() {
  thread_local std::unique_ptr<char[]> buf(new char[ZSTD_DStreamOutSize()]);
  return buf.get();
}

// Decodes the zstd stream read from fd (any number of frames), hashing the
// output and handing it to sink piece by piece. Output beyond limit fails
// with over() before sink sees it. A file that does not start with a frame
// fails at its first bytes.
Result<Decoded> decode_fd(int fd, uint64_t limit, const std::function<std::unexpected<CoreError>()>& over,
                          const ByteSink& sink) {
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) return zstd_alloc_error();
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  char* in = decode_in_buffer();
  char* out = decode_out_buffer();
  const size_t in_size = ZSTD_DStreamInSize();
  const size_t out_size = ZSTD_DStreamOutSize();
  Hasher hasher;
  uint64_t total = 0;
  bool any_input = false;
  bool in_frame = false;
  for (;;) {
    ssize_t n = ::read(fd, in, in_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) break;
    any_input = true;
    ZSTD_inBuffer ib{in, static_cast<size_t>(n), 0};
    for (;;) {
      ZSTD_outBuffer ob{out, out_size, 0};
      size_t rc = ZSTD_decompressStream(dctx, &ob, &ib);
      if (ZSTD_isError(rc)) return zstd_error(rc);
      // A new frame starts by itself once the previous one is done.
      in_frame = rc != 0;
      if (ob.pos != 0) {
        if (ob.pos > limit - total) return over();
        total += ob.pos;
        std::string_view piece(out, ob.pos);
        hasher.update(piece);
        QV_TRY(sink(piece));
      }
      if (ib.pos == ib.size) {
        // Done with this input unless a full output buffer may hide more
        // output of an unfinished frame (asking again after a finished one
        // would start reading the next frame's header).
        if (rc == 0 || ob.pos < ob.size) break;
      }
    }
  }
  if (!any_input || in_frame) return io_error("incomplete frame");
  return Decoded{hasher.finish(), total};
}

std::unexpected<CoreError> mismatch_error(const Digest& wanted, const Digest& actual) {
  return integrity_error("blob " + wanted.as_str() + " on disk hashes to " + actual.as_str());
}

// The blob file open for reading, or the error get reports. The fan-out
// directory is created on every lookup; a failure to create it takes
// precedence over the open error.
Result<UniqueFd> open_blob_file(const std::filesystem::path& root, const BlobName& name) {
  auto rootfd = open_root(root, true);
  if (!rootfd) return std::unexpected(rootfd.error());
  // Non-blocking: a fifo planted at the name must not hang the reader.
  UniqueFd fd(open_beneath(rootfd->get(), name.rel, O_RDONLY | O_NONBLOCK));
  if (!fd) {
    int err = errno;
    auto dir = layout_below(rootfd->get(), root, name.fanout_rel, true);
    if (!dir) return std::unexpected(dir.error());
    if (err == ELOOP) return io_error("blob file " + name.display + " is not a regular file");
    return errno_error(err);
  }
  // Only regular files are read: a device would otherwise be read without end.
  // A directory reports what read() would say about it.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno_error(errno);
  if (S_ISDIR(st.st_mode)) return errno_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return io_error("blob file " + name.display + " is not a regular file");
  return fd;
}

// Releases the process's one job-compression slot on every return path.
struct JobsSlot {
  bool held = false;
  ~JobsSlot() {
    if (held) g_jobs_in_use.store(false, std::memory_order_release);
  }
};

}  // namespace

std::unexpected<CoreError> oversized_blob_error(std::string_view what, const Digest& digest, uint64_t max_bytes) {
  std::string m(what);
  m += ": blob ";
  m += digest.as_str();
  m += " holds more than ";
  m += std::to_string(max_bytes);
  m += " bytes";
  return integrity_error(std::move(m));
}

Result<UniqueFd> open_layout_dir(const std::filesystem::path& root, std::string_view rel, bool create) {
  auto rootfd = open_root(root, create);
  if (!rootfd) return std::unexpected(rootfd.error());
  return layout_below(rootfd->get(), root, rel, create);
}

Result<std::string> BlobStore::get_at_most(const Digest& digest, uint64_t max_bytes, std::string_view what) {
  auto bytes = get(digest);
  if (bytes && bytes->size() > max_bytes) return oversized_blob_error(what, digest, max_bytes);
  return bytes;
}

Status BlobStore::read_into(const Digest& digest, uint64_t max_bytes, std::string_view what, const ByteSink& sink) {
  auto bytes = get_at_most(digest, max_bytes, what);
  if (!bytes) return std::unexpected(bytes.error());
  return sink(*bytes);
}

Result<Digest> BlobStore::put_record(std::string_view bytes, ChunkKind) { return put(bytes); }

Result<std::optional<Digest>> BlobStore::put_file(int fd, uint64_t size) {
  std::string bytes;
  try {
    bytes.resize(size);
  } catch (const std::exception&) {
    return errno_error(ENOMEM);
  }
  uint64_t off = 0;
  while (off < size) {
    ssize_t n = ::pread(fd, bytes.data() + off, size - off, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) return std::optional<Digest>();
    off += static_cast<uint64_t>(n);
  }
  auto digest = put(bytes);
  if (!digest) return std::unexpected(digest.error());
  return std::optional<Digest>(std::move(*digest));
}

uint64_t LocalBlobStore::next_counter() {
  std::lock_guard<std::mutex> lock(counter_mu_);
  return ++counter_;
}

Result<Digest> LocalBlobStore::put_new(const Digest& digest, const std::function<Status(int fd)>& write) {
  auto name = blob_name(root_, digest);
  if (!name) return std::unexpected(name.error());
  auto rootfd = open_root(root_, true);
  if (!rootfd) return std::unexpected(rootfd.error());
  // Already stored: one lookup and nothing compressed.
  if (stored(rootfd->get(), *name)) return digest;
  auto dir = layout_below(rootfd->get(), root_, name->fanout_rel, true);
  if (!dir) return std::unexpected(dir.error());
  auto written = write_blob(
      dir->get(), *name,
      [&](int fd) -> Result<bool> {
        QV_TRY(write(fd));
        return true;
      },
      [this] { return next_counter(); });
  if (!written) return std::unexpected(written.error());
  return digest;
}

Result<Digest> LocalBlobStore::put(std::string_view bytes) {
  return put_new(compute_digest(bytes), [&](int fd) -> Status {
    auto compressed = zstd_compress(bytes);
    if (!compressed) return std::unexpected(compressed.error());
    return write_all(fd, *compressed);
  });
}

Result<Digest> LocalBlobStore::put_record(std::string_view bytes, ChunkKind kind) {
  // Small records stay one frame, byte for byte what put writes.
  if (bytes.size() < chunk_limits(kind).single_frame_below) return put(bytes);
  // Outside blobs/, so physical_bytes does not count it; it may go at any time.
  const FrameCache cache(root_ / "frame-cache");
  return put_new(compute_digest(bytes), [&](int fd) -> Status {
    return compress_chunked(bytes, kind, &cache, [fd](std::string_view frame) { return write_all(fd, frame); });
  });
}

Result<std::optional<Digest>> LocalBlobStore::put_file(int fd, uint64_t size) {
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kReadChunk]);
  if (!buf) return errno_error(ENOMEM);
  // Reads [0, size) in chunks; false when the file ended early.
  auto read_all = [&](const std::function<Status(std::string_view)>& each) -> Result<bool> {
    uint64_t off = 0;
    while (off < size) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunk, size - off));
      ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(off));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_error(errno);
      }
      if (n == 0) return false;
      QV_TRY(each(std::string_view(buf.get(), static_cast<size_t>(n))));
      off += static_cast<uint64_t>(n);
    }
    return true;
  };

  // The digest first, so content already stored costs one lookup.
  Hasher first;
  auto whole = read_all([&](std::string_view piece) -> Status {
    first.update(piece);
    return {};
  });
  if (!whole) return std::unexpected(whole.error());
  if (!*whole) return std::optional<Digest>();
  Digest digest = first.finish();
  auto name = blob_name(root_, digest);
  if (!name) return std::unexpected(name.error());
  auto rootfd = open_root(root_, true);
  if (!rootfd) return std::unexpected(rootfd.error());
  if (stored(rootfd->get(), *name)) return std::optional<Digest>(digest);
  auto dir = layout_below(rootfd->get(), root_, name->fanout_rel, true);
  if (!dir) return std::unexpected(dir.error());

  // One frame, streamed from the file into the temporary; the bytes are hashed
  // again on the way, so content that changed since the first pass is never
  // stored under the first pass's digest.
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> own;
  ZSTD_CCtx* cctx = nullptr;
  JobsSlot slot;
  const int workers = static_cast<int>(std::min<unsigned>(available_cpus(), kMaxWorkers));
  if (size >= kParallelMin && workers > 1 && !g_jobs_in_use.exchange(true, std::memory_order_acquire)) {
    slot.held = true;
    own.reset(ZSTD_createCCtx());
    if (!own) return zstd_alloc_error();
    cctx = own.get();
  } else {
    cctx = thread_cctx();
    if (cctx == nullptr) return zstd_alloc_error();
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  }
  QV_TRY(configure(cctx, static_cast<size_t>(std::min<uint64_t>(size, std::numeric_limits<size_t>::max()))));
  if (slot.held && !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, workers))) {
    // Small jobs: the input held in flight is a few jobs per worker, so it
    // stays tens of MiB whatever the file's size (zstd's default is 4 windows).
    (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_jobSize, static_cast<int>(kStreamJob));
    (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_overlapLog, kJobOverlapLog);
  }
  const size_t staging_size = ZSTD_CStreamOutSize();
  std::unique_ptr<char[]> staging(new (std::nothrow) char[staging_size]);
  if (!staging) return errno_error(ENOMEM);

  auto written = write_blob(
      dir->get(), *name,
      [&](int out) -> Result<bool> {
        Hasher again;
        auto pump = [&](ZSTD_inBuffer& in, ZSTD_EndDirective mode) -> Result<size_t> {
          for (;;) {
            ZSTD_outBuffer o{staging.get(), staging_size, 0};
            size_t rc = ZSTD_compressStream2(cctx, &o, &in, mode);
            if (ZSTD_isError(rc)) return zstd_error(rc);
            QV_TRY(write_all(out, std::string_view(staging.get(), o.pos)));
            if (mode == ZSTD_e_continue ? in.pos == in.size : rc == 0) return rc;
          }
        };
        auto all = read_all([&](std::string_view piece) -> Status {
          again.update(piece);
          ZSTD_inBuffer in{piece.data(), piece.size(), 0};
          auto r = pump(in, ZSTD_e_continue);
          if (!r) return std::unexpected(r.error());
          return {};
        });
        if (!all) return std::unexpected(all.error());
        if (!*all) return false;
        ZSTD_inBuffer none{nullptr, 0, 0};
        auto r = pump(none, ZSTD_e_end);
        if (!r) return std::unexpected(r.error());
        return again.finish() == digest;
      },
      [this] { return next_counter(); });
  if (!written) return std::unexpected(written.error());
  if (!*written) return std::optional<Digest>();
  return std::optional<Digest>(digest);
}

Result<std::string> LocalBlobStore::read_whole(const Digest& digest, uint64_t max_bytes, std::string_view what) {
  auto name = blob_name(root_, digest);
  if (!name) return std::unexpected(name.error());
  auto fd = open_blob_file(root_, *name);
  if (!fd) return std::unexpected(fd.error());
  auto over = [&] { return oversized_blob_error(what, digest, max_bytes); };
  try {
    // First pass: the digest, holding the output only while it stays small.
    const uint64_t keep = std::min(max_bytes, kKeepWhileChecking);
    std::string out;
    bool kept = true;
    auto first = decode_fd(fd->get(), max_bytes, over, [&](std::string_view piece) -> Status {
      if (!kept) return {};
      if (out.size() + piece.size() <= keep) {
        out.append(piece);
      } else {
        kept = false;
        std::string().swap(out);
      }
      return {};
    });
    if (!first) return std::unexpected(first.error());
    if (first->digest != digest) return mismatch_error(digest, first->digest);
    if (kept) return out;

    // Genuine content too large to hold while unchecked: decoded again into a
    // buffer of the size the first pass proved, and checked again.
    if (::lseek(fd->get(), 0, SEEK_SET) != 0) return errno_error(errno);
    out.reserve(static_cast<size_t>(first->size));
    auto changed = [&] { return integrity_error("blob " + digest.as_str() + " changed while it was read"); };
    auto second = decode_fd(fd->get(), first->size, changed, [&](std::string_view piece) -> Status {
      out.append(piece);
      return {};
    });
    if (!second) return std::unexpected(second.error());
    if (second->digest != digest) return mismatch_error(digest, second->digest);
    return out;
  } catch (const std::bad_alloc&) {
    return errno_error(ENOMEM);
  } catch (const std::length_error&) {
    return errno_error(ENOMEM);
  }
}

Result<std::string> LocalBlobStore::get(const Digest& digest) {
  return read_whole(digest, std::numeric_limits<uint64_t>::max(), "blob");
}

Result<std::string> LocalBlobStore::get_at_most(const Digest& digest, uint64_t max_bytes, std::string_view what) {
  return read_whole(digest, max_bytes, what);
}

Status LocalBlobStore::read_into(const Digest& digest, uint64_t max_bytes, std::string_view what,
                                 const ByteSink& sink) {
  auto name = blob_name(root_, digest);
  if (!name) return std::unexpected(name.error());
  auto fd = open_blob_file(root_, *name);
  if (!fd) return std::unexpected(fd.error());
  auto decoded = decode_fd(fd->get(), max_bytes, [&] { return oversized_blob_error(what, digest, max_bytes); }, sink);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->digest != digest) return mismatch_error(digest, decoded->digest);
  return {};
}

Result<bool> LocalBlobStore::has(const Digest& digest) {
  auto name = blob_name(root_, digest);
  if (!name) return std::unexpected(name.error());
  auto rootfd = open_root(root_, true);
  if (!rootfd) return std::unexpected(rootfd.error());
  if (stored(rootfd->get(), *name)) return true;
  auto dir = layout_below(rootfd->get(), root_, name->fanout_rel, true);
  if (!dir) return std::unexpected(dir.error());
  return false;
}

Result<uint64_t> LocalBlobStore::physical_bytes() {
  // A missing root or "blobs" counts as empty; a link in its place is refused
  // like anywhere else in the layout.
  auto rootfd = open_root(root_, false);
  if (!rootfd) return uint64_t{0};
  struct stat st;
  if (::fstatat(rootfd->get(), "blobs", &st, AT_SYMLINK_NOFOLLOW) != 0) return uint64_t{0};
  auto blobs = layout_below(rootfd->get(), root_, "blobs", false);
  if (!blobs) return std::unexpected(blobs.error());
  return physical_size_at(blobs->get());
}

}  // namespace qv
