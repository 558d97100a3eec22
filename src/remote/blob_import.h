// Writing blobs that arrive already compressed into a store, by the store's
// own protocol: each goes to "{hex}.tmp.{pid}.{n}" beside its final name
// (created exclusively), and only a blob whose content was checked against
// its digest is renamed onto "{hex}.zst". Durability is batched: commit()
// flushes the file system once before the renames and once after them, so a
// crash leaves either no final name or a complete file under it.
//
// Not thread-safe; one importer per thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.h"
#include "core/error.h"
#include "core/file_util.h"

namespace qv::remote {

class BlobImporter {
 public:
  explicit BlobImporter(std::filesystem::path root) : root_(std::move(root)) {}
  ~BlobImporter();  // removes temporaries neither kept nor committed
  BlobImporter(const BlobImporter&) = delete;
  BlobImporter& operator=(const BlobImporter&) = delete;

  // A temporary file for the compressed bytes of `digest`.
  class Pending {
   public:
    Status write(std::string_view compressed) { return write_all(fd_.get(), compressed); }

   private:
    friend class BlobImporter;
    Digest digest_;
    std::filesystem::path final_path_;
    std::string temp_path_;
    UniqueFd fd_;
  };
  Result<Pending> begin(const Digest& digest);
  // The content was verified: the file is closed and renamed at the next commit().
  Status keep(Pending&& pending);
  void discard(Pending&& pending);

  // Flushes the kept files, renames them into place and flushes the names.
  // Returns how many blobs were committed.
  Result<uint64_t> commit();

 private:
  struct Kept {
    std::string temp_path;
    std::filesystem::path final_path;
  };
  std::filesystem::path root_;
  std::vector<Kept> kept_;
};

// One compressed blob, verified (decompressed and hashed) before it is
// written: the whole import of a blob held in memory.
Status import_compressed_blob(const std::filesystem::path& root, const Digest& digest, std::string_view compressed);

}  // namespace qv::remote
