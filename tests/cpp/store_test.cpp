/*
 * Tests QvStore::open, copying and physical_bytes against real directories made under a fresh
 * temporary directory for each test. SetUp creates base_ with mkdtemp, and TearDown removes it
 * together with any tmpfs directory recorded in shm_. Each test opens a store under base_ and then
 * changes the files beneath it directly with std::filesystem or POSIX calls. It then checks the
 * layout, the byte totals reported, the error kind and errno text of failures, and the refusal of
 * symbolic links standing in for store directories.
 */
#include "core/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "core/file_util.h"
#include "core/manifest.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Writes in binary mode so the file's size on disk equals text.size(). A failure to open the file
// is not reported here; it only shows up in a later check.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = make_temp_dir(::testing::TempDir()); }
  // Uses the error_code overload so cleanup cannot throw. shm_ is empty unless the saturation test
  // filled it, and empty paths are skipped.
  void TearDown() override {
    std::error_code ec;
    for (const auto& d : {base_, shm_}) {
      if (!d.empty()) fs::remove_all(d, ec);
    }
  }
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a mutable
  // std::string. On failure an empty path comes back, and callers read that as "could not create".
  static fs::path make_temp_dir(const fs::path& parent) {
    std::string tmpl = (parent / "qv-store-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl;
  }

  fs::path base_;
  // Set only by PhysicalBytesSaturates, so TearDown can also remove the directory it made under
  // /dev/shm.
  fs::path shm_;
};

TEST_F(StoreTest, OpenCreatesTheLayoutAndKeepsTheRootAsGiven) {
  // Missing ancestors included; "." components are kept, not normalised away.
  fs::path root = base_ / "a" / "." / "b" / "store";
  auto store = QvStore::open(root);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  EXPECT_EQ(store->root().native(), root.native());
  EXPECT_TRUE(fs::is_directory(root / "images"));
  EXPECT_TRUE(fs::is_directory(root / "blobs" / "sha256"));
  EXPECT_TRUE(fs::is_empty(root / "blobs" / "sha256"));
  // value_or(1) turns a failed call into a mismatch instead of letting it pass as zero.
  EXPECT_EQ(store->physical_bytes().value_or(1), 0u);

  // Reopening, and opening a directory with unrelated content, changes nothing.
  write_text(root / "unrelated.txt", "keep me");
  ASSERT_TRUE(QvStore::open(root).has_value());
  EXPECT_EQ(fs::file_size(root / "unrelated.txt"), 7u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(root)) ++entries;
  EXPECT_EQ(entries, 4u);  // images, blobs, blobs/sha256, unrelated.txt
}

TEST_F(StoreTest, OpenFailsWhereDirectoriesCannotBeCreated) {
  write_text(base_ / "file", "x");
  fs::create_directory(base_ / "images_is_file");
  write_text(base_ / "images_is_file" / "images", "x");
  // The third case has a root that exists but holds a regular file named images, so the layout
  // cannot be completed and mkdir reports EEXIST.
  struct {
    const char* name;
    fs::path root;
    std::string message;
  } cases[] = {
      {"root is a regular file", base_ / "file", errno_text(ENOTDIR)},
      {"root below a regular file", base_ / "file" / "sub", errno_text(ENOTDIR)},
      {"images is a regular file", base_ / "images_is_file", errno_text(EEXIST)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = QvStore::open(c.root);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind, ErrorKind::kIo);
    EXPECT_EQ(store.error().message, c.message);
  }
}

TEST_F(StoreTest, CopiesShareOneBlobStore) {
  auto a = QvStore::open(base_ / "s");
  ASSERT_TRUE(a.has_value());
  // Copying the handle shares state: both copies point to the same blob store object and even the
  // same root path object. A second open of the same directory gets its own.
  QvStore b = *a;
  EXPECT_EQ(a->blobs().get(), b.blobs().get());
  EXPECT_EQ(&a->root(), &b.root());
  auto other = QvStore::open(base_ / "s");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->blobs().get(), a->blobs().get());

  // A blob put through one copy is visible through the other.
  auto d = b.blobs()->put("shared");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(a->blobs()->has(*d).value_or(false), true);
}

TEST_F(StoreTest, PhysicalBytesCountsRegularFilesUnderBlobsOnly) {
  fs::path root = base_ / "s";
  auto store = QvStore::open(root);
  ASSERT_TRUE(store.has_value());
  ASSERT_EQ(store->physical_bytes().value_or(1), 0u);

  auto d = store->blobs()->put(std::string(10000, 'z'));
  ASSERT_TRUE(d.has_value());
  // The expected total starts from the blob file's actual size on disk, not from the 10000 input
  // bytes.
  uint64_t blob_size = fs::file_size(*blob_path(root, *d));
  ASSERT_EQ(store->physical_bytes().value_or(0), blob_size);

  // The steps build on each other, and each records the bytes it should add. Only regular files
  // count, at any depth under blobs; links, pipes and empty files add nothing.
  struct {
    const char* name;
    std::function<void()> change;
    uint64_t added;
  } steps[] = {
      {"manifest copies are outside", [&] { write_text(root / "images" / "m.json", std::string(500, 'm')); }, 0},
      {"symlink to a large file",
       [&] {
         write_text(base_ / "large", std::string(1 << 20, 'l'));
         fs::create_symlink(base_ / "large", root / "blobs" / "link");
       },
       0},
      {"symlink to a directory",
       [&] { fs::create_directory_symlink(root / "images", root / "blobs" / "sha256" / "dirlink"); }, 0},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo((root / "blobs" / "pipe").c_str(), 0644), 0); }, 0},
      {"file in a non-fan-out directory, nested",
       [&] {
         fs::create_directories(root / "blobs" / "extra" / "deeper");
         write_text(root / "blobs" / "extra" / "deeper" / "f", std::string(123, 'e'));
       },
       123},
      {"leftover temporary", [&] {
         // A name formed from the blob's hex plus a .tmp suffix still counts, so leftover
         // temporaries are part of the total.
         write_text(blob_path(root, *d)->parent_path() / (std::string(d->hex()) + ".tmp.1.1"), "tmp");
       },
       3},
      {"empty file", [&] { write_text(root / "blobs" / "empty", ""); }, 0},
  };
  uint64_t expected = blob_size;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    expected += s.added;
    auto size = store->physical_bytes();
    ASSERT_TRUE(size.has_value()) << size.error().message;
    EXPECT_EQ(*size, expected);
    // The store's total and the blob store's own total must agree after every step.
    EXPECT_EQ(store->blobs()->physical_bytes().value_or(0), expected);
  }

  // Once blobs is gone entirely the total is zero rather than an error.
  fs::remove_all(root / "blobs");
  EXPECT_EQ(store->physical_bytes().value_or(1), 0u);

  // A "blobs" that is not a directory cannot be listed.
  write_text(root / "blobs", "not a directory");
  auto size = store->physical_bytes();
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error().kind, ErrorKind::kIo);
  EXPECT_EQ(size.error().message, errno_text(ENOTDIR));
}

TEST_F(StoreTest, PhysicalBytesSaturates) {
  // Apparent sizes beyond 2^64 in total need sparse files of 2^62 bytes,
  // which tmpfs allows.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  shm_ = make_temp_dir("/dev/shm");
  if (shm_.empty()) GTEST_SKIP() << "cannot write to /dev/shm";
  auto store = QvStore::open(shm_);
  ASSERT_TRUE(store.has_value());
  const off_t huge = off_t{1} << 62;
  for (int i = 0; i < 3; ++i) {
    // ftruncate extends each empty file to 2^62 bytes without writing data. A filesystem that
    // refuses makes the test skip instead of fail.
    UniqueFd fd(::open((shm_ / "blobs" / ("sparse" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_TRUE(fd);
    if (::ftruncate(fd.get(), huge) != 0) GTEST_SKIP() << "sparse files of 2^62 bytes not supported";
  }
  // Three files give 3 * 2^62, which still fits in 64 bits.
  EXPECT_EQ(store->physical_bytes().value_or(0), uint64_t{3} << 62);
  UniqueFd fd(::open((shm_ / "blobs" / "sparse3").c_str(), O_CREAT | O_WRONLY, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ftruncate(fd.get(), huge), 0);
  // The fourth file makes the true sum 4 * 2^62 = 2^64, one past the largest uint64_t, so the
  // result must clamp to the maximum instead of wrapping to 0.
  EXPECT_EQ(store->physical_bytes().value_or(0), std::numeric_limits<uint64_t>::max());
}

// The store's own directories are never followed through a link, whoever
// planted it: opening refuses them, and so does every later write.
TEST_F(StoreTest, LinksInPlaceOfStoreDirectoriesAreRefused) {
  const fs::path outside = base_ / "outside";
  struct {
    const char* name;
    std::string linked;
  } cases[] = {{"images", "images"}, {"blobs", "blobs"}, {"blobs/sha256", "blobs/sha256"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh root. The linked directory is created with its parents and
    // then removed, so only its last component becomes a link to outside. outside holds its own
    // sha256, so a followed link would look like a valid layout.
    const fs::path root = base_ / "s";
    fs::remove_all(root);
    fs::remove_all(outside);
    fs::create_directories(outside / "sha256");
    fs::create_directories(root / c.linked);
    fs::remove(root / c.linked);
    fs::create_directory_symlink(outside, root / c.linked);
    const std::string refused =
        "store directory " + (root / c.linked).string() + " is a symbolic link; links inside the store are never followed";
    auto store = QvStore::open(root);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind, ErrorKind::kIo);
    EXPECT_EQ(store.error().message, refused);

    // Planted after the store was opened: a manifest is refused as well.
    fs::remove(root / c.linked);
    // With the link removed, open recreates a real directory; the link is then planted again
    // beneath the already open store.
    store = QvStore::open(root);
    ASSERT_TRUE(store.has_value());
    fs::remove_all(root / c.linked);
    fs::create_directory_symlink(outside, root / c.linked);
    Manifest m;
    m.agent.kind = "x";
    auto id = put_manifest(*store, m);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message, refused);
    size_t outside_files = 0;
    // No regular file may appear outside, which shows the refused write did not pass through the
    // link first.
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(outside)) outside_files += e.is_regular_file();
    EXPECT_EQ(outside_files, 0u);
  }
}

}  // namespace
}  // namespace qv
