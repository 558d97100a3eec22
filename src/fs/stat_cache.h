// Stat cache: for each captured root, inside the store the capture writes to,
// the metadata (device, inode, size, mtime, ctime, mode) and digest of every
// regular file the last capture stored, so that the next capture of that root
// reuses the digest of a file whose metadata is unchanged instead of reading it.
//
// It never yields a wrong digest: an entry is used only when all six values
// match what the walk sees now and the blob is still in the store; entries
// modified within a second before the capture that recorded them started
// ("racily clean": a later change could keep the same timestamp) are not
// recorded. A missing, stale, damaged or foreign cache file only costs full
// reads. Files live in {store}/stat-cache/, one per root (keyed by the root's
// device, inode and path text), written to a temporary name and renamed, so a
// killed capture leaves the old file or the new one; concurrent captures of
// one root each write a complete file and the last rename wins. Any of them
// may be deleted at any time.
//
// Thread-safety: lookup may be called from several threads at once; load and
// save from one.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/digest.h"
#include "core/file_util.h"

namespace qv {

struct FileStat {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint32_t mode = 0;
  friend bool operator==(const FileStat&, const FileStat&) = default;
};

FileStat file_stat(const struct stat& st);

// One regular file as a capture stored it.
struct StatRecord {
  std::string rel;  // raw name bytes below the root, joined with '/'
  FileStat stat;    // as fstat gave it for the bytes that were hashed
  Digest digest;
};

class StatCache {
 public:
  // The cache of the root (opened, with metadata root_st, from the path
  // root_text) kept in the store at store_root. Never fails: anything that
  // cannot be read gives an empty cache.
  static StatCache load(const std::filesystem::path& store_root, const struct stat& root_st, std::string_view root_text);

  // The digest recorded for rel if its metadata is exactly st and its blob
  // is still stored.
  std::optional<Digest> lookup(const std::string& rel, const FileStat& st) const;

  // Replaces the root's cache file by these records, leaving out those
  // modified less than a second before started_ns (wall-clock nanoseconds
  // taken before the capture's walk). Failures are ignored: the next capture
  // then reads more.
  void save(const std::vector<StatRecord>& records, int64_t started_ns) const;

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    FileStat stat;
    Digest digest;
  };
  std::filesystem::path store_root_;
  std::string key_;  // raw SHA-256 of the root's identity
  std::string file_name_;
  std::unordered_map<std::string, Entry> entries_;
  UniqueFd blobs_dir_;  // blobs/sha256 of the store, for the existence check
};

}  // namespace qv
