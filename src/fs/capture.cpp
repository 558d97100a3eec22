#include "fs/capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/file_util.h"
#include "core/fs_tree.h"
#include "fs/stat_cache.h"
#include "fs/worker_pool.h"

namespace qv {
namespace {

// Directories the walk keeps open at once. Deeper ones are opened again from
// the nearest open ancestor, one name at a time, when they are needed.
constexpr size_t kMaxHeldDirs = 64;
// Files up to this size are read into memory and stored in one go; larger
// ones are hashed and compressed as a stream from their descriptor.
constexpr uint64_t kStreamFrom = uint64_t{8} << 20;
// Reads of a file that keeps changing under us before the capture gives up.
constexpr int kReadAttempts = 3;

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Entries whose path is at least this long have their metadata read during
// the walk, from their open directory, rather than looked up again later.
constexpr size_t kDeferBelow = PATH_MAX - 1;
// A stat cache file of this size or more (about 10,000 files) is read, and
// written, on a thread of its own beside the capture's other work.
constexpr uint64_t kBackgroundCacheBytes = uint64_t{1} << 20;

// One path the walk produced, with the metadata the walk read relative to the
// open parent directory.
struct WalkItem {
  std::string rel;   // raw name bytes below the root, joined with '/'
  FileStat st;  // as lstat gave it; valid when err == 0 and not pending
  int err = 0;       // errno of a failed metadata query
  // The walk knew only the entry's type (from the listing); its metadata is
  // read after the walk, on every worker (stat_pending_items).
  bool pending = false;
  bool gone = false;  // vanished or swapped for a directory or a special file since it was listed
};

bool is_file(const WalkItem& item) { return item.err == 0 && !item.gone && S_ISREG(item.st.mode); }

struct Child {
  std::string name;
  struct stat st{};  // only the type bits while pending or typed_only
  int err = 0;
  bool pending = false;     // a file or link whose metadata is read after the walk
  bool typed_only = false;  // a directory known from the listing; its metadata comes from opening it
};

struct Frame {
  std::string name;  // the directory's own name (empty for the root)
  UniqueFd fd;       // open while it may still be needed and room is left
  std::vector<Child> children;
  size_t next = 0;
  size_t pending_dirs = 0;  // children that are directories not yet entered
  size_t rel_len = 0;       // length of the directory's rel path plus its '/' (0 for the root)
  dev_t dev = 0;
  ino_t ino = 0;
};

bool is_kept_type(mode_t mode) { return S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode); }

// Raw name bytes shown readably: valid UTF-8 as is, other bytes as \xNN.
std::string shown_name(std::string_view raw) {
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    auto c = static_cast<unsigned char>(raw[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len != 0 && i + len <= raw.size() && is_valid_utf8(raw.substr(i, len))) {
      out.append(raw.substr(i, len));
      i += len;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
    ++i;
  }
  return out;
}

std::unexpected<CoreError> walk_error(const std::string& full, int err) {
  return io_error("IO error for operation on " + lossy_utf8(full) + ": " + errno_text(err));
}

class Walker {
 public:
  explicit Walker(const CaptureOptions& options) : options_(options) {
    prefix_ = options.root.native();
    if (!prefix_.empty() && prefix_.back() != '/') prefix_ += '/';
  }

  // The entries below the root in tree order. A vanished entry or a directory
  // the process may not read is left out (the latter as an entry without
  // content); any other failure to open or list a directory fails the walk.
  // Opens the root: true when there is one to walk. The root is followed even
  // when it is a link. A missing root, one that is no directory, or one the
  // process may not read gives no entries.
  Result<bool> open_root() {
    if (excluded(options_.root.native())) return false;
    const char* root_path = options_.root.empty() ? "." : options_.root.c_str();
    root_.reset(::open(root_path, kDirOpenFlags));
    if (!root_) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR || err == EACCES) return false;
      return walk_error(options_.root.native(), err);
    }
    if (::fstat(root_.get(), &root_st_) != 0) return walk_error(options_.root.native(), errno);
    return true;
  }

  // After open_root gave true.
  Result<std::vector<WalkItem>> run() {
    std::vector<WalkItem> items;
    const struct stat& st = root_st_;
    std::vector<Frame> stack;
    std::string rel;
    QV_TRY(push_frame(stack, UniqueFd(), std::string(), rel, st));
    while (!stack.empty()) {
      if (cancel_requested(options_.progress)) return items;  // the caller sees the flag
      Frame& top = stack.back();
      if (top.next == top.children.size()) {
        if (top.fd) --held_;
        stack.pop_back();
        continue;
      }
      Child& c = top.children[top.next++];
      rel.resize(top.rel_len);
      if (top.rel_len != 0) rel.back() = '/';
      rel += c.name;
      items.push_back(WalkItem{rel, file_stat(c.st), c.err, c.pending});
      if (c.err != 0 || !S_ISDIR(c.st.st_mode)) continue;
      --top.pending_dirs;
      if (options_.follow_links && is_ancestor(stack, c.st)) {
        items.pop_back();  // a link loop: reported by the walk, so dropped
        continue;
      }
      auto parent = frame_fd(stack, stack.size() - 1);
      if (!parent) return std::unexpected(parent.error());
      if (*parent < 0) {
        // The directory being listed was replaced since: what is left of it
        // is gone from this path.
        items.pop_back();
        stack.back().next = stack.back().children.size();
        continue;
      }
      UniqueFd fd(::openat(*parent, c.name.c_str(), kDirOpenFlags | (options_.follow_links ? 0 : O_NOFOLLOW)));
      const int err = fd ? 0 : errno;
      // A directory that may not be read is kept as an entry without
      // content; when the listing gave only its type, its metadata is read now.
      bool denied_kept = err == EACCES && !c.typed_only;
      if (err == EACCES && c.typed_only) {
        struct stat st;
        denied_kept = ::fstatat(*parent, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        if (denied_kept) items.back().st = file_stat(st);
      }
      if (stack.back().pending_dirs == 0) release_fd(stack.back());
      if (!fd) {
        if (denied_kept) continue;
        // Vanished, or swapped for a link or a file since it was listed: left
        // out, never followed.
        if (err == EACCES) {
          items.pop_back();
          continue;
        }
        if (err == ENOENT || err == ELOOP || err == ENOTDIR) {
          items.pop_back();
          continue;
        }
        return walk_error(prefix_ + rel, err);
      }
      struct stat opened;
      if (::fstat(fd.get(), &opened) != 0) return walk_error(prefix_ + rel, errno);
      // What is open now is a directory below the root; if it is not the one
      // listed, it replaced it in the meantime, and its own metadata counts.
      items.back().st = file_stat(opened);
      QV_TRY(push_frame(stack, std::move(fd), c.name, rel, opened));
    }
    return items;
  }

  const std::string& prefix() const { return prefix_; }
  int root_fd() const { return root_.get(); }
  const struct stat& root_stat() const { return root_st_; }

 private:
  bool excluded(const std::string& full) const {
    if (options_.excludes.empty()) return false;
    std::string text = lossy_utf8(full);
    for (const auto& pattern : options_.excludes) {
      if (text.find(pattern) != std::string::npos) return true;
    }
    return false;
  }

  static bool is_ancestor(const std::vector<Frame>& stack, const struct stat& st) {
    for (const auto& f : stack) {
      if (f.dev == st.st_dev && f.ino == st.st_ino) return true;
    }
    return false;
  }

  void release_fd(Frame& f) {
    if (f.fd) {
      f.fd.reset();
      --held_;
    }
  }

  // The descriptor of stack[k], opened again from its nearest open ancestor
  // when it was closed; -1 when the path no longer leads to that directory.
  Result<int> frame_fd(std::vector<Frame>& stack, size_t k) {
    if (k == 0) return root_.get();
    if (stack[k].fd) return stack[k].fd.get();
    // stack[0] is the root, always open; find the first closed frame below
    // the deepest open ancestor of k.
    size_t j = k;
    while (j > 1 && !stack[j - 1].fd) --j;
    int cur = j == 1 ? root_.get() : stack[j - 1].fd.get();
    UniqueFd step;
    for (; j <= k; ++j) {
      const int nofollow = options_.follow_links ? 0 : O_NOFOLLOW;
      UniqueFd fd(::openat(cur, stack[j].name.c_str(), kDirOpenFlags | nofollow));
      struct stat st;
      if (!fd) {
        int err = errno;
        if (err == ENOENT || err == ELOOP || err == ENOTDIR || err == EACCES) return -1;
        return walk_error(prefix_ + rel_of(stack, j), err);
      }
      if (::fstat(fd.get(), &st) != 0) return walk_error(prefix_ + rel_of(stack, j), errno);
      if (st.st_dev != stack[j].dev || st.st_ino != stack[j].ino) return -1;
      step = std::move(fd);
      cur = step.get();
    }
    stack[k].fd = std::move(step);
    ++held_;
    evict(stack);
    return stack[k].fd.get();
  }

  static std::string rel_of(const std::vector<Frame>& stack, size_t k) {
    std::string rel;
    for (size_t j = 1; j <= k; ++j) {
      if (j > 1) rel += '/';
      rel += stack[j].name;
    }
    return rel;
  }

  // Keeps the open descriptors within kMaxHeldDirs, closing the shallowest
  // first: the deepest are the ones the walk needs next.
  void evict(std::vector<Frame>& stack) {
    for (size_t j = 1; held_ > kMaxHeldDirs && j + 1 < stack.size(); ++j) release_fd(stack[j]);
  }

  Status push_frame(std::vector<Frame>& stack, UniqueFd fd, std::string name, const std::string& rel,
                    const struct stat& st) {
    Frame f;
    f.name = std::move(name);
    f.rel_len = rel.empty() ? 0 : rel.size() + 1;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    std::string dir_rel = rel.empty() ? std::string() : rel + "/";
    int dirfd = rel.empty() ? root_.get() : fd.get();
    QV_TRY(list(dirfd, dir_rel, f.children));
    for (const auto& c : f.children) f.pending_dirs += c.err == 0 && S_ISDIR(c.st.st_mode);
    if (!rel.empty() && f.pending_dirs != 0) {
      f.fd = std::move(fd);
      ++held_;
    }
    stack.push_back(std::move(f));
    evict(stack);
    return {};
  }

  // Reads one directory: every kept child with its metadata, sorted by name
  // bytes, so that emitting children depth first yields the component-wise
  // order of the whole tree without comparing full paths.
  Status list(int dirfd, const std::string& dir_rel, std::vector<Child>& out) const {
    const std::string dir_full =
        dir_rel.empty() ? options_.root.native() : prefix_ + dir_rel.substr(0, dir_rel.size() - 1);
    int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return walk_error(dir_full, errno);
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      int err = errno;
      ::close(dup);
      return walk_error(dir_full, err);
    }
    const int stat_flags = options_.follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
    bool any_invalid = false;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        int err = errno;
        ::closedir(d);
        // A directory removed while it is listed reads as ENOENT: it vanished.
        if (err != 0 && err != ENOENT) return walk_error(dir_full, err);
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      Child c;
      c.name.assign(name);
      if (excluded(prefix_ + dir_rel + c.name)) continue;
      if (!options_.follow_links && e->d_type != DT_UNKNOWN) {
        // The listing's type is enough to walk on: a directory's metadata
        // comes from opening it, a file's or link's is read after the walk
        // by all workers at once (the walk is the one part that is serial).
        switch (e->d_type) {
          case DT_DIR:
            c.st.st_mode = S_IFDIR;
            c.typed_only = true;
            break;
          case DT_REG:
          case DT_LNK:
            if (dir_rel.size() + c.name.size() >= kDeferBelow) break;  // read now: too long for one lookup later
            c.st.st_mode = e->d_type == DT_REG ? S_IFREG : S_IFLNK;
            c.pending = true;
            break;
          default:
            continue;  // pipes, sockets and devices are never opened
        }
        if (c.typed_only || c.pending) {
          any_invalid = any_invalid || !is_valid_utf8(c.name);
          out.push_back(std::move(c));
          continue;
        }
      }
      if (::fstatat(dirfd, c.name.c_str(), &c.st, stat_flags) != 0) {
        c.err = errno;
        // Vanished since the listing, or (following links) a dangling link or
        // a loop: walk errors, so the entry is left out.
        if (c.err == ENOENT || c.err == ELOOP) continue;
      } else if (!is_kept_type(c.st.st_mode)) {
        continue;  // pipes, sockets and devices are never opened
      }
      any_invalid = any_invalid || !is_valid_utf8(c.name);
      out.push_back(std::move(c));
    }
    std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    if (any_invalid) QV_TRY(check_distinct_texts(dir_full, out));
    return {};
  }

  // Two names that differ only in bytes that are not UTF-8 would become one
  // path, and one of the files would be lost: refuse the capture instead.
  static Status check_distinct_texts(const std::string& dir_full, const std::vector<Child>& children) {
    std::unordered_map<std::string, const std::string*> seen;
    for (const auto& c : children) {
      auto [it, inserted] = seen.emplace(lossy_utf8(c.name), &c.name);
      if (inserted) continue;
      return io_error("the names \"" + shown_name(*it->second) + "\" and \"" + shown_name(c.name) + "\" in " +
                      lossy_utf8(dir_full) + " both read as \"" + it->first +
                      "\" once invalid UTF-8 is replaced by U+FFFD; a snapshot cannot keep both apart");
    }
    return {};
  }

  const CaptureOptions& options_;
  std::string prefix_;  // the root's text followed by '/', as entries are joined to it
  UniqueFd root_;
  struct stat root_st_{};
  size_t held_ = 0;  // descriptors held by frames below the root
};

// The low 12 mode bits as four octal digits.
std::string mode_text(mode_t mode) {
  const auto bits = static_cast<unsigned>(mode & 07777);
  return {static_cast<char>('0' + (bits >> 9)), static_cast<char>('0' + ((bits >> 6) & 7)),
          static_cast<char>('0' + ((bits >> 3) & 7)), static_cast<char>('0' + (bits & 7))};
}

// The parent directory a worker used last, kept for paths too long for one
// lookup: consecutive entries mostly share it.
struct ParentCache {
  std::string rel;
  UniqueFd fd;
};
thread_local ParentCache t_parent_cache;

// Opens an entry below the root without following any link (unless the
// options ask for links to be followed). -1 with errno as openat.
int open_entry(int root, const std::string& rel, int flags, bool follow_links) {
  if (follow_links) return ::openat(root, rel.c_str(), flags | O_CLOEXEC);
  if (rel.size() < PATH_MAX) return open_beneath(root, rel, flags | O_NOFOLLOW);
  // Beyond PATH_MAX: from the cached parent, or one name at a time from the root.
  size_t slash = rel.rfind('/');
  std::string parent = rel.substr(0, slash);
  ParentCache& cache = t_parent_cache;
  if (!cache.fd || cache.rel != parent) {
    cache.fd.reset();
    bool below = !cache.rel.empty() && parent.size() > cache.rel.size() && parent.starts_with(cache.rel) &&
                 parent[cache.rel.size()] == '/';
    int fd = -1;
    if (below && cache.fd) {
      fd = open_beneath(cache.fd.get(), std::string_view(parent).substr(cache.rel.size() + 1), O_PATH | O_DIRECTORY);
    } else {
      fd = open_beneath(root, parent, O_PATH | O_DIRECTORY);
    }
    if (fd < 0) {
      cache.rel.clear();
      return -1;
    }
    cache.fd.reset(fd);
    cache.rel = std::move(parent);
  }
  return ::openat(cache.fd.get(), rel.c_str() + slash + 1, flags | O_NOFOLLOW | O_CLOEXEC);
}

// The directory of the last pending entry a worker read the metadata of:
// entries of one directory are consecutive.
struct StatParent {
  std::string rel;
  UniqueFd fd;
  int err = 0;
  bool valid = false;
};
thread_local StatParent t_stat_parent;

// lstat of an entry below the root, with no link followed on the way; -1 with
// errno as fstatat.
int stat_below(int root, const std::string& rel, struct stat* st) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return ::fstatat(root, rel.c_str(), st, AT_SYMLINK_NOFOLLOW);
  StatParent& p = t_stat_parent;
  const std::string_view parent(rel.data(), slash);
  if (!p.valid || p.rel != parent) {
    p.rel.assign(parent);
    p.fd.reset(open_beneath(root, parent, O_PATH | O_DIRECTORY));
    p.err = p.fd ? 0 : errno;
    p.valid = true;
  }
  if (!p.fd) {
    errno = p.err;
    return -1;
  }
  return ::fstatat(p.fd.get(), rel.c_str() + slash + 1, st, AT_SYMLINK_NOFOLLOW);
}

// Reads the metadata the walk left pending, on all workers. An entry that
// vanished or was swapped for a directory, a special file or a path through
// a link since it was listed is left out, as the walk would have; any other
// failure fails the capture when the entry is processed.
void stat_pending_items(std::vector<WalkItem>& items, int root, unsigned workers) {
  if (std::none_of(items.begin(), items.end(), [](const WalkItem& it) { return it.pending; })) return;
  parallel_for(items.size(), workers, [&](size_t i) {
    WalkItem& item = items[i];
    if (!item.pending) return;
    item.pending = false;
    struct stat st;
    int rc = -1;
    try {
      rc = stat_below(root, item.rel, &st);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
    }
    if (rc != 0) {
      const int err = errno;
      if (err == ENOENT || err == ELOOP || err == ENOTDIR || err == EXDEV) {
        item.gone = true;
      } else {
        item.err = err;
      }
    } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      item.gone = true;
    } else {
      item.st = file_stat(st);
    }
  });
  t_stat_parent = StatParent{};  // the calling thread was one of the workers
}

// An entry swapped for something else since the walk saw it (a link, a
// file in place of a directory on the way): left out, never followed.
bool swapped(int err, bool follow_links) { return (err == ELOOP && !follow_links) || err == ENOTDIR || err == EXDEV; }

Result<std::optional<std::string>> read_link(int root, const std::string& rel, bool follow_links) {
  UniqueFd fd(open_entry(root, rel, O_PATH | O_NOFOLLOW, follow_links));
  if (!fd) {
    int err = errno;
    if (swapped(err, follow_links)) return std::optional<std::string>();
    return errno_error(err);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno_error(errno);
  if (!S_ISLNK(st.st_mode)) return std::optional<std::string>();  // no longer a link
  size_t cap = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256;
  for (;;) {
    std::string buf(cap, '\0');
    ssize_t n = ::readlinkat(fd.get(), "", buf.data(), buf.size());
    if (n < 0) return errno_error(errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::optional<std::string>(std::move(buf));
    }
    cap *= 2;
  }
}

bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

// Reads [0, size) of fd; nothing when the file ended sooner.
Result<std::optional<std::string>> read_exactly(int fd, uint64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  uint64_t off = 0;
  while (off < size) {
    ssize_t n = ::pread(fd, bytes.data() + off, static_cast<size_t>(size - off), static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) return std::optional<std::string>();
    off += static_cast<uint64_t>(n);
  }
  return std::optional<std::string>(std::move(bytes));
}

struct StoredFile {
  Digest digest;
  uint64_t size = 0;
  struct stat st{};  // as fstat gave it for the bytes that were hashed
};

// Stores a regular file, read through one descriptor opened without
// following a link, up to the size fstat gave at open. A file that changed
// while it was read (size, times or identity differ afterwards, or it ended
// early) is read again; one that keeps changing fails the capture. Returns
// nothing when the path no longer names a regular file (it was swapped for a
// link, a pipe or a device since the walk): such an entry is left out, as
// the walk would have.
Result<std::optional<StoredFile>> store_regular(BlobStore& blobs, int root, const std::string& full,
                                                const std::string& rel, bool follow_links) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    UniqueFd fd(open_entry(root, rel, O_RDONLY | O_NONBLOCK, follow_links));
    if (!fd) {
      int err = errno;
      if (swapped(err, follow_links) || err == ENXIO) return std::optional<StoredFile>();
      return errno_error(err);
    }
    struct stat before;
    if (::fstat(fd.get(), &before) != 0) return errno_error(errno);
    if (!S_ISREG(before.st_mode)) return std::optional<StoredFile>();
    const auto size = static_cast<uint64_t>(before.st_size);
    std::optional<Digest> digest;
    std::optional<std::string> bytes;
    if (size < kStreamFrom) {
      auto read = read_exactly(fd.get(), size);
      if (!read) return std::unexpected(read.error());
      bytes = std::move(*read);
    } else {
      auto put = blobs.put_file(fd.get(), size);
      if (!put) return std::unexpected(put.error());
      digest = std::move(*put);
    }
    struct stat after;
    if (::fstat(fd.get(), &after) != 0) return errno_error(errno);
    if (!same_state(before, after) || (size < kStreamFrom ? !bytes : !digest)) continue;
    if (bytes) {
      auto put = blobs.put(*bytes);
      if (!put) return std::unexpected(put.error());
      digest = std::move(*put);
    }
    return std::optional<StoredFile>(StoredFile{std::move(*digest), size, before});
  }
  return io_error("file " + lossy_utf8(full) + " changed while it was being read, " + std::to_string(kReadAttempts) +
                  " times in a row");
}

Result<std::optional<FsTreeEntry>> process(BlobStore& blobs, const CaptureOptions& options, int root,
                                           const std::string& prefix, const WalkItem& item, const StatCache* cache,
                                           size_t cache_index, std::optional<StatRecord>& record,
                                           bool& reused) {
  if (item.gone) return std::optional<FsTreeEntry>();
  std::string full = prefix + item.rel;
  if (item.err != 0) return walk_error(full, item.err);
  FsTreeEntry e;
  // Names are kept as they are on disk (a backslash is an ordinary character
  // of a name); only invalid UTF-8 becomes U+FFFD.
  e.path = lossy_utf8(item.rel);
  e.mode = mode_text(item.st.mode);
  if (S_ISDIR(item.st.mode)) {
    e.kind = FsEntryKind::kDir;
    e.size = 0;
    return std::optional<FsTreeEntry>(std::move(e));
  }
  if (S_ISLNK(item.st.mode)) {
    auto target = read_link(root, item.rel, options.follow_links);
    if (!target) return std::unexpected(target.error());
    if (!*target) return std::optional<FsTreeEntry>();
    std::string text = lossy_utf8(**target);
    auto digest = blobs.put(text);
    if (!digest) return std::unexpected(digest.error());
    e.kind = FsEntryKind::kSymlink;
    e.size = text.size();
    e.blob = std::move(*digest);
    e.link_target = std::move(text);
    return std::optional<FsTreeEntry>(std::move(e));
  }
  e.kind = FsEntryKind::kFile;
  if (cache != nullptr) {
    // Unchanged since the last capture of this root: not even opened.
    const FileStat& now = item.st;
    if (auto digest = cache->lookup(cache_index, now)) {
      // Its record, should one be needed, is made from the walk and the entry.
      reused = true;
      e.size = now.size;
      e.blob = std::move(*digest);
      return std::optional<FsTreeEntry>(std::move(e));
    }
  }
  auto stored = store_regular(blobs, root, full, item.rel, options.follow_links);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<FsTreeEntry>();
  e.size = (*stored)->size;
  e.blob = (*stored)->digest;
  if (cache != nullptr) record = StatRecord{item.rel, file_stat((*stored)->st), std::move((*stored)->digest)};
  return std::optional<FsTreeEntry>(std::move(e));
}

}  // namespace

const std::vector<std::string>& default_excludes() {
  static const std::vector<std::string> kExcludes = {".git/objects", "target", "node_modules"};
  return kExcludes;
}

Result<Digest> capture_tree(BlobStore& blobs, const CaptureOptions& options) {
  // Taken before anything is read: what changes from here on is never cached.
  const int64_t started = stat_cache_clock_ns();
  std::vector<WalkItem> items;
  std::optional<Walker> walker;
  std::optional<StatCache> cache;
  if (options.progress != nullptr) options.progress->begin("walk", 0);
  try {
    walker.emplace(options);
    auto opened = walker->open_root();
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (*opened) {
      // The cache is read, and the blobs it names looked up, beside the walk.
      const bool cached = !options.stat_cache_store.empty() && !options.follow_links;
      auto load = [&]() noexcept {
        try {
          cache.emplace(StatCache::load(options.stat_cache_store, walker->root_stat(), options.root.native()));
          cache->prepare_all();
        } catch (const std::bad_alloc&) {
          cache.reset();  // out of memory: every file is read
        }
      };
      std::jthread loader;  // joined on every way out of this scope
      // A thread costs its own malloc arena (address space a caller's limit
      // counts): only a large cache is worth one.
      if (cached && StatCache::stored_bytes(options.stat_cache_store, walker->root_stat(), options.root.native()) <
                        kBackgroundCacheBytes) {
        load();
      } else if (cached) {
        try {
          loader = std::jthread(load);
        } catch (const std::system_error&) {
          load();  // no thread to be had: before the walk instead
        }
      }
      auto walked = walker->run();
      if (loader.joinable()) loader.join();
      if (!walked) return std::unexpected(std::move(walked.error()));
      items = std::move(*walked);
    }
  } catch (const std::bad_alloc&) {
    return errno_error(ENOMEM);
  }
  const std::string& prefix = walker->prefix();
  const int root = walker->root_fd();
  const unsigned workers = options.workers != 0 ? options.workers : default_file_workers();
  try {
    stat_pending_items(items, root, std::min(workers, available_cpus()));
  } catch (const std::bad_alloc&) {
    return errno_error(ENOMEM);
  }
  std::vector<std::optional<StatRecord>> records(cache ? items.size() : 0);
  // Where each regular file sits in the cache: walk and cache share one order,
  // so this is one pass over both.
  std::vector<size_t> cache_index;
  if (cache && cache->size() != 0) {
    cache_index.assign(items.size(), StatCache::kNone);
    size_t cursor = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (is_file(items[i])) cache_index[i] = cache->find(items[i].rel, cursor);
    }
  }
  std::atomic<size_t> reused_count{0};
  std::vector<char> from_cache(cache ? items.size() : 0, 0);

  Progress* progress = options.progress;
  if (cancel_requested(progress)) return cancelled_error();
  if (progress != nullptr) {
    uint64_t bytes = 0;
    for (const WalkItem& item : items) {
      if (is_file(item)) bytes += item.st.size;
    }
    progress->begin("store", bytes);
  }

  // Entries in walk order; present[i] when item i gave one. Compacted in
  // place into the tree afterwards: no second copy of a large tree.
  std::vector<FsTreeEntry> results(items.size());
  std::vector<char> present(items.size(), 0);
  std::mutex failure_mu;
  std::optional<CoreError> failure;  // the first failure recorded; guarded by failure_mu
  std::atomic<bool> stop{false};
  auto record = [&](CoreError error) {
    {
      std::lock_guard<std::mutex> lock(failure_mu);
      if (!failure) failure = std::move(error);
    }
    stop.store(true, std::memory_order_relaxed);
  };
  parallel_for(items.size(), workers, [&](size_t i) {
    if (stop.load(std::memory_order_relaxed)) return;
    if (cancel_requested(progress)) {
      record(cancelled_error().error());
      return;
    }
    try {
      std::optional<StatRecord> unused;
      bool reused = false;
      auto r = process(blobs, options, root, prefix, items[i], cache ? &*cache : nullptr,
                       cache_index.empty() ? StatCache::kNone : cache_index[i], cache ? records[i] : unused, reused);
      if (reused) {
        reused_count.fetch_add(1, std::memory_order_relaxed);
        from_cache[i] = 1;
      }
      if (!r) {
        record(std::move(r.error()));
        return;
      }
      if (progress != nullptr && is_file(items[i])) {
        progress->add(items[i].st.size);
      }
      if (*r) {
        results[i] = std::move(**r);
        present[i] = 1;
      }
    } catch (const std::bad_alloc&) {
      record(CoreError{ErrorKind::kIo, errno_text(ENOMEM)});
    }
  });
  // The calling thread was one of the workers; its cached directory must not
  // outlive the capture (worker threads took theirs with them).
  t_parent_cache = ParentCache{};
  if (failure) return std::unexpected(std::move(*failure));
  if (cancel_requested(progress)) return cancelled_error();

  try {
    // Every file came from the cache and the cache holds nothing else: its
    // file would be written again with the same bytes.
    const bool cache_current =
        cache && reused_count.load() == cache->size() && !cache->worth_saving() &&
        std::none_of(records.begin(), records.end(), [](const auto& r) { return r.has_value(); });
    std::optional<StatCache::Saver> saver;
    if (cache && !cache_current) {
      size_t bytes = 0;
      for (const WalkItem& item : items) bytes += 84 + item.rel.size();
      saver.emplace(cache->begin_save(started, bytes));
      for (size_t i = 0; i < items.size(); ++i) {
        if (from_cache[i] != 0) {
          saver->add(items[i].rel, items[i].st, *results[i].blob);
        } else if (records[i]) {
          saver->add(records[i]->rel, records[i]->stat, records[i]->digest);
        }
      }
    }
    if (cache) cache->release_entries();
    items = std::vector<WalkItem>();
    records = std::vector<std::optional<StatRecord>>();
    walker.reset();
    size_t kept = 0;
    for (size_t i = 0; i < results.size(); ++i) {
      if (present[i] == 0) continue;
      if (kept != i) results[kept] = std::move(results[i]);
      ++kept;
    }
    results.erase(results.begin() + static_cast<ptrdiff_t>(kept), results.end());
    FsTree tree;
    tree.entries = std::move(results);
    // The cache file is written beside the tree record: each of its records
    // stands (its blob is stored) whether or not the tree record is.
    std::jthread writer;
    if (saver && saver->size() < kBackgroundCacheBytes) {
      cache->finish_save(std::move(*saver));
    } else if (saver) {
      try {
        writer = std::jthread([&] { cache->finish_save(std::move(*saver)); });
      } catch (const std::system_error&) {
        cache->finish_save(std::move(*saver));
      }
    }
    return blobs.put_record(encode_tree(tree), ChunkKind::kTreeRecord);
  } catch (const std::bad_alloc&) {
    return errno_error(ENOMEM);
  }
}

}  // namespace qv
