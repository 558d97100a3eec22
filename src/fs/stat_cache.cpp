#include "fs/stat_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <tuple>
#include <utility>

#include "core/blob_store.h"

namespace qv {
namespace {

// Layout of a cache file (integers little-endian):
//   "QVSTAT02", key (32 bytes);
//   the fan-out directories of the store's blobs as the capture that wrote
//   the file saw them before it checked or stored any blob: the wall-clock
//   time of that look (i64, nanoseconds), then for each of the 256
//   directories a flag (u8: 1 when it was a directory), its inode (u64) and
//   ctime (i64, nanoseconds);
//   entry count (u64), then per entry: name length (u32), name bytes, dev,
//   ino, size (u64), mtime, ctime (i64, nanoseconds), mode (u32), digest
//   (32 bytes); last the SHA-256 of all bytes before it (32 bytes).
constexpr std::string_view kMagic = "QVSTAT02";
constexpr size_t kHashSize = 32;
// A cache file larger than this is not read (about 5 million entries).
constexpr uint64_t kMaxFileBytes = uint64_t{1} << 30;
constexpr uint32_t kMaxNameBytes = 1u << 20;
// An entry's part after its name: dev, ino, size, mtime, ctime, mode, digest.
constexpr size_t kFixedBytes = 5 * 8 + 4 + 32;
// Entries modified this close to the start of the capture that recorded them
// are not recorded: a change after their read could keep the same
// timestamps on a filesystem with coarse ones.
constexpr int64_t kRacyGuardNs = 1'000'000'000;
constexpr const char* kDirName = "stat-cache";
// A cache that is otherwise current is written again when more fan-out
// directories than this had to be checked blob by blob: each snapshot adds
// blobs to a few, and the file's view of them only ages.
constexpr size_t kUnsettledBeforeSave = 16;
constexpr size_t kSmallCache = 4096;

std::atomic<uint64_t> g_tmp_counter{0};

std::string sha256_raw(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != kHashSize) {
    std::abort();  // allocation failure inside libcrypto: no meaningful recovery
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

void store_u64(char* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void store_u32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u64(std::string& out, uint64_t v) {
  char b[8];
  store_u64(b, v);
  out.append(b, sizeof b);
}

// Bounds-checked reading of the bytes of a cache file.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool take(size_t n, std::string_view& out) {
    if (rest_.size() < n) return false;
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  bool u64(uint64_t& v) {
    std::string_view b;
    if (!take(8, b)) return false;
    v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return true;
  }
  bool u32(uint32_t& v) {
    std::string_view b;
    if (!take(4, b)) return false;
    v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return true;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1024;  // never a slot
}

// Whether the digest is "sha256:" and 64 lower-case hex digits, as this
// system writes them: only such are kept.
bool is_lower_hex_digest(const Digest& d) {
  if (!is_well_formed_digest(d.as_str())) return false;
  for (char c : d.hex()) {
    if (hex_value(c) < 0) return false;  // upper case included
  }
  return true;
}

int64_t ns_of(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

bool tree_order_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // A component that ends first sorts first: its '/' is below every name byte.
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

int64_t stat_cache_clock_ns() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return ns_of(ts);
}

FileStat file_stat(const struct stat& st) {
  FileStat f;
  f.dev = static_cast<uint64_t>(st.st_dev);
  f.ino = static_cast<uint64_t>(st.st_ino);
  f.size = static_cast<uint64_t>(st.st_size);
  f.mtime_ns = ns_of(st.st_mtim);
  f.ctime_ns = ns_of(st.st_ctim);
  f.mode = static_cast<uint32_t>(st.st_mode);
  return f;
}

// The store's fan-out directories blobs/sha256/{xx}, for the existence check
// of reused blobs. A directory unchanged (same inode and ctime, the latter
// older than the racy guard) since a capture that had checked every blob the
// cache names in it still holds them all: removing one would have changed
// its ctime. In the others, a directory the capture will look up many blobs
// in, compared with the entries it holds, is listed once; elsewhere each
// blob costs one fstatat of its own name. All of it is set up by prepare(),
// before any lookup, so lookups only read.
class StatCache::FanDirs {
 public:
  explicit FanDirs(UniqueFd blobs) : blobs_(std::move(blobs)) {}

  // Looks at every fan-out directory, then readies the checks of the `wanted`
  // blobs of each against what the capture that wrote the cache saw.
  void prepare(const std::array<size_t, 256>& wanted, const SlotStates& saved) {
    observed_.taken_ns = stat_cache_clock_ns();
    for (size_t slot = 0; slot < 256; ++slot) {
      struct stat st;
      const char name[3] = {kHexDigits[slot >> 4], kHexDigits[slot & 15], '\0'};
      if (::fstatat(blobs_.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        observed_.slots[slot] = SlotState{true, static_cast<uint64_t>(st.st_ino), ns_of(st.st_ctim)};
      }
    }
    for (size_t slot = 0; slot < 256; ++slot) {
      if (wanted[slot] == 0) continue;
      Fan& fan = fans_[slot];
      const SlotState& was = saved.slots[slot];
      const SlotState& now = observed_.slots[slot];
      if (was.present && now.present && was.ino == now.ino && was.ctime_ns == now.ctime_ns &&
          was.ctime_ns < saved.taken_ns - kRacyGuardNs) {
        fan.state = Fan::kTrusted;
        continue;
      }
      ++unsettled_;
      // Opened only to be checked and perhaps listed: holding 256 descriptors
      // through the capture could starve the reads of its files.
      const char name[3] = {kHexDigits[slot >> 4], kHexDigits[slot & 15], '\0'};
      UniqueFd fd(::openat(blobs_.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) continue;
      fan.state = Fan::kByName;
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) continue;
      // A blob's entry takes about 76 bytes of a directory: listing reads
      // every entry, so it pays when the lookups are a fair part of them.
      const uint64_t entries = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)) / 76;
      if (entries <= uint64_t{4} * wanted[slot] && list(fd.get(), fan.names)) fan.state = Fan::kListed;
    }
  }

  bool has_blob(std::string_view raw) const {
    if (raw.size() != kHashSize) return false;
    const Fan& fan = fans_[static_cast<unsigned char>(raw[0])];
    switch (fan.state) {
      case Fan::kTrusted:
        return true;
      case Fan::kListed: {
        Raw key;
        std::memcpy(key.data(), raw.data(), kHashSize);
        return std::binary_search(fan.names.begin(), fan.names.end(), key, raw_less);
      }
      case Fan::kByName: {
        const std::string hex = hex_encode(raw);
        const std::string rel = hex.substr(0, 2) + "/" + hex + ".zst";
        return is_blob_file(blobs_.get(), rel.c_str());
      }
      case Fan::kMissing:
        break;
    }
    return false;
  }

  const SlotStates& observed() const { return observed_; }
  // After the last lookup: the listed names go.
  void release_listings() {
    for (Fan& fan : fans_) fan.names = std::vector<Raw>();
  }
  // Directories with cached entries that had to be checked blob by blob.
  size_t unsettled() const { return unsettled_; }

 private:
  using Raw = std::array<unsigned char, kHashSize>;
  struct Fan {
    enum State { kMissing, kTrusted, kListed, kByName } state = kMissing;
    std::vector<Raw> names;  // sorted; the blobs of a listed directory
  };

  // Byte order, eight bytes at a time.
  static bool raw_less(const Raw& a, const Raw& b) {
    for (size_t i = 0; i < kHashSize; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x == y) continue;
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y;
    }
    return false;
  }

  // A link at a blob's name does not count as the blob.
  static bool is_blob_file(int dir, const char* name) {
    struct stat st;
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  }

  // The blobs named in dir; false when it cannot be read (then each lookup
  // asks for its own name).
  static bool list(int dir, std::vector<Raw>& out) {
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
      ::close(copy);
      return false;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> hold(d, ::closedir);
    try {
      for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
          if (errno != 0) return false;
          break;
        }
        const std::string_view name = e->d_name;
        if (name.size() != 2 * kHashSize + 4 || !name.ends_with(".zst")) continue;
        if (e->d_type != DT_REG && (e->d_type != DT_UNKNOWN || !is_blob_file(dir, e->d_name))) continue;
        Raw raw;
        bool ok = true;
        for (size_t i = 0; i < kHashSize && ok; ++i) {
          const int hi = hex_value(name[2 * i]), lo = hex_value(name[2 * i + 1]);
          ok = hi >= 0 && lo >= 0;
          raw[i] = static_cast<unsigned char>(ok ? hi * 16 + lo : 0);
        }
        if (ok) out.push_back(raw);
      }
      std::sort(out.begin(), out.end(), raw_less);
    } catch (const std::bad_alloc&) {
      out.clear();
      return false;
    }
    return true;
  }

  UniqueFd blobs_;
  std::array<Fan, 256> fans_;
  SlotStates observed_;
  size_t unsettled_ = 0;
};

StatCache::StatCache() = default;
StatCache::StatCache(StatCache&&) noexcept = default;
StatCache& StatCache::operator=(StatCache&&) noexcept = default;
StatCache::~StatCache() = default;

namespace {

// The cache file's name for a root: the SHA-256 of its identity, raw and as a name.
std::pair<std::string, std::string> cache_key(const struct stat& root_st, std::string_view root_text) {
  std::string identity = "qv stat cache of ";
  put_u64(identity, static_cast<uint64_t>(root_st.st_dev));
  put_u64(identity, static_cast<uint64_t>(root_st.st_ino));
  identity += root_text;
  std::string key = sha256_raw(identity);
  std::string name = hex_encode(key) + ".v2";
  return {std::move(key), std::move(name)};
}

}  // namespace

uint64_t StatCache::stored_bytes(const std::filesystem::path& store_root, const struct stat& root_st,
                                 std::string_view root_text) {
  auto dir = open_layout_dir(store_root, kDirName, false);
  if (!dir) return 0;
  struct stat st;
  if (::fstatat(dir->get(), cache_key(root_st, root_text).second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

StatCache StatCache::load(const std::filesystem::path& store_root, const struct stat& root_st,
                          std::string_view root_text) {
  StatCache cache;
  cache.store_root_ = store_root;
  std::tie(cache.key_, cache.file_name_) = cache_key(root_st, root_text);

  auto blobs = open_layout_dir(store_root, "blobs/sha256", false);
  if (!blobs) return cache;  // no blob can be checked: nothing is reused
  cache.fans_ = std::make_unique<FanDirs>(std::move(*blobs));
  auto dir = open_layout_dir(store_root, kDirName, false);
  if (!dir) return cache;
  UniqueFd fd(::openat(dir->get(), cache.file_name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return cache;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    return cache;
  }
  auto bytes = read_fd(fd.get());
  if (!bytes || bytes->size() < kMagic.size() + kHashSize || bytes->size() > kMaxFileBytes) return cache;
  std::string_view body(bytes->data(), bytes->size() - kHashSize);
  if (sha256_raw(body) != std::string_view(*bytes).substr(body.size())) return cache;  // damaged

  Reader r(body);
  std::string_view magic, key;
  uint64_t count = 0, taken = 0;
  SlotStates saved;
  if (!r.take(kMagic.size(), magic) || magic != kMagic || !r.take(kHashSize, key) || key != cache.key_ ||
      !r.u64(taken)) {
    return cache;
  }
  saved.taken_ns = static_cast<int64_t>(taken);
  for (SlotState& slot : saved.slots) {
    std::string_view flag;
    uint64_t ctime = 0;
    if (!r.take(1, flag) || !r.u64(slot.ino) || !r.u64(ctime)) return cache;
    slot.present = flag[0] == 1;
    slot.ctime_ns = static_cast<int64_t>(ctime);
  }
  if (!r.u64(count)) return cache;
  std::vector<Entry> entries;
  // Each entry takes at least 80 bytes: a count beyond that is not reserved.
  entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, body.size() / 80)));
  std::string_view previous;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t name_len = 0;
    std::string_view name, fixed;
    if (!r.u32(name_len) || name_len > kMaxNameBytes || !r.take(name_len, name) ||
        !r.take(kFixedBytes, fixed)) {
      return cache;
    }
    // find() walks the entries with a cursor: out of order, the file is not ours.
    if (i != 0 && !tree_order_less(previous, name)) return cache;
    previous = name;
    entries.push_back(Entry{static_cast<uint32_t>(name.data() - bytes->data()), name_len});
  }
  if (!r.done()) return cache;
  cache.bytes_ = std::move(*bytes);  // the offsets hold in the moved string
  cache.entries_ = std::move(entries);
  cache.saved_slots_ = saved;
  return cache;
}

void StatCache::prepare_all() {
  if (!fans_) return;
  std::array<size_t, 256> wanted{};
  for (const Entry& e : entries_) ++wanted[static_cast<unsigned char>(raw_digest_of(e)[0])];
  fans_->prepare(wanted, saved_slots_);
}

bool StatCache::worth_saving() const {
  if (!fans_ || fans_->unsettled() == 0) return false;
  // A small file costs less to write than checking its blobs one by one.
  return fans_->unsettled() > kUnsettledBeforeSave || entries_.size() <= kSmallCache;
}

std::string_view StatCache::raw_digest_of(const Entry& e) const {
  return std::string_view(bytes_).substr(size_t{e.at} + e.name_len + kFixedBytes - kHashSize, kHashSize);
}

FileStat StatCache::stat_of(const Entry& e) const {
  // Validated as a whole by load: the fixed part is all there.
  Reader r(std::string_view(bytes_).substr(size_t{e.at} + e.name_len, kFixedBytes - kHashSize));
  FileStat f;
  uint64_t mtime = 0, ctime = 0;
  (void)(r.u64(f.dev) && r.u64(f.ino) && r.u64(f.size) && r.u64(mtime) && r.u64(ctime) && r.u32(f.mode));
  f.mtime_ns = static_cast<int64_t>(mtime);
  f.ctime_ns = static_cast<int64_t>(ctime);
  return f;
}

size_t StatCache::find(std::string_view rel, size_t& cursor) const {
  while (cursor < entries_.size() && tree_order_less(name_of(entries_[cursor]), rel)) ++cursor;
  if (cursor < entries_.size() && name_of(entries_[cursor]) == rel) return cursor++;
  return kNone;
}

std::optional<Digest> StatCache::lookup(size_t index, const FileStat& st) const {
  if (!fans_ || index >= entries_.size()) return std::nullopt;
  const Entry& e = entries_[index];
  // The blob must still be there (a store may be pruned or copied without it).
  if (stat_of(e) != st || !fans_->has_blob(raw_digest_of(e))) return std::nullopt;
  return Digest::from_text(std::string(kDigestPrefix) + hex_encode(raw_digest_of(e)));
}

StatCache::Saver StatCache::begin_save(int64_t started_ns, size_t expected_bytes) const {
  Saver saver;
  if (key_.empty()) return saver;
  saver.started_ns_ = started_ns;
  try {
    std::string& out = saver.out_;
    out.reserve(64 + 256 * 17 + expected_bytes);
    out += kMagic;
    out += key_;
    // What prepare_all saw; without it, nothing is trusted next time.
    const SlotStates seen = fans_ ? fans_->observed() : SlotStates{};
    put_u64(out, static_cast<uint64_t>(seen.taken_ns));
    for (const SlotState& slot : seen.slots) {
      out.push_back(slot.present ? '\x01' : '\x00');
      put_u64(out, slot.ino);
      put_u64(out, static_cast<uint64_t>(slot.ctime_ns));
    }
    saver.count_at_ = out.size();
    put_u64(out, 0);
    saver.ok_ = true;
  } catch (const std::bad_alloc&) {
    saver.out_ = std::string();  // out of memory: no cache this time
  }
  return saver;
}

void StatCache::Saver::add(std::string_view rel, const FileStat& s, const Digest& digest) {
  if (!ok_) return;
  if (s.mtime_ns >= started_ns_ - kRacyGuardNs || s.ctime_ns >= started_ns_ - kRacyGuardNs) return;
  if (rel.size() > kMaxNameBytes || !is_lower_hex_digest(digest)) return;
  char head[4];
  store_u32(head, static_cast<uint32_t>(rel.size()));
  char tail[5 * 8 + 4 + kHashSize];
  store_u64(tail, s.dev);
  store_u64(tail + 8, s.ino);
  store_u64(tail + 16, s.size);
  store_u64(tail + 24, static_cast<uint64_t>(s.mtime_ns));
  store_u64(tail + 32, static_cast<uint64_t>(s.ctime_ns));
  store_u32(tail + 40, s.mode);
  const std::string_view hex = digest.hex();
  for (size_t i = 0; i < kHashSize; ++i) {
    tail[44 + i] = static_cast<char>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
  }
  try {
    out_.append(head, sizeof head);
    out_ += rel;
    out_.append(tail, sizeof tail);
    ++count_;
  } catch (const std::bad_alloc&) {
    ok_ = false;
    out_ = std::string();
  }
}

void StatCache::release_entries() {
  entries_ = std::vector<Entry>();
  bytes_ = std::string();
  if (fans_) fans_->release_listings();
}

void StatCache::finish_save(Saver saver) const noexcept {
  try {
    write_file(std::move(saver));
  } catch (const std::bad_alloc&) {
    // out of memory: the next capture reads more
  }
}

void StatCache::write_file(Saver saver) const {
  if (!saver.ok_) return;
  std::string out = std::move(saver.out_);
  store_u64(out.data() + saver.count_at_, saver.count_);
  try {
    out += sha256_raw(out);
  } catch (const std::bad_alloc&) {
    return;
  }
  if (out.size() > kMaxFileBytes) return;

  auto dir = open_layout_dir(store_root_, kDirName, true);
  if (!dir) return;
  std::string tmp = file_name_ + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++g_tmp_counter);
  UniqueFd fd(::openat(dir->get(), tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return;
  // No flush: a cache lost or cut short by a crash fails its checksum and
  // only costs full reads.
  if (!write_all(fd.get(), out) || !fd.close() ||
      ::renameat(dir->get(), tmp.c_str(), dir->get(), file_name_.c_str()) != 0) {
    ::unlinkat(dir->get(), tmp.c_str(), 0);
  }
}

}  // namespace qv
