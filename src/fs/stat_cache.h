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
// Thread-safety: lookup may be called from several threads at once; load,
// prepare_all, find and save from one.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The wall clock, in nanoseconds, that file times are compared with.
int64_t stat_cache_clock_ns();

// The order a capture walks a tree in: paths compared component by component
// as raw bytes, so a directory comes right before what is below it.
bool tree_order_less(std::string_view a, std::string_view b);

// One regular file as a capture stored it.
struct StatRecord {
  std::string rel;  // raw name bytes below the root, joined with '/'
  FileStat stat;    // as fstat gave it for the bytes that were hashed
  Digest digest;
};

class StatCache {
 public:
  StatCache();
  StatCache(StatCache&&) noexcept;
  StatCache& operator=(StatCache&&) noexcept;
  ~StatCache();

  // The cache of the root (opened, with metadata root_st, from the path
  // root_text) kept in the store at store_root. Never fails: anything that
  // cannot be read gives an empty cache.
  static StatCache load(const std::filesystem::path& store_root, const struct stat& root_st, std::string_view root_text);
  // The size of that root's cache file (0 when there is none): what loading
  // it will cost.
  static uint64_t stored_bytes(const std::filesystem::path& store_root, const struct stat& root_st,
                               std::string_view root_text);

  static constexpr size_t kNone = static_cast<size_t>(-1);
  // The index of the entry named rel, or kNone. Entries are kept in tree
  // order (components compared as raw bytes, a directory before what is
  // below it), the order a walk yields paths in: asked in that order, with
  // one cursor (starting at 0) per walk, the whole walk costs one pass.
  size_t find(std::string_view rel, size_t& cursor) const;

  // Readies the existence checks of the blobs of all entries: once, before
  // any lookup.
  void prepare_all();

  // The digest recorded at index if its metadata is exactly st and its blob
  // is still stored. May be called from several threads at once.
  std::optional<Digest> lookup(size_t index, const FileStat& st) const;

  // Replaces the root's cache file by the records added to a Saver, leaving
  // out those modified less than a second before started_ns (taken with
  // stat_cache_clock_ns before the capture's walk). Failures are ignored:
  // the next capture then reads more.
  class Saver {
   public:
    void add(std::string_view rel, const FileStat& stat, const Digest& digest);
    size_t size() const { return out_.size(); }  // bytes so far

   private:
    friend class StatCache;
    std::string out_;
    size_t count_at_ = 0;
    uint64_t count_ = 0;
    int64_t started_ns_ = 0;
    bool ok_ = false;
  };
  // expected_bytes: about 84 plus the name's length per record.
  Saver begin_save(int64_t started_ns, size_t expected_bytes) const;
  // May run on another thread than the capture's lookups and saves.
  void finish_save(Saver saver) const noexcept;

  // Frees the entries once no more lookups are to come (saving still works).
  void release_entries();

  size_t size() const { return entries_.size(); }

  // Whether the file is worth writing again although its entries are all
  // current: after prepare_all, too many fan-out directories of the store
  // had changed since it was written.
  bool worth_saving() const;

  // A fan-out directory of the blob store as seen at one time.
  struct SlotState {
    bool present = false;  // a directory (not a link) was there
    uint64_t ino = 0;
    int64_t ctime_ns = 0;
  };
  struct SlotStates {
    int64_t taken_ns = 0;  // wall clock, just before the look
    std::array<SlotState, 256> slots{};
  };

 private:
  void write_file(Saver saver) const;

  // Where an entry's record starts in bytes_ (its name; the metadata and the
  // digest follow it): a cache of a large tree stays one copy of its file.
  struct Entry {
    uint32_t at;
    uint32_t name_len;
  };
  std::string_view name_of(const Entry& e) const { return std::string_view(bytes_).substr(e.at, e.name_len); }
  std::string_view raw_digest_of(const Entry& e) const;
  FileStat stat_of(const Entry& e) const;
  class FanDirs;
  std::filesystem::path store_root_;
  std::string key_;  // raw SHA-256 of the root's identity
  std::string file_name_;
  std::string bytes_;  // the cache file as read
  std::vector<Entry> entries_;
  std::unique_ptr<FanDirs> fans_;  // the store's fan-out directories, for the existence check
  SlotStates saved_slots_;         // as the file recorded them
};
}  // namespace qv
