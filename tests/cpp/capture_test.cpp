#include "fs/capture.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "core/file_util.h"
#include "core/fs_tree.h"
#include "fs/stat_cache.h"
#include "fs/worker_pool.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Fails put for one chosen content; counts every put.
class FailingStore final : public BlobStore {
 public:
  FailingStore(BlobStore& inner, std::string bad) : inner_(inner), bad_(std::move(bad)) {}
  Result<Digest> put(std::string_view bytes) override {
    puts_.fetch_add(1);
    if (bytes == bad_) return io_error("No space left on device (os error 28)");
    return inner_.put(bytes);
  }
  Result<std::string> get(const Digest& d) override { return inner_.get(d); }
  Result<bool> has(const Digest& d) override { return inner_.has(d); }
  Result<uint64_t> physical_bytes() override { return inner_.physical_bytes(); }
  int puts() const { return puts_.load(); }

 private:
  BlobStore& inner_;
  std::string bad_;
  std::atomic<int> puts_{0};
};

// Runs a hook once, just before the put of one chosen content; passes every
// put on. With a single worker, entries are processed in list order, so the
// hook can change later entries between the walk and their read.
class HookedStore final : public BlobStore {
 public:
  HookedStore(BlobStore& inner, std::string trigger, std::function<void()> hook)
      : inner_(inner), trigger_(std::move(trigger)), hook_(std::move(hook)) {}
  Result<Digest> put(std::string_view bytes) override {
    if (hook_ && bytes == trigger_) std::exchange(hook_, nullptr)();
    return inner_.put(bytes);
  }
  Result<std::string> get(const Digest& d) override { return inner_.get(d); }
  Result<bool> has(const Digest& d) override { return inner_.has(d); }
  Result<uint64_t> physical_bytes() override { return inner_.physical_bytes(); }

 private:
  BlobStore& inner_;
  std::string trigger_;
  std::function<void()> hook_;
};

// Appends to the file being stored after each of its first `times` streamed
// puts, as a process writing to it during the capture would.
class GrowingStore final : public BlobStore {
 public:
  GrowingStore(BlobStore& inner, std::string file, int times) : inner_(inner), file_(std::move(file)), left_(times) {}
  Result<Digest> put(std::string_view bytes) override { return inner_.put(bytes); }
  Result<std::string> get(const Digest& d) override { return inner_.get(d); }
  Result<bool> has(const Digest& d) override { return inner_.has(d); }
  Result<uint64_t> physical_bytes() override { return inner_.physical_bytes(); }
  Result<std::optional<Digest>> put_file(int fd, uint64_t size) override {
    auto r = inner_.put_file(fd, size);
    if (left_ > 0) {
      --left_;
      std::ofstream(file_, std::ios::app | std::ios::binary) << "more";
    }
    return r;
  }

 private:
  BlobStore& inner_;
  std::string file_;
  int left_;
};

// Runs fn in a forked child (to change process limits there) and returns its text.
std::string in_child(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    ::alarm(120);
    std::string text = fn();
    ::_exit(write_all(p[1], text) ? 0 : 2);
  }
  ::close(p[1]);
  auto text = read_fd(p[0]);
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed, status " + std::to_string(status);
  return text ? *text : std::string("(nothing read)");
}

// Leaves exactly `spare` descriptors for new opens: every number below the
// limit but the last `spare` ones is taken. Call in a child.
bool limit_descriptors(int spare) {
  int highest = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY);  // fills the holes below the highest
    if (fd < 0) return false;
    if (fd > highest) {
      ::close(fd);
      break;
    }
  }
  struct rlimit rl = {static_cast<rlim_t>(highest + 1 + spare), static_cast<rlim_t>(highest + 1 + spare)};
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// A fresh directory for thousands of nested directories: on tmpfs where there
// is one, as removing them from a disk mounted with "discard" takes seconds.
fs::path deep_scratch(const fs::path& fallback) {
  char tmpl[] = "/dev/shm/qv-deep-XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) return tmpl;
  fs::create_directories(fallback);
  return fallback;
}

// Removes a chain of directories named "d" of any depth: cut into pieces
// shallow enough for std::filesystem, which stops at PATH_MAX.
void remove_deep(const fs::path& root) {
  UniqueFd parent(::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<fs::path> pieces{root};
  for (int level = 1; cur; ++level) {
    UniqueFd next(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (next && level % 500 == 0) {
      std::string cut = ".cut" + std::to_string(level);
      if (::renameat(cur.get(), "d", parent.get(), cut.c_str()) != 0) break;
      pieces.push_back(root.parent_path() / cut);
    }
    cur = std::move(next);
  }
  // Each piece bottom up through descriptors: quick, unlike path-based removal
  // that looks every deep path up again from the top.
  for (const auto& p : pieces) {
    std::vector<UniqueFd> chain;
    chain.emplace_back(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (chain.back()) chain.emplace_back(::openat(chain.back().get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    chain.pop_back();
    for (size_t i = chain.size(); i-- > 1;) {
      chain[i].reset();
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc/self/fd/" + std::to_string(chain[i - 1].get()) + "/d", ec)) {
        ::unlinkat(chain[i - 1].get(), ("d/" + e.path().filename().string()).c_str(), 0);
      }
      ::unlinkat(chain[i - 1].get(), "d", AT_REMOVEDIR);
    }
    fs::remove_all(p);
  }
}

// Builds `depth` nested directories named `name` below root through
// descriptors (the paths outgrow PATH_MAX), with a file "f{level}" holding
// its level at every `file_every` levels and at the bottom.
void make_deep_tree(const fs::path& root, int depth, const std::string& name, int file_every) {
  UniqueFd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(cur);
  for (int level = 1; level <= depth; ++level) {
    ASSERT_EQ(::mkdirat(cur.get(), name.c_str(), 0755), 0);
    UniqueFd next(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(next);
    cur = std::move(next);
    if (level % file_every == 0 || level == depth) {
      std::string f = "f" + std::to_string(level);
      UniqueFd fd(::openat(cur.get(), f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(fd);
      ASSERT_TRUE(write_all(fd.get(), std::to_string(level)).has_value());
    }
  }
}

// Appending avoids a false -Wrestrict of GCC 12 on `"x" + std::to_string(i)`.
std::string numbered(std::string prefix, int i) {
  prefix += std::to_string(i);
  return prefix;
}

CaptureOptions opts(fs::path root, unsigned workers = 0, bool follow = false, std::vector<std::string> excludes = {}) {
  CaptureOptions o;
  o.root = std::move(root);
  o.excludes = std::move(excludes);
  o.follow_links = follow;
  o.workers = workers;
  return o;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-capture-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    src_ = base_ / "src";
    fs::create_directories(src_);
    store_ = std::make_unique<LocalBlobStore>(base_ / "store");
  }
  void TearDown() override {
    // Undo permission changes so the tree can be removed.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base_, ec); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(base_, ec);
  }

  void write(const fs::path& rel, const std::string& content) {
    fs::path p = src_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void mkdir(const fs::path& rel) { fs::create_directories(src_ / rel); }
  void symlink(const std::string& target, const fs::path& rel) {
    fs::create_directories((src_ / rel).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), (src_ / rel).c_str()), 0);
  }

  FsTree capture(const CaptureOptions& options) {
    auto d = capture_tree(*store_, options);
    EXPECT_TRUE(d.has_value()) << d.error().message;
    if (!d) return FsTree{};
    auto tree = load_tree(*store_, *d);
    EXPECT_TRUE(tree.has_value()) << tree.error().message;
    return tree ? *tree : FsTree{};
  }
  FsTree capture() { return capture(opts(src_)); }
  FsTree capture_excluding(std::vector<std::string> excludes) { return capture(opts(src_, 0, false, std::move(excludes))); }
  static std::vector<std::string> paths(const FsTree& t) {
    std::vector<std::string> out;
    for (const auto& e : t.entries) out.push_back(e.path);
    return out;
  }
  Digest empty_tree_digest() { return compute_digest(encode_tree(FsTree{})); }
  size_t blob_files() {
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(base_ / "store")) n += e.path().extension() == ".zst";
    return n;
  }

  static std::string describe(const Result<Digest>& r) {
    if (r) return "ok";
    return (r.error().kind == ErrorKind::kIo ? "io:" : "other:") + r.error().message;
  }

  // Runs fn where file permissions hold: directly for an ordinary user; as
  // root (which reads and lists everything) in a forked child that hands the
  // test tree to the unprivileged user "nobody" and becomes that user.
  // Returns fn's text, or nothing when no such identity can be taken.
  std::optional<std::string> run_unprivileged(const std::function<std::string()>& fn) {
    if (::geteuid() != 0) return fn();
    constexpr uid_t kNobody = 65534;
    std::error_code ec;
    if (::lchown(base_.c_str(), kNobody, kNobody) != 0) return std::nullopt;
    for (auto it = fs::recursive_directory_iterator(base_, ec); it != fs::recursive_directory_iterator(); ++it) {
      if (::lchown(it->path().c_str(), kNobody, kNobody) != 0) return std::nullopt;
    }
    int p[2];
    if (::pipe(p) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(3);
      }
      ::alarm(60);
      std::string text = fn();
      ::_exit(write_all(p[1], text) ? 0 : 2);
    }
    ::close(p[1]);
    auto text = read_fd(p[0]);
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return text ? *text : std::string("(nothing read)");
  }

  fs::path base_, src_;
  std::unique_ptr<LocalBlobStore> store_;
};

TEST_F(CaptureTest, OrdersPathsComponentByComponent) {
  struct {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::vector<std::string> expected;
  } cases[] = {
      {"dir before a sibling sharing its prefix", {"a/b", "a-b", "ab"}, {}, {"a", "a/b", "a-b", "ab"}},
      {"dot sorts before slash bytewise, not here", {"a.txt", "a/z"}, {}, {"a", "a/z", "a.txt"}},
      {"bytes, not locale", {"B", "a", "_", "\xC3\xA9"}, {}, {"B", "_", "a", "\xC3\xA9"}},
      {"deep before next sibling", {"x/y/z/w", "x0"}, {"x/e"}, {"x", "x/e", "x/y", "x/y/z", "x/y/z/w", "x0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src_);
    fs::create_directories(src_);
    for (const auto& f : c.files) write(f, f);
    for (const auto& d : c.dirs) mkdir(d);
    EXPECT_EQ(paths(capture()), c.expected);
  }
}

TEST_F(CaptureTest, ExcludesBySubstringOfTheFullPath) {
  const std::vector<std::string> defaults = default_excludes();
  EXPECT_EQ(defaults, (std::vector<std::string>{".git/objects", "target", "node_modules"}));
  struct {
    std::vector<std::string> files;
    std::vector<std::string> expected;
  } cases[] = {
      {{".git/objects/ab/cd", ".git/config", ".git/objects2/x"}, {".git", ".git/config"}},
      {{"node_modules/x", "build/target/y", "keep"}, {"build", "keep"}},
      {{"retarget.txt", "targets/z", "tar/get"}, {"tar", "tar/get"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files[0]);
    fs::remove_all(src_);
    fs::create_directories(src_);
    for (const auto& f : c.files) write(f, "x");
    EXPECT_EQ(paths(capture_excluding(defaults)), c.expected);
  }

  // The pattern may span the root prefix and the entry: "src/k" matches src/keep only.
  fs::remove_all(src_);
  write("keep", "1");
  write("other", "2");
  EXPECT_EQ(paths(capture_excluding({"src/k"})), std::vector<std::string>{"other"});

  // A root whose own path holds a pattern yields nothing.
  fs::path target_root = base_ / "target";
  fs::create_directories(target_root / "sub");
  auto d = capture_tree(*store_, opts(target_root, 0, false, defaults));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, empty_tree_digest());
  d = capture_tree(*store_, opts(target_root / "sub", 0, false, defaults));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, empty_tree_digest());
}

TEST_F(CaptureTest, RecordsEachKind) {
  mkdir("e");
  ::chmod((src_ / "e").c_str(), 0750);
  write("empty", "");
  write("f", "hello");
  ::chmod((src_ / "f").c_str(), 0755);
  write("setuid", "s");
  ::chmod((src_ / "setuid").c_str(), 04755);
  mkdir("sticky");
  ::chmod((src_ / "sticky").c_str(), 01777);
  mkdir("none");
  ::chmod((src_ / "none").c_str(), 0);
  symlink("t", "l");
  FsTree t = capture();
  ASSERT_EQ(paths(t), (std::vector<std::string>{"e", "empty", "f", "l", "none", "setuid", "sticky"}));

  const FsTreeEntry& e = t.entries[0];
  EXPECT_EQ(e.kind, FsEntryKind::kDir);
  EXPECT_EQ(e.mode, "0750");
  EXPECT_EQ(e.size, 0u);
  EXPECT_FALSE(e.blob || e.link_target);

  EXPECT_EQ(t.entries[1].kind, FsEntryKind::kFile);
  EXPECT_EQ(t.entries[1].size, 0u);
  EXPECT_EQ(t.entries[1].blob, compute_digest(""));

  const FsTreeEntry& f = t.entries[2];
  EXPECT_EQ(f.mode, "0755");
  EXPECT_EQ(f.size, 5u);
  EXPECT_EQ(f.blob, compute_digest("hello"));
  EXPECT_FALSE(f.link_target);
  EXPECT_EQ(store_->get(*f.blob).value(), "hello");

  const FsTreeEntry& l = t.entries[3];
  EXPECT_EQ(l.kind, FsEntryKind::kSymlink);
  EXPECT_EQ(l.link_target, "t");
  EXPECT_EQ(l.size, 1u);
  EXPECT_EQ(l.blob, compute_digest("t"));
  EXPECT_EQ(store_->get(*l.blob).value(), "t");
  EXPECT_EQ(l.mode, "0777");

  EXPECT_EQ(t.entries[4].mode, "0000");
  EXPECT_EQ(t.entries[5].mode, "4755");
  EXPECT_EQ(t.entries[6].mode, "1777");
}

TEST_F(CaptureTest, LinksAreNotFollowed) {
  write("real/inner", "i");
  symlink("real", "to_dir");
  symlink("real/inner", "to_file");
  symlink("missing", "dangling");
  symlink(src_.string(), "to_root");
  FsTree t = capture();
  EXPECT_EQ(paths(t), (std::vector<std::string>{"dangling", "real", "real/inner", "to_dir", "to_file", "to_root"}));
  EXPECT_EQ(t.entries[0].link_target, "missing");
  EXPECT_EQ(t.entries[5].link_target, src_.string());
  EXPECT_EQ(t.entries[5].size, src_.string().size());

  // With links followed, a link to a directory is entered, a loop and a
  // dangling link are left out.
  FsTree followed = capture(opts(src_, 0, true));
  EXPECT_EQ(paths(followed),
            (std::vector<std::string>{"real", "real/inner", "to_dir", "to_dir/inner", "to_file"}));
  EXPECT_EQ(followed.entries[4].kind, FsEntryKind::kFile);
  EXPECT_EQ(followed.entries[4].blob, compute_digest("i"));
}

TEST_F(CaptureTest, RootLinkIsFollowed) {
  write("a", "1");
  fs::path link = base_ / "root-link";
  ASSERT_EQ(::symlink(src_.c_str(), link.c_str()), 0);
  auto d = capture_tree(*store_, opts(link));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(paths(load_tree(*store_, *d).value()), std::vector<std::string>{"a"});
}

TEST_F(CaptureTest, NamesAreKeptAsOnDisk) {
  write("a\\b", "x");
  write("bad\xff\xfe", "y");
  symlink("t\xff", "l");
  FsTree t = capture();
  ASSERT_EQ(paths(t), (std::vector<std::string>{"a\\b", "bad\xEF\xBF\xBD\xEF\xBF\xBD", "l"}));
  EXPECT_EQ(t.entries[2].link_target, "t\xEF\xBF\xBD");
  EXPECT_EQ(t.entries[2].size, 4u);
  EXPECT_EQ(t.entries[2].blob, compute_digest("t\xEF\xBF\xBD"));

  // A name any sandboxed code can make: recorded literally, never as "../../evil".
  write("..\\..\\evil", "e");
  write("a/b", "beside a\\b");
  t = capture();
  EXPECT_EQ(paths(t), (std::vector<std::string>{"..\\..\\evil", "a", "a/b", "a\\b",
                                                "bad\xEF\xBF\xBD\xEF\xBF\xBD", "l"}));
  EXPECT_EQ(t.entries[2].blob, compute_digest("beside a\\b"));
  EXPECT_EQ(t.entries[3].blob, compute_digest("x"));
}

TEST_F(CaptureTest, NamesThatReadAlikeAsTextFailNamingBoth) {
  struct {
    const char* name;
    std::vector<std::string> files;
    std::string message;  // "" when the capture succeeds
  } cases[] = {
      {"two invalid bytes", {"d/a\xff", "d/a\xfe"},
       "the names \"a\\xfe\" and \"a\\xff\" in {src}/d both read as \"a\xEF\xBF\xBD\" once invalid UTF-8 is "
       "replaced by U+FFFD; a snapshot cannot keep both apart"},
      {"an invalid byte and a real U+FFFD", {"b\xEF\xBF\xBD", "b\x80"},
       "the names \"b\\x80\" and \"b\xEF\xBF\xBD\" in {src} both read as \"b\xEF\xBF\xBD\" once invalid UTF-8 is "
       "replaced by U+FFFD; a snapshot cannot keep both apart"},
      {"directories alike", {"c\xc3/x", "c\xe2/y"},
       "the names \"c\\xc3\" and \"c\\xe2\" in {src} both read as \"c\xEF\xBF\xBD\" once invalid UTF-8 is "
       "replaced by U+FFFD; a snapshot cannot keep both apart"},
      {"distinct invalid names", {"e\xff", "e\xff\xff"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src_);
    fs::create_directories(src_);
    for (const auto& f : c.files) write(f, f);
    auto d = capture_tree(*store_, opts(src_));
    if (c.message.empty()) {
      ASSERT_TRUE(d.has_value()) << d.error().message;
      EXPECT_EQ(load_tree(*store_, *d).value().entries.size(), c.files.size());
      continue;
    }
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, ErrorKind::kIo);
    std::string want = c.message;
    want.replace(want.find("{src}"), 5, src_.string());
    EXPECT_EQ(d.error().message, want);
  }
}

TEST_F(CaptureTest, SpecialFilesAreLeftOutWithoutBeingOpened) {
  write("a", "1");
  ASSERT_EQ(::mkfifo((src_ / "fifo").c_str(), 0644), 0);  // opening it for reading would block
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sp = (src_ / "sock").string();
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sp.c_str(), sp.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  bool have_dev = ::mknod((src_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  FsTree t = capture();
  ::close(sock);
  EXPECT_EQ(paths(t), std::vector<std::string>{"a"}) << (have_dev ? "with a device node" : "");
}

TEST_F(CaptureTest, MissingOrNonDirectoryRootGivesTheEmptyTree) {
  for (fs::path root : {base_ / "missing", base_ / "missing" / "deeper"}) {
    auto d = capture_tree(*store_, opts(root));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, empty_tree_digest());
  }
  write("file", "x");
  auto d = capture_tree(*store_, opts(src_ / "file"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, empty_tree_digest());
  EXPECT_TRUE(store_->has(*d).value());
}

TEST_F(CaptureTest, UnreadableFileFailsWithTheSystemText) {
  write("ok", "1");
  write("secret", "2");
  ::chmod((src_ / "secret").c_str(), 0);
  auto r = run_unprivileged([&] { return describe(capture_tree(*store_, opts(src_))); });
  if (!r) GTEST_SKIP() << "no unprivileged identity to run as";
  EXPECT_EQ(*r, "io:Permission denied (os error 13)");
}

TEST_F(CaptureTest, UnsearchableDirectoryFailsOnMetadata) {
  write("d/x", "1");
  ::chmod((src_ / "d").c_str(), 0644);  // listable, but its entries cannot be queried
  auto r = run_unprivileged([&] { return describe(capture_tree(*store_, opts(src_))); });
  if (!r) GTEST_SKIP() << "no unprivileged identity to run as";
  EXPECT_EQ(*r, "io:IO error for operation on " + (src_ / "d" / "x").string() + ": Permission denied (os error 13)");
}

TEST_F(CaptureTest, UnlistableDirectoryIsKeptWithoutContent) {
  write("d/x", "1");
  write("e", "2");
  ::chmod((src_ / "d").c_str(), 0);
  auto r = run_unprivileged([&] {
    auto d = capture_tree(*store_, opts(src_));
    if (!d) return describe(d);
    std::string listed;
    for (const auto& p : paths(load_tree(*store_, *d).value())) listed += p + ";";
    return listed;
  });
  if (!r) GTEST_SKIP() << "no unprivileged identity to run as";
  EXPECT_EQ(*r, "d;e;");
}

TEST_F(CaptureTest, EntriesChangedBeforeTheirReadAreNotFollowed) {
  write("a", "trigger");
  write("b-fifo", "was a file");
  write("c-link", "was a file");
  write("d-dir", "was a file");
  write("e", "stays");
  const fs::path outside = base_ / "outside";
  std::ofstream(outside) << "never captured";
  // Once the walk has listed them as regular files, b becomes a fifo with no
  // writer (a blocking open would hang), c a link to a file outside the root,
  // d a directory.
  HookedStore hooked(*store_, "trigger", [&] {
    fs::remove(src_ / "b-fifo");
    ASSERT_EQ(::mkfifo((src_ / "b-fifo").c_str(), 0644), 0);
    fs::remove(src_ / "c-link");
    fs::create_symlink(outside, src_ / "c-link");
    fs::remove(src_ / "d-dir");
    fs::create_directory(src_ / "d-dir");
  });
  ::alarm(60);  // a regression hangs on the fifo: end the test process instead
  auto d = capture_tree(hooked, opts(src_, 1));
  ::alarm(0);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(paths(load_tree(*store_, *d).value()), (std::vector<std::string>{"a", "e"}));
  EXPECT_FALSE(store_->has(compute_digest("never captured")).value());
}

TEST(WorkerPoolTest, SizedFromTheAffinityMask) {
  // In a child, so that narrowing the mask leaves the test process alone.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) ::_exit(2);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
    if (first == CPU_SETSIZE) ::_exit(2);
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(3);
    ::_exit(available_cpus() == 1 && default_file_workers() == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot narrow the affinity mask here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(available_cpus(), 1u);
}

TEST_F(CaptureTest, RecaptureStoresNothingNewAndModesCount) {
  write("a/one", "1");
  write("two", "2");
  auto first = capture_tree(*store_, opts(src_));
  ASSERT_TRUE(first.has_value());
  size_t blobs = blob_files();
  auto again = capture_tree(*store_, opts(src_));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(blob_files(), blobs);

  ::chmod((src_ / "two").c_str(), 0600);
  auto moded = capture_tree(*store_, opts(src_));
  ASSERT_TRUE(moded.has_value());
  EXPECT_NE(*moded, *first);
  EXPECT_EQ(blob_files(), blobs + 1);  // the new tree only
}

TEST_F(CaptureTest, HardLinksShareOneBlob) {
  write("a", "same");
  ASSERT_EQ(::link((src_ / "a").c_str(), (src_ / "b").c_str()), 0);
  FsTree t = capture();
  ASSERT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(t.entries[0].blob, t.entries[1].blob);
}

TEST_F(CaptureTest, ResultsKeepListOrderWhateverTheWorkers) {
  std::vector<std::string> expected;
  for (int d = 0; d < 6; ++d) {
    std::string dir = numbered("d", d);
    expected.push_back(dir);
    for (int f = 0; f < 10; ++f) {
      std::string p = numbered(dir + "/f", f);
      write(p, p);
      expected.push_back(p);
    }
  }
  for (unsigned workers : {1u, 3u, 16u}) {
    SCOPED_TRACE(workers);
    FsTree t = capture(opts(src_, workers));
    ASSERT_EQ(paths(t), expected);
    for (const auto& e : t.entries) {
      if (e.kind == FsEntryKind::kFile) {
        EXPECT_EQ(e.blob, compute_digest(e.path));
      }
    }
  }
}

TEST_F(CaptureTest, FailingPutIsReportedAndNoTreeIsStored) {
  for (int i = 0; i < 20; ++i) write(numbered("f", i), numbered("content ", i));
  write("zz-bad", "bad");
  FailingStore failing(*store_, "bad");
  auto d = capture_tree(failing, opts(src_, 2));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, ErrorKind::kIo);
  EXPECT_EQ(d.error().message, "No space left on device (os error 28)");
  EXPECT_EQ(failing.puts(), 21);  // the bad entry is last: every file was tried, the tree was not

  // A failure early in the list stops workers from starting more entries.
  for (int i = 0; i < 200; ++i) write(numbered("g", i), numbered("more ", i));
  write("a-bad", "bad");
  FailingStore early(*store_, "bad");
  d = capture_tree(early, opts(src_, 1));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(early.puts(), 1);
}

TEST_F(CaptureTest, WorksInAForkedChildAfterTheParentCaptured) {
  write("a", "parent");
  ASSERT_TRUE(capture_tree(*store_, opts(src_, 4)).has_value());
  write("b", "child");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(60);  // a hang ends the child instead of the suite
    LocalBlobStore child_store(base_ / "store");
    auto d = capture_tree(child_store, opts(src_, 4));
    bool ok = d.has_value() && load_tree(child_store, *d).value().entries.size() == 2;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A directory swapped for a link to an outside directory after the walk
// listed it: what lies outside never enters the image or the store.
TEST_F(CaptureTest, DirectorySwappedForAnOutsideLinkIsNeverFollowed) {
  const fs::path outside = base_ / "outside";
  struct {
    const char* name;
    std::vector<std::string> files;  // "trigger" sorts first, so its put runs before the others are read
    std::string swapped;             // the directory swapped for a link to `outside`
    std::vector<std::string> kept;
  } cases[] = {
      {"parent of a file", {"a-trigger", "d/secret"}, "d", {"a-trigger", "d"}},
      {"grandparent of a file", {"a-trigger", "d/e/secret"}, "d", {"a-trigger", "d", "d/e"}},
      {"parent of a link", {"a-trigger", "d/x"}, "d", {"a-trigger", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src_);
    fs::remove_all(outside);
    fs::create_directories(outside / "e");
    std::ofstream(outside / "secret") << "SECRET";
    std::ofstream(outside / "e" / "secret") << "SECRET";
    fs::create_symlink("secret", outside / "x");
    for (const auto& f : c.files) write(f, f == "d/x" ? std::string("inside") : f);
    if (c.files[1] == "d/x") {
      fs::remove(src_ / "d" / "x");
      symlink("inside-target", "d/x");
    }
    HookedStore hooked(*store_, "a-trigger", [&] {
      fs::rename(src_ / c.swapped, base_ / "moved-away");
      fs::create_directory_symlink(outside, src_ / c.swapped);
    });
    auto d = capture_tree(hooked, opts(src_, 1));
    ASSERT_TRUE(d.has_value()) << d.error().message;
    FsTree t = load_tree(*store_, *d).value();
    EXPECT_EQ(paths(t), c.kept);
    EXPECT_FALSE(store_->has(compute_digest("SECRET")).value());
    EXPECT_FALSE(store_->has(compute_digest("secret")).value());  // the outside link's target
    fs::remove_all(base_ / "moved-away");
  }
}

// The same swap racing the capture, a bounded number of times: no image ever
// holds the outside content, whichever state the walk and the reads meet.
TEST_F(CaptureTest, RacingDirectorySwapNeverLeaksOutsideContent) {
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  for (int i = 0; i < 20; ++i) std::ofstream(outside / numbered("f", i)) << "SECRET";
  fs::create_directories(src_ / "d");
  for (int i = 0; i < 20; ++i) write(numbered("d/f", i), "inside");
  const fs::path parked = base_ / "parked";
  fs::create_directory_symlink(outside, parked);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // Exchanges src/d and the parked link atomically, again and again.
    while (!done.load()) {
      ::syscall(SYS_renameat2, AT_FDCWD, (src_ / "d").c_str(), AT_FDCWD, parked.c_str(), RENAME_EXCHANGE);
    }
  });
  int captured = 0;
  for (int round = 0; round < 40; ++round) {
    auto d = capture_tree(*store_, opts(src_, 2));
    if (!d) continue;  // a read of a file that vanished mid-swap may fail; it never leaks
    ++captured;
    FsTree t = load_tree(*store_, *d).value();
    for (const auto& e : t.entries) EXPECT_NE(e.blob, compute_digest("SECRET")) << e.path;
  }
  done = true;
  swapper.join();
  EXPECT_GT(captured, 0);
  EXPECT_FALSE(store_->has(compute_digest("SECRET")).value());
}

TEST_F(CaptureTest, TreesDeeperThanPathMaxAreCapturedWhole) {
  constexpr int kDepth = 2100;  // "d/" per level: paths reach 4,200 bytes
  const fs::path scratch = deep_scratch(base_ / "scratch");
  const fs::path root = scratch / "d";
  fs::create_directory(root);
  make_deep_tree(root, kDepth, "d", 700);
  // With a few descriptors to spare only: the walk never holds one per level.
  std::string text = in_child([&] {
    if (!limit_descriptors(40)) return std::string("cannot limit descriptors");
    auto d = capture_tree(*store_, opts(root, 2));
    return d ? d->as_str() : "error: " + d.error().message;
  });
  remove_deep(root);
  fs::remove_all(scratch);
  ASSERT_EQ(text.rfind("sha256:", 0), 0u) << text;
  FsTree t = load_tree(*store_, Digest::from_text(text)).value();
  ASSERT_EQ(t.entries.size(), size_t{kDepth} + 3);  // every level, and files at levels 700, 1400 and 2100
  std::map<std::string, Digest> files;
  size_t deepest_dir = 0;
  for (const auto& e : t.entries) {
    if (e.kind == FsEntryKind::kFile) files[e.path.substr(e.path.rfind('/') + 1)] = *e.blob;
    if (e.kind == FsEntryKind::kDir) deepest_dir = std::max(deepest_dir, e.path.size());
  }
  EXPECT_EQ(deepest_dir, size_t{2 * kDepth - 1});
  EXPECT_EQ(files, (std::map<std::string, Digest>{{"f1400", compute_digest("1400")},
                                                  {"f2100", compute_digest("2100")},
                                                  {"f700", compute_digest("700")}}));
}

// Vanished names and unreadable directories are left out as before; any other
// failure to open or list a directory fails the capture, naming it.
TEST_F(CaptureTest, OutOfDescriptorsFailsNamingTheDirectory) {
  write("a/b/c/f", "1");
  struct {
    const char* name;
    int extra_fds;  // descriptors the capture may open beyond those already open
    std::string dir;
  } cases[] = {
      {"root cannot be opened", 0, ""},
      {"root cannot be listed", 1, ""},
      {"a subdirectory cannot be listed", 2, "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = in_child([&] {
      if (!limit_descriptors(c.extra_fds)) return std::string("cannot limit descriptors");
      return describe(capture_tree(*store_, opts(src_, 1)));
    });
    EXPECT_EQ(text, "io:IO error for operation on " + src_.string() + c.dir + ": " + errno_text(EMFILE));
  }
}

TEST_F(CaptureTest, FileGrowingWhileReadIsReadAgainOrFailsNamingIt) {
  // Large enough to be streamed, sparse so it costs nothing on disk.
  const uint64_t size = uint64_t{9} << 20;
  fs::path big = src_ / "big";
  {
    std::ofstream(big).close();
    fs::resize_file(big, size);
  }
  // Grows once while read: read again, the entry holds the grown file whole.
  GrowingStore once(*store_, big.string(), 1);
  auto d = capture_tree(once, opts(src_, 1));
  ASSERT_TRUE(d.has_value()) << d.error().message;
  FsTree t = load_tree(*store_, *d).value();
  ASSERT_EQ(t.entries.size(), 1u);
  EXPECT_EQ(t.entries[0].size, size + 4);
  std::string expected(size, '\0');
  expected += "more";
  EXPECT_EQ(t.entries[0].blob, compute_digest(expected));

  // Keeps growing: the capture fails naming the file, never storing it unbounded.
  GrowingStore always(*store_, big.string(), 100);
  d = capture_tree(always, opts(src_, 1));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, ErrorKind::kIo);
  EXPECT_EQ(d.error().message, "file " + big.string() + " changed while it was being read, 3 times in a row");
}

// Counts puts; passes everything on.
class CountingStore final : public BlobStore {
 public:
  explicit CountingStore(BlobStore& inner) : inner_(inner) {}
  Result<Digest> put(std::string_view bytes) override {
    puts_.fetch_add(1);
    return inner_.put(bytes);
  }
  Result<std::string> get(const Digest& d) override { return inner_.get(d); }
  Result<bool> has(const Digest& d) override { return inner_.has(d); }
  Result<uint64_t> physical_bytes() override { return inner_.physical_bytes(); }
  int puts() const { return puts_.load(); }

 private:
  BlobStore& inner_;
  std::atomic<int> puts_{0};
};

// With the stat cache, every change below gives the image a capture without
// it gives; an unchanged file is not read at all.
TEST_F(CaptureTest, StatCacheNeverGivesAWrongImage) {
  struct timespec old_times[2] = {{1'000'000'000, 5}, {1'000'000'000, 5}};
  auto set_old = [&](const fs::path& p) { ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0); };
  auto cache_file = [](const fs::path& store) {
    for (const auto& e : fs::directory_iterator(store / "stat-cache")) return e.path();
    return fs::path();
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& src, const fs::path& store)> change;
    int puts;  // puts of the second capture, the tree's included
    bool other_store = false;  // the second capture goes to another store holding a copy of the cache
    // Before the change, a second capture, a second after the first, writes a
    // cache that trusts the store's untouched fan-out directories.
    bool settled = false;
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&, const fs::path&) {}, 1},
      {"rewritten in place, same size and times",
       [&](const fs::path& src, const fs::path&) {
         std::ofstream(src / "f", std::ios::in | std::ios::out | std::ios::binary) << "BBBB";
         set_old(src / "f");
       },
       2},
      {"mtime set back", [&](const fs::path& src, const fs::path&) {
         std::ofstream(src / "f") << "longer now";
         set_old(src / "f");
       }, 2},
      {"replaced by rename", [](const fs::path& src, const fs::path&) {
         std::ofstream(src / "new") << "AAAA";
         fs::rename(src / "new", src / "f");
       }, 2},
      {"mode only", [](const fs::path& src, const fs::path&) { ::chmod((src / "f").c_str(), 0600); }, 2},
      {"turned into a link", [](const fs::path& src, const fs::path&) {
         fs::remove(src / "f");
         fs::create_symlink("g", src / "f");
       }, 2},
      {"deleted and re-created", [](const fs::path& src, const fs::path&) {
         fs::remove(src / "f");
         std::ofstream(src / "f") << "CCCC";
       }, 2},
      {"cache file truncated", [&](const fs::path&, const fs::path& store) {
         fs::resize_file(cache_file(store), fs::file_size(cache_file(store)) / 2);
       }, 3},
      {"cache file damaged", [&](const fs::path&, const fs::path& store) {
         std::fstream f(cache_file(store), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(60);
         f.put('\x7f');
       }, 3},
      {"blob gone from the store", [&](const fs::path&, const fs::path& store) {
         fs::remove(blob_path(store, compute_digest("AAAA")).value());
       }, 2},
      {"cache file from another store", [&](const fs::path&, const fs::path& store) {
         fs::create_directories(store.parent_path() / "other" / "stat-cache");
         fs::copy_file(cache_file(store), store.parent_path() / "other" / "stat-cache" / cache_file(store).filename());
       }, 3, true},
      {"unchanged, store settled", [](const fs::path&, const fs::path&) {}, 1, false, true},
      {"blob gone from a settled store", [&](const fs::path&, const fs::path& store) {
         fs::remove(blob_path(store, compute_digest("AAAA")).value());
       }, 2, false, true},
      {"blob replaced by a link in a settled store", [&](const fs::path&, const fs::path& store) {
         const fs::path blob = blob_path(store, compute_digest("AAAA")).value();
         fs::rename(blob, store / "moved.zst");
         fs::create_symlink(store / "moved.zst", blob);
       }, 2, false, true},
  };
  const fs::path cases_dir = base_ / "cases";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const fs::path src = cases_dir / std::to_string(i) / "src";
    fs::create_directories(src);
    std::ofstream(src / "f") << "AAAA";
    std::ofstream(src / "g") << "unchanged";
    set_old(src / "f");
    set_old(src / "g");
  }
  // Only files whose times are a second older than the capture are cached.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto first_capture = [&](size_t i) {
    const fs::path store_root = cases_dir / std::to_string(i) / "store";
    LocalBlobStore store(store_root);
    CaptureOptions o = opts(cases_dir / std::to_string(i) / "src", 1);
    o.stat_cache_store = store_root;
    return capture_tree(store, o).has_value();
  };
  for (size_t i = 0; i < std::size(cases); ++i) ASSERT_TRUE(first_capture(i)) << cases[i].name;
  // The fan-out directories the first captures wrote to are a second old now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].settled) {
      ASSERT_TRUE(first_capture(i)) << cases[i].name;
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path src = cases_dir / std::to_string(i) / "src";
    const fs::path store_root = cases_dir / std::to_string(i) / "store";
    LocalBlobStore store(store_root);
    CaptureOptions o = opts(src, 1);
    o.stat_cache_store = store_root;
    c.change(src, store_root);
    LocalBlobStore other(store_root.parent_path() / "other");
    if (c.other_store) o.stat_cache_store = store_root.parent_path() / "other";
    CountingStore counting(c.other_store ? other : store);
    auto cached = capture_tree(counting, o);
    ASSERT_TRUE(cached.has_value()) << cached.error().message;
    LocalBlobStore fresh(cases_dir / std::to_string(i) / "fresh");
    auto plain = capture_tree(fresh, opts(src, 1));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*cached, *plain);
    EXPECT_EQ(counting.puts(), c.puts);
  }
}

TEST_F(CaptureTest, ConcurrentCapturesOfOneRootKeepTheCacheCorrect) {
  for (int i = 0; i < 50; ++i) write(numbered("f", i), numbered("content ", i));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // old enough to be cached
  const fs::path store_root = base_ / "store";
  CaptureOptions o = opts(src_, 2);
  o.stat_cache_store = store_root;
  std::vector<pid_t> children;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(60);
      LocalBlobStore mine(store_root);
      bool ok = true;
      for (int round = 0; round < 10; ++round) ok = ok && capture_tree(mine, o).has_value();
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Meanwhile files change under them.
  for (int round = 0; round < 10; ++round) write(numbered("f", round), numbered("changed ", round));
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto cached = capture_tree(*store_, o);
  LocalBlobStore fresh(base_ / "fresh");
  auto plain = capture_tree(fresh, opts(src_, 2));
  ASSERT_TRUE(cached.has_value() && plain.has_value());
  EXPECT_EQ(*cached, *plain);
  size_t cache_files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store_root / "stat-cache")) ++cache_files;
  EXPECT_EQ(cache_files, 1u);  // no temporary left behind
}

}  // namespace
}  // namespace qv
