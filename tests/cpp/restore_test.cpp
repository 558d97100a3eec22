/*
 * These tests check restore_tree, which rebuilds a directory from a tree blob in a LocalBlobStore.
 * From the outside, restore fills a temporary sibling directory named ".qv-restore.<pid>.<digits>"
 * and only then moves it onto the target. It refuses an existing target, bad entry paths and paths
 * through symbolic links, and it bounds each file blob by its recorded size. The helpers support
 * this: listing flattens a directory into a map for comparison, and leftovers finds the temporary
 * directories. in_child runs restore in a forked child under tighter resource limits, deep_scratch
 * and remove_deep handle chains deeper than PATH_MAX, and rle_bomb builds a tiny blob that
 * inflates hugely. The fixture gives each test a fresh directory and store.
 */
#include "fs/restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "core/file_util.h"
#include "core/fs_tree.h"
#include "fs/capture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// These runtimes map far more than any budget; limits cannot be used under them.
constexpr bool kMemoryLimitUsable = false;
#else
// Checked in FileBlobsAreBoundedByTheirSizeAndStreamed before it lowers RLIMIT_DATA in the child.
constexpr bool kMemoryLimitUsable = true;
#endif

// Reads the whole file as bytes; if the file cannot be opened the result is an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything below dir: relative path -> "d", "f:{content}" or "l:{target}".
std::map<std::string, std::string> listing(const fs::path& dir) {
  // The map orders entries by path, so two listings compare equal exactly when the trees match in
  // names, kinds, contents and link targets.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // An absent directory yields an empty map rather than an exception from the iterator.
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  // recursive_directory_iterator does not descend through directory symlinks by default, so a link
  // is recorded by its target and never followed.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "d";
    } else {
      out[rel] = "f:" + read_text(it->path());
    }
  }
  return out;
}

// Returns the names in parent that start with ".qv-restore.". The error_code overload makes a
// missing parent give an empty list.
std::vector<std::string> leftovers(const fs::path& parent) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(parent, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".qv-restore.")) out.push_back(name);
  }
  return out;
}

// Runs fn in a forked child (to change process limits there) and returns its text.
std::string in_child(const std::function<std::string()>& fn) {
  // The pipe carries the child's result text back; the parent gets only this string and the exit
  // status.
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  // The child closes the read end. The alarm kills a hung child after 120 seconds instead of
  // blocking the test forever. _exit skips destructors and atexit handlers copied from the parent,
  // and status 2 marks a failed write.
  if (pid == 0) {
    ::close(p[0]);
    ::alarm(120);
    std::string text = fn();
    ::_exit(write_all(p[1], text) ? 0 : 2);
  }
  ::close(p[1]);
  // The write end is closed first, so read_fd sees end of file once the child exits.
  auto text = read_fd(p[0]);
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal or a nonzero exit turns into text that no expected value equals, so the caller's
  // comparison fails.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed, status " + std::to_string(status);
  return text ? *text : std::string("(nothing read)");
}

// A fresh directory for thousands of nested directories: on tmpfs where there
// is one, as removing them from a disk mounted with "discard" takes seconds.
fs::path deep_scratch(const fs::path& fallback) {
  // mkdtemp fills in the X's in place; if /dev/shm is missing or not writable, the fallback is
  // created and used instead.
  char tmpl[] = "/dev/shm/qv-deep-XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) return tmpl;
  fs::create_directories(fallback);
  return fallback;
}

// Removes a chain of directories named "d" of any depth: cut into pieces
// shallow enough for std::filesystem, which stops at PATH_MAX.
void remove_deep(const fs::path& root) {
  // Walking down holds only the root's parent, the current level and the next level open, so this
  // pass fits any descriptor limit.
  UniqueFd parent(::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<fs::path> pieces{root};
  for (int level = 1; cur; ++level) {
    UniqueFd next(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Every 500 levels, the "d" below the current directory is renamed into a sibling of root
    // called ".cut<level>". A 2100-deep chain thus becomes root plus .cut500, .cut1000, .cut1500
    // and .cut2000, each at most 500 levels deep.
    if (next && level % 500 == 0) {
      std::string cut = ".cut" + std::to_string(level);
      // The open descriptor in next still refers to the moved directory, so the walk continues
      // inside the new piece.
      if (::renameat(cur.get(), "d", parent.get(), cut.c_str()) != 0) break;
      pieces.push_back(root.parent_path() / cut);
    }
    cur = std::move(next);
  }
  // Each piece bottom up through descriptors: quick, unlike path-based removal
  // that looks every deep path up again from the top.
  for (const auto& p : pieces) {
    std::vector<UniqueFd> chain;
    // The chain ends with the failed open below the deepest directory; pop_back removes that
    // invalid descriptor.
    chain.emplace_back(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (chain.back()) chain.emplace_back(::openat(chain.back().get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    chain.pop_back();
    // Runs from the deepest level up to index 1. Each step closes level i, unlinks the files in it
    // through a short /proc/self/fd path of its parent, then removes it with AT_REMOVEDIR from
    // that parent's descriptor.
    for (size_t i = chain.size(); i-- > 1;) {
      chain[i].reset();
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc/self/fd/" + std::to_string(chain[i - 1].get()) + "/d", ec)) {
        ::unlinkat(chain[i - 1].get(), ("d/" + e.path().filename().string()).c_str(), 0);
      }
      ::unlinkat(chain[i - 1].get(), "d", AT_REMOVEDIR);
    }
    // What remains of the piece is shallow, so remove_all can finish it.
    fs::remove_all(p);
  }
}

// A zstd frame of `blocks` RLE blocks of 128 KiB: 4 bytes each on disk.
std::string rle_bomb(size_t blocks) {
  std::string f("\x28\xb5\x2f\xfd", 4);
  f.push_back(0x00);                       // no content size, no checksum
  f.push_back(static_cast<char>(7 << 3));  // window 2^17
  for (size_t i = 0; i < blocks; ++i) {
    // Each block header is three bytes, low byte first: bit 0 marks the last block, bits 1–2 give
    // the block type (1 here), and the rest hold the size, 131072. The single byte after the
    // header is repeated that many times. For 16384 blocks that is 2 GiB of output from 65542
    // bytes on disk.
    uint32_t header = (131072u << 3) | (1u << 1) | (i + 1 == blocks ? 1u : 0u);
    for (int b = 0; b < 3; ++b) f.push_back(static_cast<char>((header >> (8 * b)) & 0xff));
    f.push_back('A');
  }
  return f;
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed umask makes the expected modes 0644 and 0755 independent of the caller's; TearDown
    // puts the old one back.
    old_umask_ = ::umask(022);
    char tmpl[] = "/tmp/qv-restore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The store lives inside base_, so TearDown's remove_all discards it with everything else.
    store_ = std::make_unique<LocalBlobStore>(base_ / "store");
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(base_);
  }

  // Stores the content and records its digest and length in the entry, as a capture would.
  FsTreeEntry file(std::string path, const std::string& content) {
    FsTreeEntry e;
    e.path = std::move(path);
    e.mode = "0644";
    e.size = content.size();
    e.kind = FsEntryKind::kFile;
    e.blob = store_->put(content).value();
    return e;
  }
  static FsTreeEntry dir(std::string path, std::string mode = "0755") {
    FsTreeEntry e;
    e.path = std::move(path);
    e.mode = std::move(mode);
    e.kind = FsEntryKind::kDir;
    return e;
  }
  // The blob is only computed from the target text and never put into the store; restore takes the
  // link from link_target.
  static FsTreeEntry link(std::string path, std::string target) {
    FsTreeEntry e;
    e.path = std::move(path);
    e.mode = "0777";
    e.size = target.size();
    e.kind = FsEntryKind::kSymlink;
    e.blob = compute_digest(target);
    e.link_target = std::move(target);
    return e;
  }
  // Returns the digest restore_tree is given; the tree itself must be in the store for restore to
  // load it.
  Digest put_tree(std::vector<FsTreeEntry> entries) {
    FsTree t;
    t.entries = std::move(entries);
    return store_->put(encode_tree(t)).value();
  }

  mode_t old_umask_ = 0;
  fs::path base_;
  std::unique_ptr<LocalBlobStore> store_;
};

// This is a round trip through capture_tree. The target's two missing parents are created by
// restore. No leftovers shows the temporary directory was moved into place, not copied.
TEST_F(RestoreTest, RebuildsACapturedTree) {
  fs::path src = base_ / "src";
  fs::create_directories(src / "a" / "b");
  fs::create_directories(src / "empty");
  std::ofstream(src / "a" / "b" / "f") << "deep";
  std::ofstream(src / "top") << "top";
  std::ofstream(src / "zero") << "";
  fs::create_symlink("../x", src / "a" / "rel");
  fs::create_symlink("/nowhere/at/all", src / "abs");
  auto tree = capture_tree(*store_, [&] {
    CaptureOptions o;
    o.root = src;
    return o;
  }());
  ASSERT_TRUE(tree.has_value()) << tree.error().message;

  fs::path target = base_ / "new" / "parents" / "out";
  auto r = restore_tree(*store_, *tree, target);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(listing(target), listing(src));
  EXPECT_EQ(fs::read_symlink(target / "a" / "rel"), "../x");
  EXPECT_TRUE(leftovers(target.parent_path()).empty());
}

TEST_F(RestoreTest, ModesAreNotRestored) {
  // Entry modes are ignored: a 0755 file comes out 0644 and a 0700 directory comes out 0755, the
  // defaults under umask 022.
  FsTreeEntry exec = file("run", "#!");
  exec.mode = "0755";
  auto t = put_tree({dir("private", "0700"), exec});
  fs::path target = base_ / "out";
  ASSERT_TRUE(restore_tree(*store_, t, target).has_value());
  struct stat st;
  ASSERT_EQ(::stat((target / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((target / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(RestoreTest, EdgeShapes) {
  struct {
    const char* name;
    std::vector<FsTreeEntry> entries;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"no entries", {}, {}},
      {"file without its dir entry", {file("x/y/z", "1")}, {{"x", "d"}, {"x/y", "d"}, {"x/y/z", "f:1"}}},
      {"\".\" components name the directory they are in",
       {file("./a", "1"), dir("d/."), file("d/./f", "2"), link("d/./././l", "nowhere")},
       {{"a", "f:1"}, {"d", "d"}, {"d/f", "f:2"}, {"d/l", "l:nowhere"}}},
      {"backslashes are ordinary characters of a name", {file("a\\..\\b", "1"), file("a\\b", "2"), file("a/b", "3")},
       {{"a", "d"}, {"a/b", "f:3"}, {"a\\..\\b", "f:1"}, {"a\\b", "f:2"}}},
      {"empty dir", {dir("e")}, {{"e", "d"}}},
      {"dangling relative link", {link("l", "../x")}, {{"l", "l:../x"}}},
      {"a path listed twice: the later file wins", {file("f", "first"), file("f", "second")}, {{"f", "f:second"}}},
      {"dirs are made before files, whatever the order", {file("d/f", "1"), dir("d"), dir("d/e")},
       {{"d", "d"}, {"d/e", "d"}, {"d/f", "f:1"}}},
  };
  // Each case gets its own target. The "no entries" case still yields an empty directory, which
  // the is_directory check confirms.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = base_ / ("t" + std::to_string(n++));
    auto r = restore_tree(*store_, put_tree(c.entries), target);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(listing(target), c.expected);
  }
}

// A relative target is resolved against the working directory, so the test moves into base_ and
// returns at the end. "trailing/" and "sub/dir" show a trailing slash and a missing parent are
// accepted.
TEST_F(RestoreTest, RelativeTargets) {
  fs::path old = fs::current_path();
  fs::current_path(base_);
  auto t = put_tree({file("f", "1")});
  for (std::string target : {"plain", "trailing/", "sub/dir"}) {
    SCOPED_TRACE(target);
    auto r = restore_tree(*store_, t, target);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(read_text(base_ / target / "f"), "1");
  }
  EXPECT_TRUE(leftovers(base_).empty());
  fs::current_path(old);
}

TEST_F(RestoreTest, RefusesAnExistingTargetBeforeAnythingElse) {
  fs::path existing_dir = base_ / "dir";
  fs::create_directories(existing_dir);
  fs::path existing_file = base_ / "file";
  std::ofstream(existing_file) << "x";
  fs::path link_to_dir = base_ / "link";
  fs::create_directory_symlink(existing_dir, link_to_dir);
  auto before = listing(base_);
  // The tree digest is deliberately absent. Getting the overwrite error rather than a load error
  // shows the target check runs first, and a symlink to a directory counts as existing.
  Digest missing = compute_digest("no such tree");
  for (const fs::path& target : {existing_dir, existing_file, link_to_dir}) {
    SCOPED_TRACE(target);
    auto r = restore_tree(*store_, missing, target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::kIo);
    EXPECT_EQ(r.error().message, "restore_tree refuses to overwrite existing path " + target.string());
  }
  EXPECT_EQ(listing(base_), before);
}

// A dangling symlink passes the existence check, so restore gets as far as moving the filled
// temporary directory into place. That move fails, the link is left intact, and the contents stay
// behind in the temporary directory.
TEST_F(RestoreTest, DanglingLinkTargetFailsAtTheRename) {
  fs::path target = base_ / "dangling";
  fs::create_symlink("missing", target);
  auto r = restore_tree(*store_, put_tree({file("f", "1")}), target);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kIo);
  EXPECT_EQ(fs::read_symlink(target), "missing");
  auto left = leftovers(base_);
  ASSERT_EQ(left.size(), 1u);
  const std::string stem = ".qv-restore." + std::to_string(::getpid()) + ".";
  EXPECT_EQ(left[0].substr(0, stem.size()), stem) << left[0];
  // The temporary name is the stem with the pid, then one or more decimal digits, and nothing
  // else.
  EXPECT_TRUE(left[0].size() > stem.size() &&
              left[0].find_first_not_of("0123456789", stem.size()) == std::string::npos)
      << left[0];
  EXPECT_EQ(read_text(base_ / left[0] / "f"), "1");
}

// Load failures happen before anything is created: not even the target's missing parent appears.
// The three cases are a missing blob, invalid JSON and a tree of another kind.
TEST_F(RestoreTest, TreeLoadFailuresChangeNothing) {
  FsTree other;
  other.kind = "fs.tree.v2";
  struct {
    const char* name;
    Digest tree;
    ErrorKind kind;
    std::string message;  // empty: not checked
  } cases[] = {
      {"missing tree blob", compute_digest("absent"), ErrorKind::kIo, ""},
      {"not a tree", store_->put("[1,2").value(), ErrorKind::kJson, ""},
      {"other kind", store_->put(encode_tree(other)).value(), ErrorKind::kIntegrity,
       "expected fs.tree.v1, got fs.tree.v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = base_ / "parent" / "out";
    auto r = restore_tree(*store_, c.tree, target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_FALSE(fs::exists(base_ / "parent"));
  }
}

// Entries are applied in list order and the first failure is the one reported. Entries written
// before it stay in the leftover temporary directory, which is listed, while the target never
// appears. OS errors read like "File exists (os error 17)".
TEST_F(RestoreTest, EntryFailuresComeInListOrderAndLeaveTheTemporaryDir) {
  FsTreeEntry no_blob = file("b", "unused");
  no_blob.blob.reset();
  FsTreeEntry no_target = link("l", "t");
  no_target.link_target.reset();
  FsTreeEntry absent = file("m", "x");
  absent.blob = compute_digest("never stored");
  struct {
    const char* name;
    std::vector<FsTreeEntry> entries;
    ErrorKind kind;
    std::string message;  // empty: not checked
    std::map<std::string, std::string> written;
  } cases[] = {
      {"file without blob",
       {dir("d"), file("a", "1"), no_blob, file("c", "3")},
       ErrorKind::kIntegrity,
       "file entry b missing blob",
       {{"d", "d"}, {"a", "f:1"}}},
      {"link without target", {file("a", "1"), no_target, file("c", "3")}, ErrorKind::kIntegrity,
       "symlink entry l missing link_target", {{"a", "f:1"}}},
      {"missing blob after a missing-blob field: the earlier entry is reported",
       {file("a", "1"), no_blob, absent},
       ErrorKind::kIntegrity,
       "file entry b missing blob",
       {{"a", "f:1"}}},
      {"blob missing from the store", {file("a", "1"), absent, file("z", "3")}, ErrorKind::kIo, "",
       {{"a", "f:1"}}},
      {"file over a dir", {dir("x"), file("x", "1")}, ErrorKind::kIo, "Is a directory (os error 21)", {{"x", "d"}}},
      {"link over a dir", {dir("x"), link("x", "t")}, ErrorKind::kIo, "File exists (os error 17)", {{"x", "d"}}},
      {"dir below a file", {file("f", "1"), file("f/g", "2")}, ErrorKind::kIo, "File exists (os error 17)",
       {{"f", "f:1"}}},
      {"dir two below a file", {file("f", "1"), file("f/g/h", "2")}, ErrorKind::kIo,
       "Not a directory (os error 20)", {{"f", "f:1"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path parent = base_ / ("p" + std::to_string(n++));
    fs::path target = parent / "out";
    auto r = restore_tree(*store_, put_tree(c.entries), target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    auto left = leftovers(parent);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(listing(parent / left[0]), c.written);
  }
}

TEST_F(RestoreTest, ManyFilesArriveInOrder) {
  std::vector<FsTreeEntry> entries;
  std::vector<Digest> blobs;
  for (int k = 0; k < 5; ++k) blobs.push_back(store_->put(std::string(1000 * k, 'a' + k)).value());
  std::map<std::string, std::string> expected;
  // i/40 spreads 300 files over directories d0 to d7. Five blobs of 0 to 4000 bytes are shared, so
  // file i holds 1000*(i%5) copies of 'a'+i%5; for example f7 in d0 holds 2000 'c's.
  for (int i = 0; i < 300; ++i) {
    std::string dir_name = "d";
    dir_name += std::to_string(i / 40);
    std::string p = dir_name;
    p += "/f";
    p += std::to_string(i);
    FsTreeEntry e;
    e.path = p;
    e.mode = "0644";
    e.kind = FsEntryKind::kFile;
    e.blob = blobs[i % 5];
    e.size = static_cast<uint64_t>(1000 * (i % 5));
    entries.push_back(e);
    expected[dir_name] = "d";
    std::string& want = expected[p];
    want = "f:";
    want.append(static_cast<size_t>(1000 * (i % 5)), static_cast<char>('a' + i % 5));
  }
  fs::path target = base_ / "many";
  auto r = restore_tree(*store_, put_tree(entries), target);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(listing(target), expected);
}

// Trees no capture writes, built to escape the target: each must fail, write
// nothing outside the temporary directory and leave the target absent.
TEST_F(RestoreTest, HostileTreesStayInside) {
  const fs::path outside = base_ / "outside";
  const fs::path sentinel = base_ / "sentinel";
  fs::create_directories(outside);
  std::ofstream(sentinel) << "keep";
  // The pid makes the probe name unique, so the check at the root of the filesystem cannot be
  // confused by another run.
  const std::string root_probe = "qv-restore-probe-" + std::to_string(::getpid());
  struct Case {
    const char* name;
    std::vector<FsTreeEntry> entries;
    ErrorKind kind;
    std::string message;  // empty: not checked
  };
  const std::string out = outside.string();
  // These cases cover malformed paths, escapes through symbolic links made earlier in the same
  // tree, and collisions between a link and a later entry of the same name.
  std::vector<Case> cases = {
      {"dot-dot", {file("../x", "p")}, ErrorKind::kIntegrity,
       "entry path \"../x\" is not a relative path of plain names"},
      {"dot-dot further down", {file("a/../../x", "p")}, ErrorKind::kIntegrity, ""},
      {"absolute", {file(out + "/abs", "p")}, ErrorKind::kIntegrity, ""},
      {"absolute dir", {dir(out + "/d")}, ErrorKind::kIntegrity, ""},
      {"absolute link", {link(out + "/l", "x")}, ErrorKind::kIntegrity, ""},
      {"empty component", {file("a//b", "p")}, ErrorKind::kIntegrity, ""},
      {"only dots", {file("./.", "p")}, ErrorKind::kIntegrity, ""},
      {"dot before dot-dot", {file("./../x", "p")}, ErrorKind::kIntegrity, ""},
      {"trailing slash", {file("a/", "p")}, ErrorKind::kIntegrity, ""},
      {"empty", {file("", "p")}, ErrorKind::kIntegrity, "entry path \"\" is not a relative path of plain names"},
      {"NUL byte", {file(std::string("..\0x", 4), "p")}, ErrorKind::kIntegrity, ""},
      {"NUL in a link target", {link("l", std::string("a\0b", 3))}, ErrorKind::kIntegrity, ""},
      {"bad path after good ones", {file("fine", "1"), dir("ok"), dir("../d")}, ErrorKind::kIntegrity, ""},
      {"link to root, then a file below it", {link("a", "/"), file("a/" + root_probe, "p")}, ErrorKind::kIntegrity,
       "entry a/" + root_probe + " leads through symbolic link a"},
      {"link to dot-dot, then a file below it", {link("a", ".."), file("a/x", "p")}, ErrorKind::kIntegrity, ""},
      {"link outside, then a dir below it via its file's parent", {link("a", out), file("a/b/c", "p")},
       ErrorKind::kIntegrity, "entry a/b/c leads through symbolic link a"},
      {"link below a link", {link("a", out), link("a/l", "x")}, ErrorKind::kIntegrity, ""},
      {"chain of links", {link("l1", "l2"), link("l2", out), file("l1/x", "p")}, ErrorKind::kIntegrity, ""},
      {"nested link", {dir("d"), link("d/up", "../.."), file("d/up/x", "p")}, ErrorKind::kIntegrity,
       "entry d/up/x leads through symbolic link d/up"},
      {"link then a file at the same path", {link("a", sentinel.string()), file("a", "pwned")}, ErrorKind::kIo,
       "Too many levels of symbolic links (os error 40)"},
      {"link then a dir of the same name", {link("a", out), dir("a"), file("a/x", "p")}, ErrorKind::kIo,
       "File exists (os error 17)"},
      {"dir then a link of the same name", {dir("a"), link("a", out)}, ErrorKind::kIo, "File exists (os error 17)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path parent = base_ / ("p" + std::to_string(n++));
    fs::path target = parent / "out";
    auto r = restore_tree(*store_, put_tree(c.entries), target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    // After each case, neither the outside directory, the sentinel nor the root probe may show a
    // write.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(read_text(sentinel), "keep");
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path("/") / root_probe)));
    // Only the temporary directory may appear in the parent.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(parent, ec)) {
      EXPECT_TRUE(e.path().filename().string().starts_with(".qv-restore.")) << e.path();
    }
    // Malformed paths are refused before anything is created.
    if (r.error().message.find("is not a relative path") != std::string::npos) {
      EXPECT_FALSE(fs::exists(parent));
    }
  }
  // Nothing else appeared beside the parents.
  for (auto& e : fs::directory_iterator(base_)) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "store" || name == "outside" || name == "sentinel" || name.starts_with("p")) << name;
  }
}

TEST_F(RestoreTest, TreesDeeperThanPathMaxAreRestoredWhole) {
  constexpr int kDepth = 2100;
  std::string path;
  // 2100 levels of "d/" make a path of about 4200 bytes, beyond PATH_MAX. The substr of 2999
  // characters is the first 1500 levels, given as a dir entry after the file that already needs
  // it.
  for (int level = 1; level <= kDepth; ++level) path += level == 1 ? "d" : "/d";
  // Its directories come about on the way to the file, a few levels held at a time.
  Digest tree = put_tree({file(path + "/bottom", "deepest"), dir(path.substr(0, 2 * 1500 - 1))});
  const fs::path scratch = deep_scratch(base_ / "scratch");
  fs::path target = scratch / "deep";
  // With few descriptors to spare: restore never holds one per level.
  std::string text = in_child([&] {
    // With only 256 descriptors, a restore that held one per level could not reach depth 2100.
    struct rlimit rl = {256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return std::string("setrlimit failed");
    auto r = restore_tree(*store_, tree, target);
    return r ? std::string("ok") : r.error().message;
  });
  ASSERT_EQ(text, "ok");
  UniqueFd cur(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // openat runs before reset, so each level is opened through the previous one without ever
  // building a long path.
  for (int level = 1; cur && level <= kDepth; ++level) cur.reset(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(cur);
  UniqueFd f(::openat(cur.get(), "bottom", O_RDONLY));
  ASSERT_TRUE(f);
  EXPECT_EQ(read_fd(f.get()).value(), "deepest");
  // remove_all alone would fail on paths this long, so the chain is cut up first.
  remove_deep(target);
  fs::remove_all(scratch);
}

// A file blob read during restore is bounded by its entry's size: a blob that
// inflates beyond it fails at once, within a small memory budget, and the
// target is never created; a streamed blob of wrong content likewise.
TEST_F(RestoreTest, FileBlobsAreBoundedByTheirSizeAndStreamed) {
  const fs::path sentinel = base_ / "sentinel";
  std::ofstream(sentinel) << "untouched";
  // 5 << 20 is 5242880 bytes, the number in the second expected message.
  const std::string big(5 << 20, 'b');  // beyond what is read ahead in memory: streamed
  struct {
    const char* name;
    uint64_t size;          // the entry's recorded size
    std::string on_disk;    // what the blob file holds instead of the content
    std::string expected;   // {d}: the blob's digest
  } cases[] = {
      {"2 GiB bomb, small entry", 1, rle_bomb(16384), "integrity:file entry f: blob {d} holds more than 1 bytes"},
      {"2 GiB bomb, streamed entry", big.size(), rle_bomb(16384),
       "integrity:file entry f: blob {d} holds more than 5242880 bytes"},
      {"streamed entry of other content", big.size(), std::string(), "integrity:blob {d} on disk hashes to {o}"},
      {"not a zstd frame (1 GiB of zeros)", big.size(), "sparse", "io:Unknown frame descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is wiped, so each case starts from a freshly written blob file, which is then
    // overwritten below.
    fs::remove_all(base_ / "store");
    FsTreeEntry e = file("f", big);
    e.size = c.size;
    Digest tree = put_tree({e});
    auto path = blob_path(base_ / "store", *e.blob).value();
    std::string other(big.size(), 'o');
    // "sparse" makes a 1 GiB hole of zero bytes, which fails as a zstd frame; an empty on_disk
    // means valid zstd of other content, which fails the hash check.
    if (c.on_disk == "sparse") {
      fs::resize_file(path, 0);
      fs::resize_file(path, uint64_t{1} << 30);
    } else if (c.on_disk.empty()) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << zstd_compress(other).value();
    } else {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.on_disk;
    }
    fs::path target = base_ / "out";
    std::string text = in_child([&] {
      if (kMemoryLimitUsable) {
        // 1 GiB of data segment is half of what the 2 GiB bomb would need if decompressed fully
        // into memory.
        struct rlimit rl = {rlim_t{1} << 30, rlim_t{1} << 30};  // far below what the bomb would take
        (void)::setrlimit(RLIMIT_DATA, &rl);
      }
      auto r = restore_tree(*store_, tree, target);
      if (r) return std::string("ok");
      return (r.error().kind == ErrorKind::kIo ? "io:" : "integrity:") + r.error().message;
    });
    std::string want = c.expected;
    if (auto d = want.find("{d}"); d != std::string::npos) want.replace(d, 3, e.blob->as_str());
    if (auto o = want.find("{o}"); o != std::string::npos) want.replace(o, 3, compute_digest(other).as_str());
    EXPECT_EQ(text, want);
    EXPECT_FALSE(fs::exists(target));
    // Leftovers are removed so the next case, which reuses base_/out, starts with a clean base_.
    for (const auto& left : leftovers(base_)) fs::remove_all(base_ / left);
  }
  EXPECT_EQ(read_text(sentinel), "untouched");
}

}  // namespace
}  // namespace qv
