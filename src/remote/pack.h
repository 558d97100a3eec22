// The registry form of store blobs: packs of compressed blobs and their index.
// docs/remote.md describes both formats.
//
// A pack is the concatenation of store blob files: each entry is the zstd
// stream of one blob, exactly as the store keeps it in "{hex}.zst". The index
// (JSON, zstd-compressed in the registry) lists, per blob, the pack it is in,
// its offset and its length, and which of the blobs are image manifests.
//
// Values and functions here are thread-compatible; a BlobVerifier or a
// PackReceiver is used by one thread.
#pragma once

#include <openssl/evp.h>
#include <zstd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.h"
#include "core/error.h"
#include "remote/blob_import.h"

namespace qv::remote {

inline constexpr std::string_view kIndexKind = "qivara.pack.index.v1";

struct PackEntry {
  Digest blob;
  uint32_t pack = 0;  // position in PackIndex::packs
  uint64_t offset = 0;
  uint64_t length = 0;
  friend bool operator==(const PackEntry&, const PackEntry&) = default;
};

struct PackIndex {
  std::vector<std::string> packs;  // registry digests of the packs
  std::vector<Digest> images;      // entries that are image manifests
  std::vector<PackEntry> entries;
  friend bool operator==(const PackIndex&, const PackIndex&) = default;
};

std::string encode_index(const PackIndex& index);
// Checks the structure: known kind, well-formed digests, pack numbers in
// range, images among the entries. Entry bounds need the pack sizes:
// check_index_bounds.
Result<PackIndex> decode_index(std::string_view text);
// Entries inside their packs and not overlapping; sizes[i] is the size of packs[i].
Status check_index_bounds(const PackIndex& index, const std::vector<uint64_t>& sizes);

// The index as stored in the registry: one zstd frame, and back (the
// decompressed size capped, since the bytes come from outside).
Result<std::string> compress_index(std::string_view text);
Result<std::string> decompress_index(std::string_view compressed, size_t max_bytes);

// SHA-256 over streamed bytes.
class StreamHash {
 public:
  StreamHash();
  ~StreamHash();
  StreamHash(const StreamHash&) = delete;
  StreamHash& operator=(const StreamHash&) = delete;
  void update(std::string_view bytes);
  std::string hex();  // finishes; the object is reset for new input

 private:
  EVP_MD_CTX* ctx_;
};

// Decompresses a blob's zstd stream as it arrives and hashes the output, so
// a blob is checked against its name without holding it in memory.
class BlobVerifier {
 public:
  BlobVerifier();
  ~BlobVerifier();
  BlobVerifier(const BlobVerifier&) = delete;
  BlobVerifier& operator=(const BlobVerifier&) = delete;

  void reset();
  // keep: receives the decompressed bytes too, up to keep_max (more fails).
  Status feed(std::string_view compressed, std::string* keep = nullptr, size_t keep_max = 0);
  // The digest of everything decompressed; fails when the input ended inside a frame.
  Result<Digest> finish();

 private:
  ZSTD_DCtx* dctx_;
  StreamHash hash_;
  bool in_frame_ = false;
  bool any_input_ = false;
  std::string scratch_;
};

// Checks a store blob's compressed bytes against its digest ("{what}: blob
// {d} hashes to {x}" as Integrity otherwise).
Status verify_compressed_blob(const Digest& digest, std::string_view compressed, std::string_view what);

// Receives one pack as it downloads and imports the entries it is given:
// each is verified while it is written to its temporary file and kept only
// when it hashes to its name. Entries flagged as images are not written but
// handed to on_image (their order of writing is the caller's). The whole
// pack is checked against its registry digest and size as well.
class PackReceiver {
 public:
  struct Wanted {
    Digest blob;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool image = false;
  };
  PackReceiver(std::string pack_digest, uint64_t size, std::vector<Wanted> wanted, BlobImporter& importer,
               std::function<void(const Digest&, std::string)> on_image);
  ~PackReceiver();
  PackReceiver(const PackReceiver&) = delete;
  PackReceiver& operator=(const PackReceiver&) = delete;
  Status feed(std::string_view chunk);
  // After the last byte: checks size and digest, commits the imported blobs.
  Result<uint64_t> finish();

 private:
  Status finish_entry();

  std::string pack_digest_;
  uint64_t size_;
  std::vector<Wanted> wanted_;  // sorted by offset
  BlobImporter& importer_;
  std::function<void(const Digest&, std::string)> on_image_;
  StreamHash pack_hash_;
  BlobVerifier verifier_;
  uint64_t pos_ = 0;
  size_t next_ = 0;  // the entry being received or next to come
  bool in_entry_ = false;
  std::optional<BlobImporter::Pending> pending_;
  std::string image_bytes_;
};

}  // namespace qv::remote
