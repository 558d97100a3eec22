#include "fs/stat_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/blob_store.h"

namespace qv {
namespace {

// Layout of a cache file (integers little-endian):
//   "QVSTAT01", key (32 bytes), entry count (u64), then per entry:
//   name length (u32), name bytes, dev, ino, size (u64), mtime, ctime (i64,
//   nanoseconds), mode (u32), digest (32 bytes); last the SHA-256 of all
//   bytes before it (32 bytes).
constexpr std::string_view kMagic = "QVSTAT01";
constexpr size_t kHashSize = 32;
// A cache file larger than this is not read (about 5 million entries).
constexpr uint64_t kMaxFileBytes = uint64_t{1} << 30;
constexpr uint32_t kMaxNameBytes = 1u << 20;
// Entries modified this close to the start of the capture that recorded them
// are not recorded: a change after their read could keep the same
// timestamps on a filesystem with coarse ones.
constexpr int64_t kRacyGuardNs = 1'000'000'000;
constexpr const char* kDirName = "stat-cache";

std::atomic<uint64_t> g_tmp_counter{0};

std::string sha256_raw(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != kHashSize) {
    std::abort();  // allocation failure inside libcrypto: no meaningful recovery
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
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

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The digest's own text when it is "sha256:" and 64 lower-case hex digits;
// something else otherwise.
std::string compute_digest_text_check(const Digest& d) {
  std::string_view hex = d.hex();
  if (!is_well_formed_digest(d.as_str()) || hex.size() != 2 * kHashSize) return {};
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return d.as_str();
}

int64_t ns_of(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

}  // namespace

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

StatCache StatCache::load(const std::filesystem::path& store_root, const struct stat& root_st,
                          std::string_view root_text) {
  StatCache cache;
  cache.store_root_ = store_root;
  std::string identity = "qv stat cache of ";
  put_u64(identity, static_cast<uint64_t>(root_st.st_dev));
  put_u64(identity, static_cast<uint64_t>(root_st.st_ino));
  identity += root_text;
  cache.key_ = sha256_raw(identity);
  cache.file_name_ = hex_encode(cache.key_) + ".v1";

  auto blobs = open_layout_dir(store_root, "blobs/sha256", false);
  if (!blobs) return cache;  // no blob can be checked: nothing is reused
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
  std::string_view magic, key, name, digest;
  uint64_t count = 0;
  if (!r.take(kMagic.size(), magic) || magic != kMagic || !r.take(kHashSize, key) || key != cache.key_ ||
      !r.u64(count)) {
    return cache;
  }
  std::unordered_map<std::string, Entry> entries;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t name_len = 0;
    Entry e;
    uint64_t mtime = 0, ctime = 0;
    if (!r.u32(name_len) || name_len > kMaxNameBytes || !r.take(name_len, name) || !r.u64(e.stat.dev) ||
        !r.u64(e.stat.ino) || !r.u64(e.stat.size) || !r.u64(mtime) || !r.u64(ctime) || !r.u32(e.stat.mode) ||
        !r.take(kHashSize, digest)) {
      return cache;
    }
    e.stat.mtime_ns = static_cast<int64_t>(mtime);
    e.stat.ctime_ns = static_cast<int64_t>(ctime);
    e.digest = Digest::from_text(std::string(kDigestPrefix) + hex_encode(digest));
    entries.insert_or_assign(std::string(name), std::move(e));
  }
  if (!r.done()) return cache;
  cache.entries_ = std::move(entries);
  cache.blobs_dir_ = std::move(*blobs);
  return cache;
}

std::optional<Digest> StatCache::lookup(const std::string& rel, const FileStat& st) const {
  if (!blobs_dir_) return std::nullopt;
  auto it = entries_.find(rel);
  if (it == entries_.end() || it->second.stat != st) return std::nullopt;
  // The blob must still be there (a store may be pruned or copied without it).
  std::string_view hex = it->second.digest.hex();
  std::string blob_rel(hex.substr(0, 2));
  blob_rel += '/';
  blob_rel += hex;
  blob_rel += ".zst";
  UniqueFd fd(open_beneath(blobs_dir_.get(), blob_rel, O_PATH));
  if (!fd) return std::nullopt;
  return it->second.digest;
}

void StatCache::save(const std::vector<StatRecord>& records, int64_t started_ns) const {
  if (key_.empty()) return;
  std::string out;
  try {
    out.reserve(64 + records.size() * 96);
    out += kMagic;
    out += key_;
    const size_t count_at = out.size();
    put_u64(out, 0);
    uint64_t count = 0;
    for (const auto& rec : records) {
      const FileStat& s = rec.stat;
      if (s.mtime_ns >= started_ns - kRacyGuardNs || s.ctime_ns >= started_ns - kRacyGuardNs) continue;
      // Only digests as this system writes them (lower-case hex) are kept.
      if (rec.rel.size() > kMaxNameBytes || rec.digest.as_str() != compute_digest_text_check(rec.digest)) continue;
      put_u32(out, static_cast<uint32_t>(rec.rel.size()));
      out += rec.rel;
      put_u64(out, s.dev);
      put_u64(out, s.ino);
      put_u64(out, s.size);
      put_u64(out, static_cast<uint64_t>(s.mtime_ns));
      put_u64(out, static_cast<uint64_t>(s.ctime_ns));
      put_u32(out, s.mode);
      std::string_view hex = rec.digest.hex();
      for (size_t i = 0; i < kHashSize; ++i) out.push_back(static_cast<char>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1])));
      ++count;
    }
    std::string count_bytes;
    put_u64(count_bytes, count);
    out.replace(count_at, 8, count_bytes);
    out += sha256_raw(out);
  } catch (const std::exception&) {
    return;  // out of memory: no cache this time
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
