// Content-addressed blob storage: bytes stored once, zstd-compressed, under
// the SHA-256 of their uncompressed form, at root/blobs/sha256/{hex[0..2]}/{hex}.zst.
//
// A blob is written as one zstd frame (put_record: large tree and trace records
// as one frame per chunk, chunked_frames.h) (level 19 with parameters suited to the
// input's size, no dictionary, no checksum, no content size) to
// "{hex}.tmp.{pid}.{n}" in the same directory, flushed, renamed onto its
// final name, and the directory flushed. A file only
// ever appears under its final name complete; a failed write removes its
// temporary again (a crash may leave one, never a final-named partial file).
// Reads decode any number of concatenated frames and check the digest, so a
// damaged or foreign file yields Io or Integrity, never wrong bytes.
//
// Bounded memory: reads stream the blob file through the decoder in chunks,
// never trusting a size a frame header declares; a file that is not a zstd
// stream fails at its first bytes. get keeps at most 32 MiB of output while it
// checks the digest; larger content is decoded a second time, once its digest
// proved it genuine, so a small blob that inflates to gigabytes costs CPU, not
// memory. Readers that know the size to expect bound the output by it.
//
// Layout: below the root, "blobs", "sha256" and the fan-out directories are
// opened one name at a time without following symbolic links, so a link
// planted in the store's own layout is refused (Io) and never written through.
// The root itself may be a link.
//
// Thread-safety: every operation may be called from several threads at once
// and from several processes sharing one store directory. The temporary-name
// counter is the only shared mutable state (under a mutex). Each thread keeps
// one compression and one decompression context for its lifetime; the
// compression context is sized to the inputs it recently compressed (up to
// about 90 MiB for inputs of 8 MiB and more). An input of 8 MiB or more is
// instead compressed in jobs on every available processor, on a context made
// for that call and freed after it (one frame still; about 90 MiB per job),
// one such blob at a time per process; others use the thread's own context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/chunked_frames.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/file_util.h"

namespace qv {

// Receives content in order, piece by piece; an error stops the read.
using ByteSink = std::function<Status(std::string_view)>;

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // Stores the bytes (a no-op when already stored) and returns their digest.
  [[nodiscard]] virtual Result<Digest> put(std::string_view bytes) = 0;
  // The bytes of a digest, checked to hash to it (Io or Integrity otherwise).
  [[nodiscard]] virtual Result<std::string> get(const Digest& digest) = 0;
  [[nodiscard]] virtual Result<bool> has(const Digest& digest) = 0;
  // Apparent size of every regular file under the blob directory.
  [[nodiscard]] virtual Result<uint64_t> physical_bytes() = 0;

  // The bytes of a blob expected to hold at most max_bytes. More fails at
  // once with Integrity "{what}: blob {digest} holds more than {max_bytes}
  // bytes"; memory stays bounded by max_bytes (and by the genuine content).
  // The default reads the whole blob with get, then checks.
  [[nodiscard]] virtual Result<std::string> get_at_most(const Digest& digest, uint64_t max_bytes,
                                                        std::string_view what);
  // Streams the content into sink in pieces while hashing it, bounded like
  // get_at_most. The digest is checked only at the end: on Io or Integrity the
  // sink has seen bytes that must be discarded.
  [[nodiscard]] virtual Status read_into(const Digest& digest, uint64_t max_bytes, std::string_view what,
                                         const ByteSink& sink);
  // Stores the first `size` bytes of the regular file open at fd (read with
  // pread from offset 0). Returns nothing when the file turned out shorter or
  // its bytes changed while they were read: nothing is stored then. The
  // default reads the bytes into memory and calls put.
  [[nodiscard]] virtual Result<std::optional<Digest>> put_file(int fd, uint64_t size);
  // put for a record that is rewritten often with small changes (a tree, a
  // trace). The content and digest are put's; a large one may be stored as
  // several frames cut at the record's own boundaries (chunked_frames.h), so
  // that the frames of unchanged parts come from a cache instead of level 19
  // again. The default is put.
  [[nodiscard]] virtual Result<Digest> put_record(std::string_view bytes, ChunkKind kind);
};

// Opens the directory root/rel (names joined by '/'), following a link only
// at the root itself and never below it; with create, missing directories are
// made (0777 before the umask). A link in the layout fails with Io "store
// directory {path} is a symbolic link; links inside the store are never
// followed". The descriptor is open for reading (fsync works on it).
Result<UniqueFd> open_layout_dir(const std::filesystem::path& root, std::string_view rel, bool create);

// The error of a read that produced more than max_bytes.
std::unexpected<CoreError> oversized_blob_error(std::string_view what, const Digest& digest, uint64_t max_bytes);

class LocalBlobStore final : public BlobStore {
 public:
  explicit LocalBlobStore(std::filesystem::path root) : root_(std::move(root)) {}

  Result<Digest> put(std::string_view bytes) override;
  Result<std::string> get(const Digest& digest) override;
  Result<bool> has(const Digest& digest) override;
  Result<uint64_t> physical_bytes() override;
  Result<std::string> get_at_most(const Digest& digest, uint64_t max_bytes, std::string_view what) override;
  Status read_into(const Digest& digest, uint64_t max_bytes, std::string_view what, const ByteSink& sink) override;
  Result<std::optional<Digest>> put_file(int fd, uint64_t size) override;
  Result<Digest> put_record(std::string_view bytes, ChunkKind kind) override;

  const std::filesystem::path& root() const { return root_; }

 private:
  uint64_t next_counter();
  // Writes the blob of `digest` by `write` on its temporary file, unless it
  // is stored already; put and put_record differ only in what they write.
  Result<Digest> put_new(const Digest& digest, const std::function<Status(int fd)>& write);
  Result<std::string> read_whole(const Digest& digest, uint64_t max_bytes, std::string_view what);

  std::filesystem::path root_;
  std::mutex counter_mu_;
  uint64_t counter_ = 0;  // guarded by counter_mu_
};

// One zstd frame at level 19 (thread-local reusable context).
Result<std::string> zstd_compress(std::string_view bytes);
// All concatenated frames of a zstd stream. Output grows as data is really
// produced; frame headers' declared sizes are never trusted.
Result<std::string> zstd_decompress(std::string_view compressed);

}  // namespace qv
