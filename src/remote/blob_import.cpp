#include "remote/blob_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "remote/pack.h"

namespace qv::remote {
namespace {

// Temporary names carry the process id and a process-wide counter; the
// exclusive create moves on to the next number should a name be taken (by
// the store's own writer, which counts separately).
std::atomic<uint64_t> g_counter{0};

}  // namespace

BlobImporter::~BlobImporter() {
  for (const Kept& k : kept_) ::unlink(k.temp_path.c_str());
}

Result<BlobImporter::Pending> BlobImporter::begin(const Digest& digest) {
  auto path = blob_path(root_, digest);
  if (!path) return std::unexpected(path.error());
  QV_TRY(make_dirs(path->parent_path()));
  std::string base = path->native();
  base.resize(base.size() - 3);  // "{hex}." stays, "zst" goes
  base += "tmp." + std::to_string(::getpid()) + ".";
  Pending p;
  p.digest_ = digest;
  p.final_path_ = std::move(*path);
  for (;;) {
    p.temp_path_ = base + std::to_string(++g_counter);
    p.fd_.reset(::open(p.temp_path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
    if (p.fd_) break;
    if (errno == EINTR || errno == EEXIST) continue;
    return errno_error(errno);
  }
  return p;
}

Status BlobImporter::keep(Pending&& p) {
  Status closed = p.fd_.close();
  if (!closed) {
    ::unlink(p.temp_path_.c_str());
    return closed;
  }
  kept_.push_back(Kept{std::move(p.temp_path_), std::move(p.final_path_)});
  return {};
}

void BlobImporter::discard(Pending&& p) {
  p.fd_.reset();
  ::unlink(p.temp_path_.c_str());
}

Result<uint64_t> BlobImporter::commit() {
  if (kept_.empty()) return uint64_t{0};
  UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return errno_error(errno);
  // One flush of the file system for the whole batch instead of one per
  // blob: the contents are on disk before any of them gets its final name.
  if (::syncfs(root.get()) != 0) return errno_error(errno);
  uint64_t n = 0;
  std::vector<Kept> kept = std::move(kept_);
  kept_.clear();
  Status failed;
  for (Kept& k : kept) {
    if (failed) {  // no rename has failed yet
      if (::rename(k.temp_path.c_str(), k.final_path.c_str()) == 0) {
        ++n;
        continue;
      }
      failed = errno_error(errno);
    }
    ::unlink(k.temp_path.c_str());
  }
  // The new names survive a crash before anything refers to them.
  if (::syncfs(root.get()) != 0 && failed) failed = errno_error(errno);
  if (!failed) return std::unexpected(failed.error());
  return n;
}

Status import_compressed_blob(const std::filesystem::path& root, const Digest& digest, std::string_view compressed) {
  QV_TRY(verify_compressed_blob(digest, compressed, "import"));
  BlobImporter importer(root);
  auto pending = importer.begin(digest);
  if (!pending) return std::unexpected(pending.error());
  if (Status s = pending->write(compressed); !s) {
    importer.discard(std::move(*pending));
    return s;
  }
  QV_TRY(importer.keep(std::move(*pending)));
  auto n = importer.commit();
  if (!n) return std::unexpected(n.error());
  return {};
}

}  // namespace qv::remote
