/*
 * Tests LocalBlobStore, a store that keeps each blob as one zstd file named after its digest,
 * under blobs/sha256/<first two hex digits> below a root, through put, put_file, get, get_at_most,
 * read_into, has and physical_bytes. Helpers build content, hand-made zstd frames and one
 * comparable text per outcome, so that each case checks a whole result as a single string.
 * DirWatch records inotify events, which shows exactly which names a put creates and renames.
 * run_in_child forks, so a test can set memory, file-size or alarm limits, or hang, without
 * harming the runner. Each test gets a fresh mkdtemp root, which TearDown removes.
 */
#include "core/blob_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/file_util.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// These runtimes reserve terabytes of address space; an address-space limit
// cannot be used to observe our own allocations under them.
constexpr bool kAddressSpaceLimitUsable = false;
#else
// When true, tests cap RLIMIT_AS at the current VmSize plus a margin; when false they run without
// the cap, or skip where the cap is the point.
constexpr bool kAddressSpaceLimitUsable = true;
#endif

// Compressible text, roughly like source code.
std::string text_bytes(size_t n, uint32_t seed) {
  // Sixteen fragments chosen by rng() % 16. The loop overshoots n by at most one fragment (7
  // characters at most), so reserving n + 16 avoids regrowth, and resize trims to exactly n. The
  // same seed always gives the same bytes, so digests repeat from run to run.
  static const char* const kWords[] = {"def ", "return ", "self", ".value", " = ", "(", ")", ":\n    ",
                                       "if ", "None", "import ", "os", "\n", "for ", " in ", "range"};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) s += kWords[rng() % std::size(kWords)];
  s.resize(n);
  return s;
}

// Each byte is the low 8 bits of one mt19937 output, which gives content that zstd cannot shrink.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Reads the whole file in binary mode, so compressed bytes come back unchanged.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces a file's content in place. Not by truncating to zero: ext4 flushes
// a file rewritten that way on close, which would make the loops below crawl.
void spit(const fs::path& p, std::string_view bytes) {
  // O_CREAT without O_TRUNC, then a pwrite at offset 0 and an ftruncate to the new length: shorter
  // content drops the old tail and longer content extends the file. A failed ASSERT returns only
  // from this helper, not from the calling test.
  UniqueFd fd(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << p << ": " << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(bytes.size())), 0);
}

// Sorted, so comparisons do not depend on the order in which the directory lists its entries.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every file below dir whose name is not a final blob name.
std::vector<std::string> stray_files(const fs::path& dir) {
  // Any non-directory without the .zst extension counts, which catches leftover temporaries named
  // <hex>.tmp.<pid>.<n>.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory() && e.path().extension() != ".zst") out.push_back(e.path().string());
  }
  return out;
}

// Only the error kinds the tests tell apart get their own prefix; every other kind reads as
// "other:".
std::string describe_error(const CoreError& e) {
  switch (e.kind) {
    case ErrorKind::kIo: return "io:" + e.message;
    case ErrorKind::kIntegrity: return "integrity:" + e.message;
    default: return "other:" + e.message;
  }
}
// One comparable text per outcome, so that a table row states the whole result.
std::string describe(const Result<std::string>& r) {
  // A successful get of 5 bytes reads "ok:5", so one string compares both the outcome and the
  // size.
  return r ? "ok:" + std::to_string(r->size()) : describe_error(r.error());
}
std::string describe(const Result<bool>& r) {
  return r ? (*r ? "ok:true" : "ok:false") : describe_error(r.error());
}
std::string describe(const Result<Digest>& r) { return r ? "ok:" + r->as_str() : describe_error(r.error()); }
std::string describe(const Result<uint64_t>& r) {
  return r ? "ok:" + std::to_string(*r) : describe_error(r.error());
}

// Least significant byte first: little_endian(0x0102, 2) gives the bytes 0x02, 0x01, matching the
// byte order of zstd headers.
std::string little_endian(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

const std::string kFrameMagic = little_endian(0xFD2FB528, 4);

// Magic, a 4-byte payload length, then the payload. A decoder passes over such a frame, as
// ConcatenatedFramesReadAsOneBlob expects.
std::string skippable_frame(std::string_view payload) {
  return little_endian(0x184D2A50, 4) + little_endian(payload.size(), 4) + std::string(payload);
}

// A frame of run-length blocks: each block header (3 bytes) and one byte stand
// for 128 KiB of output, the densest a frame gets.
std::string rle_bomb(size_t blocks) {
  // Trace for rle_bomb(4096): 4 magic bytes, 2 header bytes, then 4096 blocks of 4 bytes each,
  // about 16 KiB on disk. They decode to 4096 × 128 KiB = 512 MiB of 'A'.
  std::string f = kFrameMagic;
  f.push_back(0x00);                 // no content size, not single-segment, no checksum
  f.push_back(static_cast<char>(7 << 3));  // window 2^17, room for 128 KiB blocks
  for (size_t i = 0; i < blocks; ++i) {
    // Only the final block carries the last-block bit, so the frame ends exactly after it and the
    // file holds nothing else.
    uint32_t last = i + 1 == blocks ? 1 : 0;
    // Block size 131072 sits above the low 3 bits, block type 1 (run-length) goes in bits 1–2, and
    // the last flag goes in bit 0.
    f += little_endian((131072u << 3) | (1u << 1) | last, 3);
    f.push_back('A');
  }
  return f;
}

// VmSize is reported in kB, so it is multiplied by 1024. If the line is absent the result is -1.
long vm_size_bytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7)) * 1024;
  }
  return -1;
}

// exited_zero holds only when the child reached _exit(0). Death by signal or alarm, or an
// exception in fn, leaves it false.
struct ChildResult {
  bool exited_zero = false;
  std::string text;
};

// Runs fn in a forked child and returns what it wrote back. Lets a test
// change process-wide limits, or die, without touching the test process.
ChildResult run_in_child(const std::function<std::string()>& fn) {
  // If pipe fails, the result is the default (false, empty text), so the calling test fails
  // instead of hanging.
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // Whatever happens, the child never returns into the test runner.
    try {
      // _exit skips destructors and atexit handlers, so the forked copy of the test runner never
      // runs its own teardown or reports.
      std::string s = fn();
      (void)write_all(p[1], s);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent closed its write end above. Without that, read_fd would never see end-of-file,
  // because the parent itself would still hold the pipe open.
  ChildResult r;
  if (auto text = read_fd(p[0])) r.text = *text;
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by SIGALRM or by an exceeded limit is not WIFEXITED, so it counts as a failure.
  r.exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// Records the names touched in directories, in order, as "CREATE name" etc.
// Events are queued by the kernel during the system calls themselves, so
// after an operation returns its events are all there.
class DirWatch {
 public:
  // IN_NONBLOCK makes read return -1 once the queue is empty, which ends drain instead of
  // blocking. Failures of inotify_add_watch are ignored, and the test then sees missing events.
  explicit DirWatch(const std::vector<fs::path>& dirs, uint32_t mask = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO |
                                                                       IN_DELETE | IN_MODIFY | IN_ATTRIB)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& d : dirs) ::inotify_add_watch(fd_.get(), d.c_str(), mask);
  }
  bool ok() const { return static_cast<bool>(fd_); }

  // Reads until the queue is empty, so each call returns only the events queued since the previous
  // call. Tests also call it just to discard events.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    // Aligned for inotify_event, so that the reinterpret_cast of each record below is aligned.
    alignas(struct inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(p);
        // A record's name is NUL-padded to e->len bytes, and the next record starts right after
        // that padding.
        std::string name = e->len > 0 ? std::string(e->name) : std::string();
        // When several flags are set, only the first in this fixed order is named.
        const char* what = (e->mask & IN_CREATE)       ? "CREATE "
                           : (e->mask & IN_MOVED_FROM) ? "MOVED_FROM "
                           : (e->mask & IN_MOVED_TO)   ? "MOVED_TO "
                           : (e->mask & IN_DELETE)     ? "DELETE "
                           : (e->mask & IN_MODIFY)     ? "MODIFY "
                                                       : "ATTRIB ";
        out.push_back(what + name);
        p += sizeof(struct inotify_event) + e->len;
      }
    }
    return out;
  }

 private:
  UniqueFd fd_;
};

class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the buffer must be writable; data() on a non-const
    // string gives that.
    std::string tmpl = (fs::path(::testing::TempDir()) / "qv-blob-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // A lazy detach lets remove_all below clear the directory even while the mount is busy.
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  // Dereferences blob_path's result, so it is only for well-formed digests.
  fs::path path_of(const Digest& d) const { return *blob_path(root_, d); }
  fs::path path_of(std::string_view bytes) const { return path_of(compute_digest(bytes)); }
  // Temporary names carry the writing process's pid, so expected names are built from it.
  std::string pid_text() const { return std::to_string(::getpid()); }

  fs::path root_;
  fs::path mounted_;
};

// Each shape must be absent before its put, present after it, stored as a regular file, and
// returned byte for byte by get.
TEST_F(BlobStoreTest, RoundTripsContentOfEveryShape) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"one byte", "a"},
      {"every byte value", all_bytes},
      {"text 200 KiB", text_bytes(200 << 10, 1)},
      {"incompressible 64 KiB", random_bytes(64 << 10, 2)},
  };
  LocalBlobStore store(root_);
  // Sum of the compressed file sizes, which physical_bytes must match exactly: it counts bytes on
  // disk, not content bytes.
  uint64_t on_disk = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Digest d = compute_digest(c.bytes);
    ASSERT_EQ(describe(store.has(d)), "ok:false");
    auto put = store.put(c.bytes);
    ASSERT_TRUE(put.has_value()) << put.error().message;
    EXPECT_EQ(*put, d);
    EXPECT_EQ(describe(store.has(d)), "ok:true");
    ASSERT_TRUE(fs::is_regular_file(path_of(d)));
    on_disk += fs::file_size(path_of(d));
    auto got = store.get(d);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(*got == c.bytes);
  }
  EXPECT_EQ(describe(store.physical_bytes()), "ok:" + std::to_string(on_disk));
  // A successful put leaves no temporary behind anywhere under the root.
  EXPECT_EQ(stray_files(root_), std::vector<std::string>{});
}

// Inspects the frame header written for empty, compressible, incompressible and one-byte content.
TEST_F(BlobStoreTest, WritesOneFrameWithoutChecksumOrDictionary) {
  LocalBlobStore store(root_);
  for (const std::string& bytes : {std::string(), text_bytes(50000, 3), random_bytes(3000, 4), std::string("x")}) {
    SCOPED_TRACE(bytes.size());
    ASSERT_TRUE(store.put(bytes).has_value());
    std::string raw = slurp(path_of(bytes));
    ASSERT_GE(raw.size(), 6u);
    EXPECT_EQ(raw.substr(0, 4), kFrameMagic);
    // In the descriptor byte, bit 2 is the checksum flag and bits 0–1 the dictionary id size. Bits
    // 5–7 combine single-segment mode and the content-size field, so zero means no size is
    // declared.
    auto descriptor = static_cast<unsigned char>(raw[4]);
    EXPECT_EQ(descriptor & 0x04, 0) << "checksum flag";
    EXPECT_EQ(descriptor & 0x03, 0) << "dictionary id";
    if (!bytes.empty()) {
      EXPECT_EQ(descriptor & 0xE0, 0) << "content size recorded";
      // A small blob needs only a small window to decode.
      int window_log = 10 + (static_cast<unsigned char>(raw[5]) >> 3);
      EXPECT_LE(window_log, 17);
    }
    // A first frame that spans the whole file proves nothing follows it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(raw.data(), raw.size()), raw.size()) << "exactly one frame";
  }
}

// Large inputs are compressed in jobs on several threads; the file must still
// be one plain frame that any zstd decoder reads back to the same bytes.
TEST_F(BlobStoreTest, LargeBlobCompressedInJobsIsStillOnePlainFrame) {
  std::string bytes;
  const std::string chunk = text_bytes(1 << 20, 21);
  // Nine copies of 1 MiB of text, each followed by one digit, come to about 9 MiB. The digits keep
  // the copies from being identical.
  for (int i = 0; i < 9; ++i) bytes += chunk + std::to_string(i);  // past the parallel threshold
  LocalBlobStore store(root_);
  auto put = store.put(bytes);
  ASSERT_TRUE(put.has_value()) << put.error().message;
  std::string raw = slurp(path_of(*put));
  ASSERT_GE(raw.size(), 6u);
  auto descriptor = static_cast<unsigned char>(raw[4]);
  EXPECT_EQ(descriptor & 0x04, 0) << "checksum flag";
  EXPECT_EQ(descriptor & 0xE0, 0) << "content size recorded";
  EXPECT_EQ(ZSTD_findFrameCompressedSize(raw.data(), raw.size()), raw.size()) << "exactly one frame";
  // Compression must still reach better than 4:1 on this repetitive text when it is split into
  // jobs.
  EXPECT_LT(raw.size(), bytes.size() / 4);
  auto got = store.get(*put);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(*got == bytes);
  // The external decoder check runs only when a zstd command is installed. Its output is hashed
  // and compared with the digest.
  if (std::system("command -v zstd >/dev/null 2>&1") == 0) {
    std::string cmd = "zstd -d -c -q -- '" + path_of(*put).string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    auto out = read_fd(::fileno(p));
    EXPECT_EQ(::pclose(p), 0);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(compute_digest(*out), *put);
  }
}

TEST_F(BlobStoreTest, StoringAgainTouchesNothing) {
  LocalBlobStore store(root_);
  std::string bytes = text_bytes(5000, 5);
  ASSERT_TRUE(store.put(bytes).has_value());
  fs::path file = path_of(bytes);
  // An old timestamp: an unchanged file cannot be mistaken for one rewritten
  // within the clock's granularity.
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  // Sets both atime and mtime to 10^9 seconds after the epoch, so any rewrite would show as a
  // changed time.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  // Watching starts after the first put, so only the second put's events are recorded.
  DirWatch watch({file.parent_path()});
  ASSERT_TRUE(watch.ok());
  auto again = store.put(bytes);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, compute_digest(bytes));
  EXPECT_EQ(watch.drain(), std::vector<std::string>{}) << "no temporary file, no write";
  struct stat after;
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // Same inode and same mtime: the file was neither replaced nor written.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Temporary names are <hex>.tmp.<pid>.<counter>. The counter belongs to the LocalBlobStore object,
// starts at 1, and is shared across fan-out directories.
TEST_F(BlobStoreTest, TemporaryNamesCountFromOnePerStoreObject) {
  const std::string a = "first", b = "second", c = "third";
  LocalBlobStore store(root_);
  std::vector<fs::path> dirs;
  for (const auto& bytes : {a, b, c}) {
    // A has on a missing digest already creates its fan-out directory, so the watches can be set
    // up before anything is written.
    ASSERT_EQ(describe(store.has(compute_digest(bytes))), "ok:false");  // creates the fan-out directory
    dirs.push_back(path_of(bytes).parent_path());
  }
  // MODIFY and ATTRIB are left out, so the writes into the temporary do not appear and only name
  // events are compared.
  DirWatch watch(dirs, IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE);
  ASSERT_TRUE(watch.ok());
  auto expect_write = [&](LocalBlobStore& s, const std::string& bytes, int counter) {
    SCOPED_TRACE(bytes);
    std::string hex(compute_digest(bytes).hex());
    std::string tmp = hex + ".tmp." + pid_text() + "." + std::to_string(counter);
    ASSERT_TRUE(s.put(bytes).has_value());
    // Create the temporary, then rename it into place. Readers therefore never see a partly
    // written final name.
    EXPECT_EQ(watch.drain(), (std::vector<std::string>{"CREATE " + tmp, "MOVED_FROM " + tmp, "MOVED_TO " + hex + ".zst"}));
  };
  expect_write(store, a, 1);
  expect_write(store, b, 2);
  // A put of content already stored creates no temporary, so c still gets 3, not 4.
  ASSERT_TRUE(store.put(a).has_value());  // already stored: takes no counter value
  EXPECT_EQ(watch.drain(), std::vector<std::string>{});
  expect_write(store, c, 3);

  fs::remove(path_of(a));
  // Discards the DELETE event caused by the removal, so the next write is compared alone.
  watch.drain();
  LocalBlobStore fresh(root_);
  // A new store object starts its counter again at 1.
  expect_write(fresh, a, 1);
}

TEST_F(BlobStoreTest, OccupiedTemporaryNameTakesNextCounterValue) {
  const std::string bytes = text_bytes(3000, 6);
  LocalBlobStore store(root_);
  // Called for its side effect, which creates the fan-out directory so the occupants can be
  // planted in it.
  ASSERT_TRUE(store.has(compute_digest(bytes)).has_value());
  fs::path dir = path_of(bytes).parent_path();
  std::string hex(compute_digest(bytes).hex());
  std::string stem = hex + ".tmp." + pid_text() + ".";
  spit(dir / (stem + "1"), "someone else's file");
  // A planted link must not be followed.
  fs::create_symlink(root_ / "victim", dir / (stem + "2"));

  DirWatch watch({dir}, IN_CREATE);
  ASSERT_TRUE(store.put(bytes).has_value());
  // Counter values 1 and 2 are taken, so the only creation is attempt 3. The existing names are
  // skipped rather than reused.
  EXPECT_EQ(watch.drain(), std::vector<std::string>{"CREATE " + stem + "3"});
  EXPECT_EQ(slurp(dir / (stem + "1")), "someone else's file");
  EXPECT_TRUE(fs::is_symlink(dir / (stem + "2")));
  EXPECT_FALSE(fs::exists(root_ / "victim"));
  // Neither occupant is removed or changed. The directory ends with them and the final blob.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{stem + "1", stem + "2", hex + ".zst"}));
  auto got = store.get(compute_digest(bytes));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == bytes);
}

TEST_F(BlobStoreTest, TruncatedOrEmptyFileIsAnIncompleteFrame) {
  LocalBlobStore store(root_);
  std::string bytes = text_bytes(4000, 7);
  Digest d = *store.put(bytes);
  std::string whole = slurp(path_of(d));
  // Every proper prefix, the empty file included.
  for (size_t len = 0; len < whole.size(); ++len) {
    SCOPED_TRACE(len);
    spit(path_of(d), whole.substr(0, len));
    EXPECT_EQ(describe(store.get(d)), "io:incomplete frame");
  }
}

TEST_F(BlobStoreTest, DamagedFileNeverYieldsWrongBytes) {
  LocalBlobStore store(root_);
  std::string bytes = text_bytes(1500, 8);
  Digest d = *store.put(bytes);
  const std::string whole = slurp(path_of(d));
  // An integrity error names the expected digest and then whatever the decoded bytes actually hash
  // to.
  const std::string integrity_prefix = "integrity:blob " + d.as_str() + " on disk hashes to sha256:";
  int io = 0, integrity = 0;
  for (size_t bit = 0; bit < whole.size() * 8; ++bit) {
    SCOPED_TRACE(bit);
    std::string flipped = whole;
    // Flips bit (bit % 8) of byte (bit / 8), one bit per iteration, on a fresh copy of the file.
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    spit(path_of(d), flipped);
    auto got = store.get(d);
    if (got) {
      // Some header bits (e.g. the window size) do not change the content.
      EXPECT_TRUE(*got == bytes);
    } else if (got.error().kind == ErrorKind::kIntegrity) {
      ++integrity;
      EXPECT_EQ(describe(got).rfind(integrity_prefix, 0), 0u) << describe(got);
    } else {
      ++io;
      EXPECT_EQ(got.error().kind, ErrorKind::kIo);
      EXPECT_FALSE(got.error().message.empty());
    }
  }
  // Both defences are exercised: undecodable streams and decodable wrong content.
  EXPECT_GT(io, 0);
  EXPECT_GT(integrity, 0);
}

// Files at a blob's final name whose content does not match its digest.
TEST_F(BlobStoreTest, ForeignContentAtFinalName) {
  LocalBlobStore store(root_);
  const std::string bytes = "the real content";
  const std::string other = "other bytes entirely";
  Digest d = compute_digest(bytes);
  ASSERT_TRUE(store.has(d).has_value());
  struct {
    const char* name;
    std::string file;
    std::string expected;
  } cases[] = {
      {"valid frame of other bytes", *zstd_compress(other),
       "integrity:blob " + d.as_str() + " on disk hashes to " + compute_digest(other).as_str()},
      {"valid frame followed by garbage", *zstd_compress(bytes) + "garbage!",
       std::string("io:") + ZSTD_getErrorString(ZSTD_error_prefix_unknown)},
      {"not zstd at all", "plain text, not compressed",
       std::string("io:") + ZSTD_getErrorString(ZSTD_error_prefix_unknown)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path_of(d), c.file);
    EXPECT_EQ(describe(store.get(d)), c.expected);
    // The status query finds a file: put trusts the name and leaves it alone.
    ASSERT_EQ(describe(store.put(bytes)), "ok:" + d.as_str());
    EXPECT_EQ(slurp(path_of(d)), c.file);
  }

  fs::remove(path_of(d));
  fs::create_directory(path_of(d));
  // A directory at the final name fails on read with EISDIR.
  EXPECT_EQ(describe(store.get(d)), "io:" + errno_text(EISDIR));
}

TEST_F(BlobStoreTest, SpecialFilesAtFinalNameFailPromptly) {
  Digest d = compute_digest("special");
  ASSERT_TRUE(make_dirs(path_of(d).parent_path()).has_value());
  const std::string not_regular = "io:blob file " + path_of(d).string() + " is not a regular file";
  struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"fifo without a writer", [&] { ASSERT_EQ(::mkfifo(path_of(d).c_str(), 0644), 0); }},
      {"link to an endless device", [&] { fs::create_symlink("/dev/zero", path_of(d)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_of(d));
    c.plant();
    // In a child under an alarm and a memory budget: a regression hangs or
    // exhausts that child, not the test run.
    ChildResult r = run_in_child([&] {
      ::alarm(20);
      if (kAddressSpaceLimitUsable) {
        // Current address space plus 512 MiB, so that reading the endless device into memory would
        // fail inside the child.
        rlim_t limit = static_cast<rlim_t>(vm_size_bytes()) + (rlim_t{512} << 20);
        struct rlimit rl = {limit, limit};
        ::setrlimit(RLIMIT_AS, &rl);
      }
      LocalBlobStore s(root_);
      return describe(s.get(d));
    });
    EXPECT_TRUE(r.exited_zero);
    EXPECT_EQ(r.text, not_regular);
  }
}

TEST_F(BlobStoreTest, ConcatenatedFramesReadAsOneBlob) {
  struct {
    const char* name;
    std::vector<std::string> parts;
    bool skippable_between = false;
  } cases[] = {
      {"two frames", {"first half, ", "second half"}},
      {"empty frames around", {"", "middle", ""}},
      {"large then small", {text_bytes(300000, 9), "tail"}},
      {"skippable frame between", {"before ", "after"}, true},
  };
  LocalBlobStore store(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string joined, file;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      // A skippable frame is placed only between parts, never before the first one.
      if (i > 0 && c.skippable_between) file += skippable_frame("metadata");
      joined += c.parts[i];
      file += *zstd_compress(c.parts[i]);
    }
    // The blob is named after the joined content, so decoding every frame in sequence must
    // reproduce exactly that.
    Digest d = compute_digest(joined);
    ASSERT_TRUE(make_dirs(path_of(d).parent_path()).has_value());
    spit(path_of(d), file);
    auto got = store.get(d);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(*got == joined);
  }
}

// A failed get still leaves the fan-out directory it created, and the directory stays empty.
TEST_F(BlobStoreTest, MissingBlobIsNotFoundAndCreatesFanOutDirectory) {
  LocalBlobStore store(root_);
  Digest never = compute_digest("never stored");
  EXPECT_EQ(describe(store.get(never)), "io:" + errno_text(ENOENT));
  EXPECT_TRUE(fs::is_directory(path_of(never).parent_path()));
  EXPECT_TRUE(fs::is_empty(path_of(never).parent_path()));

  // The digest's text names the file: an upper-case id is a different name.
  ASSERT_TRUE(store.put("stored").has_value());
  std::string upper = compute_digest("stored").as_str();
  // Upper-cases everything after the 7-character "sha256:" prefix. parse_digest accepts the
  // result, but it names a different file.
  std::transform(upper.begin() + 7, upper.end(), upper.begin() + 7, [](char ch) { return std::toupper(ch); });
  Digest parsed = *parse_digest(upper);
  EXPECT_EQ(describe(store.has(parsed)), "ok:false");
  EXPECT_EQ(describe(store.get(parsed)), "io:" + errno_text(ENOENT));
  EXPECT_TRUE(fs::is_directory(path_of(parsed).parent_path()));
}

TEST_F(BlobStoreTest, FanOutDirectoryThatCannotBeCreatedFailsEveryOperation) {
  LocalBlobStore store(root_);
  const std::string bytes = "blocked";
  Digest d = compute_digest(bytes);
  // Creates blobs/sha256 so that the fan-out path itself can be taken by a regular file.
  ASSERT_TRUE(make_dirs(root_ / "blobs" / "sha256").has_value());
  spit(path_of(d).parent_path(), "a file where the fan-out directory belongs");
  const std::string expected = errno_text(EEXIST);
  auto put = store.put(bytes);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind, ErrorKind::kIo);
  // put, has and get all fail on creating the fan-out directory, with the same EEXIST text.
  EXPECT_EQ(put.error().message, expected);
  auto has = store.has(d);
  ASSERT_FALSE(has.has_value());
  EXPECT_EQ(has.error().message, expected);
  EXPECT_EQ(describe(store.get(d)), "io:" + expected);
}

TEST_F(BlobStoreTest, MalformedReferenceNamesNoFile) {
  LocalBlobStore store(root_);
  for (const char* text : {"sha256:../../../../escape", "", "sha256:", "sha256:ab/../../x"}) {
    SCOPED_TRACE(text);
    // Digest::from_text is used so that digests parse_digest would reject can still reach the
    // store.
    Digest d = Digest::from_text(text);
    EXPECT_FALSE(store.get(d).has_value());
    EXPECT_FALSE(store.has(d).has_value());
  }
  // None of these creates even the top blobs directory, and nothing appears next to the root.
  EXPECT_FALSE(fs::exists(root_ / "blobs"));
  EXPECT_FALSE(fs::exists(root_.parent_path() / "escape"));
}

TEST_F(BlobStoreTest, DeclaredContentSizeIsNeverTrusted) {
  // Frame headers announcing enormous content, with little or no body.
  const std::string fcs8_window1k = kFrameMagic + "\xC0" + std::string(1, '\0');  // 8-byte size, 1 KiB window
  // 0xE0 adds single-segment mode: there is no window byte, and the window equals the declared
  // size.
  const std::string fcs8_single = kFrameMagic + "\xE0";                          // 8-byte size, window = size
  // Block header: size 5, type 0 (raw), last flag set, followed by 5 literal bytes.
  const std::string raw_block5 = little_endian((5u << 3) | 1u, 3) + "hello";     // last raw block, 5 bytes
  struct {
    const char* name;
    std::string file;
    std::string expected;
  } cases[] = {
      {"2^40 declared, no blocks", fcs8_window1k + little_endian(uint64_t{1} << 40, 8), "io:incomplete frame"},
      {"2^33 declared, no blocks", fcs8_window1k + little_endian(uint64_t{1} << 33, 8), "io:incomplete frame"},
      {"2^40 declared, 5 bytes delivered", fcs8_window1k + little_endian(uint64_t{1} << 40, 8) + raw_block5,
       std::string("io:") + ZSTD_getErrorString(ZSTD_error_corruption_detected)},
      {"single segment of 2^40", fcs8_single + little_endian(uint64_t{1} << 40, 8),
       std::string("io:") + ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Digest d = compute_digest(c.name);
    ASSERT_TRUE(make_dirs(path_of(d).parent_path()).has_value());
    spit(path_of(d), c.file);
    auto attempt = [&] {
      if (kAddressSpaceLimitUsable) {
        // Room for the decoder and the file, nowhere near the declared size.
        rlim_t limit = static_cast<rlim_t>(vm_size_bytes()) + (rlim_t{64} << 20);
        struct rlimit rl = {limit, limit};
        if (::setrlimit(RLIMIT_AS, &rl) != 0) return std::string("setrlimit failed");
      }
      LocalBlobStore s(root_);
      return describe(s.get(d));
    };
    ChildResult r = run_in_child(attempt);
    EXPECT_TRUE(r.exited_zero);
    EXPECT_EQ(r.text, c.expected);
  }
}

TEST_F(BlobStoreTest, DecompressionBombFailsAsAnError) {
  // The test depends on the address-space cap, so it is skipped where that cap cannot be used.
  if (!kAddressSpaceLimitUsable) GTEST_SKIP() << "address-space limits do not work under this sanitizer";
  // 16 KiB on disk that expands to 512 MiB, under a 256 MiB budget.
  const std::string bomb = rle_bomb(4096);
  Digest d = compute_digest("bomb");
  ASSERT_TRUE(make_dirs(path_of(d).parent_path()).has_value());
  spit(path_of(d), bomb);
  // Decoding 512 MiB under a 256 MiB budget can only succeed if the output is streamed into the
  // hash and never held in memory.
  ChildResult r = run_in_child([&] {
    rlim_t limit = static_cast<rlim_t>(vm_size_bytes()) + (rlim_t{256} << 20);
    struct rlimit rl = {limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) return std::string("setrlimit failed");
    LocalBlobStore s(root_);
    return describe(s.get(d));
  });
  // A normal exit proves the reader did not crash or run out of memory.
  EXPECT_TRUE(r.exited_zero) << "the reader must not die";
  // Streamed through the decoder and hashed, never held: the content is simply wrong.
  const std::string wrong = "integrity:blob " + d.as_str() + " on disk hashes to ";
  // Only the prefix is compared. The hash of 512 MiB of 'A' is not spelled out.
  EXPECT_EQ(r.text.substr(0, wrong.size()), wrong);

  // The same construction, small enough, decodes: the error above is the budget.
  const std::string small = rle_bomb(3);
  spit(path_of(d), small);
  LocalBlobStore store(root_);
  // Three blocks decode to 3 × 131072 = 393216 bytes of 'A'. The message names exactly that hash,
  // which shows the construction itself decodes.
  EXPECT_EQ(describe(store.get(d)), "integrity:blob " + d.as_str() + " on disk hashes to " +
                                        compute_digest(std::string(3 * 131072, 'A')).as_str());
}

TEST_F(BlobStoreTest, ZstdCommandLineDecodesEveryBlobToItsName) {
  if (std::system("command -v zstd >/dev/null 2>&1") != 0) GTEST_SKIP() << "zstd command not installed";
  LocalBlobStore store(root_);
  std::vector<std::string> sample = {"", "x", text_bytes(1000, 10), text_bytes(150000, 11), random_bytes(20000, 12)};
  for (const auto& bytes : sample) ASSERT_TRUE(store.put(bytes).has_value());
  size_t checked = 0;
  // Walks every stored file, whatever its fan-out directory.
  for (const auto& e : fs::recursive_directory_iterator(root_ / "blobs")) {
    if (e.path().extension() != ".zst") continue;
    SCOPED_TRACE(e.path().string());
    std::string cmd = "zstd -d -c -q -- '" + e.path().string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    auto out = read_fd(::fileno(p));
    int status = ::pclose(p);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(status, 0);
    // Each file's stem is its content's hex digest, so the decoded output must hash to the file's
    // own name.
    EXPECT_EQ(compute_digest(*out).hex(), e.path().stem().string());
    ++checked;
  }
  // Five distinct samples, so exactly five .zst files must be found.
  EXPECT_EQ(checked, sample.size());
}

TEST_F(BlobStoreTest, ConcurrentThreadsAndProcessesShareOneStore) {
  // Overlapping content: every writer stores every item, in its own order.
  std::vector<std::string> items;
  // Sizes are 1 + (i × 997) % 6000: i = 0 gives 1 byte, i = 7 gives 980. An empty item is added as
  // well, 41 items in all.
  for (uint32_t i = 0; i < 40; ++i) items.push_back(text_bytes(1 + (i * 997) % 6000, 100 + i));
  items.push_back("");
  auto put_all = [&](LocalBlobStore& store, uint32_t seed) {
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    int wrong = 0;
    for (size_t i : order) {
      auto d = store.put(items[i]);
      // A failed put and a wrong digest both count as wrong.
      if (!d || *d != compute_digest(items[i])) ++wrong;
    }
    return wrong;
  };
  auto run_threads = [&](LocalBlobStore& store, uint32_t base_seed, int threads) {
    std::vector<std::thread> pool;
    std::vector<int> wrong(threads, 0);
    // All threads of one process share one store object, and each thread shuffles with its own
    // seed.
    for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { wrong[t] = put_all(store, base_seed + t); });
    for (auto& th : pool) th.join();
    int total = 0;
    for (int w : wrong) total += w;
    return total;
  };

  std::vector<pid_t> children;
  for (uint32_t p = 0; p < 3; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Starts at 1, so an exception caught below still makes the child exit with a failure.
      int wrong = 1;
      try {
        LocalBlobStore own(root_);  // a separate handle: counter starts at 0 again
        wrong = run_threads(own, 1000 * (p + 1), 2);
      } catch (...) {
      }
      ::_exit(wrong == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  LocalBlobStore store(root_);
  // Three threads here plus three processes with two threads each: nine writers in all.
  EXPECT_EQ(run_threads(store, 7, 3), 0);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  for (const auto& bytes : items) {
    auto got = store.get(compute_digest(bytes));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(*got == bytes);
  }
  EXPECT_EQ(stray_files(root_ / "blobs"), std::vector<std::string>{});
  size_t blobs = 0;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "blobs")) blobs += e.path().extension() == ".zst";
  // One file per item: writers racing on the same content end up with a single final file.
  EXPECT_EQ(blobs, items.size());
}

TEST_F(BlobStoreTest, KilledWriterLeavesOnlyCompleteBlobs) {
  std::mt19937 rng(20240611);
  std::set<pid_t> writers;
  // Twelve writers, each storing new blobs without end until it is killed after a random delay of
  // up to 150 ms.
  for (int iteration = 0; iteration < 12; ++iteration) {
    pid_t pid = ::fork();
    if (pid == 0) {
      try {
        LocalBlobStore store(root_);
        for (uint32_t i = 0;; ++i) {
          // Seeds differ from writer to writer and from blob to blob, and sizes vary from 1000
          // bytes up to about 121 KB.
          uint32_t seed = static_cast<uint32_t>(iteration) * 100000 + i;
          (void)store.put(text_bytes(1000 + (seed * 7919) % 120000, seed));
        }
      } catch (...) {
      }
      ::_exit(1);
    }
    ASSERT_GT(pid, 0);
    writers.insert(pid);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 150000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The writer must have died from SIGKILL. An exit would mean it stopped on its own before the
    // kill.
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  LocalBlobStore reader(root_);
  for (const auto& e : fs::recursive_directory_iterator(root_ / "blobs")) {
    if (e.is_directory()) continue;
    std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    // 64 hex digits plus at least a 4-character suffix.
    ASSERT_GT(name.size(), 65u);
    std::string hex = name.substr(0, 64);
    if (name.substr(64) == ".zst") {
      auto got = reader.get(*parse_digest("sha256:" + hex));
      // Every final name must decode and match its digest, even though writers were killed at
      // arbitrary points.
      EXPECT_TRUE(got.has_value()) << got.error().message;
    } else {
      // Only a temporary of one of the killed writers may remain.
      ASSERT_EQ(name.substr(64, 5), ".tmp.");
      // Skips the 64 hex digits and ".tmp." (5 characters) to reach <pid>.<counter>.
      std::string rest = name.substr(69);
      size_t dot = rest.find('.');
      ASSERT_NE(dot, std::string::npos);
      EXPECT_TRUE(writers.count(std::stoi(rest.substr(0, dot))));
    }
  }
}

TEST_F(BlobStoreTest, FullFilesystemFailsWithoutLeavingFiles) {
  fs::path mnt = root_ / "small";
  fs::create_directory(mnt);
  // Mounting a 1 MiB tmpfs needs privileges, so the test is skipped where mounting fails.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  mounted_ = mnt;
  LocalBlobStore store(mnt);
  // Stored while space remains; this also shows the store works on this mount.
  ASSERT_TRUE(store.put("fits").has_value());
  {
    // Fill the filesystem completely.
    UniqueFd fd(::open((mnt / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    std::string chunk(4096, 'f');
    // Writes until write returns 0 or fails, which leaves no free space.
    while (::write(fd.get(), chunk.data(), chunk.size()) > 0) {
    }
  }
  // Random bytes barely compress, so the blob needs about 48 KiB that is no longer there.
  const std::string bytes = random_bytes(48 << 10, 13);
  Digest d = compute_digest(bytes);
  auto put = store.put(bytes);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind, ErrorKind::kIo);
  EXPECT_EQ(put.error().message, errno_text(ENOSPC));
  EXPECT_FALSE(fs::exists(*blob_path(mnt, d)));
  EXPECT_EQ(describe(store.has(d)), "ok:false");
  // The failing temporary must be removed, not left partly written.
  EXPECT_EQ(stray_files(mnt / "blobs"), std::vector<std::string>{}) << "the failed temporary is removed";

  // Space again: the same put succeeds.
  fs::remove(mnt / "filler");
  // After the failure nothing remains that could be taken for the blob, so the same put now writes
  // it in full.
  ASSERT_EQ(describe(store.put(bytes)), "ok:" + d.as_str());
  auto got = store.get(d);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == bytes);
}

TEST_F(BlobStoreTest, FileSizeLimitFailsWithoutLeavingFiles) {
  const std::string bytes = random_bytes(8192, 14);
  ChildResult r = run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // 1000 bytes is far below the compressed size of 8 KiB of random bytes.
    struct rlimit rl = {1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return std::string("setrlimit failed");
    LocalBlobStore s(root_);
    auto put = s.put(bytes);
    return put ? std::string("stored") : put.error().message;
  });
  EXPECT_TRUE(r.exited_zero);
  EXPECT_EQ(r.text, errno_text(EFBIG));
  EXPECT_FALSE(fs::exists(path_of(bytes)));
  EXPECT_EQ(stray_files(root_ / "blobs"), std::vector<std::string>{});
}

// Status counterpart of describe: "ok" or the kind-prefixed error text.
std::string describe_status(const Status& r) { return r ? "ok" : describe_error(r.error()); }

// A link planted in the store's own layout is refused by every operation:
// nothing is written through it, nothing read from it.
TEST_F(BlobStoreTest, LinksInTheLayoutAreNeverFollowed) {
  // outside holds a sha256/<fan> tree, so following the link would lead into valid-looking
  // directories.
  const fs::path outside = root_ / "outside";
  const std::string content = "would land outside";
  const Digest d = compute_digest(content);
  const std::string fan = std::string(d.hex().substr(0, 2));
  struct {
    const char* name;
    std::string linked;  // layout directory replaced by a link to `outside`
  } cases[] = {
      {"blobs", "blobs"},
      {"blobs/sha256", "blobs/sha256"},
      {"fan-out directory", "blobs/sha256/" + fan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path store = root_ / "store";
    fs::remove_all(store);
    fs::remove_all(outside);
    fs::create_directories(outside / "sha256" / fan);
    // Creates the parents, then replaces the leaf directory with a link to outside.
    fs::create_directories(store / c.linked);
    fs::remove(store / c.linked);
    fs::create_directory_symlink(outside, store / c.linked);
    // Every operation gives the same error naming the linked path, whichever layout level is the
    // link.
    const std::string refused = "io:store directory " + (store / c.linked).string() +
                                " is a symbolic link; links inside the store are never followed";
    LocalBlobStore blobs(store);
    EXPECT_EQ(describe(blobs.put(content)), refused);
    EXPECT_EQ(describe(blobs.get(d)), refused);
    EXPECT_EQ(describe(blobs.has(d)), refused);
    EXPECT_EQ(describe(blobs.get_at_most(d, 100, "f")), refused);
    // put_file of /dev/null with size 0 stores the empty content. Its fan-out directory differs
    // from this digest's, so that case would test a different directory.
    if (c.linked != "blobs/sha256/" + fan) {  // the empty content's fan-out is another one
      UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      // put_file returns a Result wrapping an optional digest; only its error is compared.
      auto streamed = blobs.put_file(fd.get(), 0);
      EXPECT_EQ(streamed ? std::string("ok") : describe_error(streamed.error()), refused);
    }
    if (c.linked == "blobs") {
      EXPECT_EQ(describe(blobs.physical_bytes()), refused);
    }
    size_t outside_files = 0;
    // Counts regular files written through the link. It must be zero.
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(outside)) outside_files += e.is_regular_file();
    EXPECT_EQ(outside_files, 0u);
  }
}

// Reads bounded by the size a caller expects fail at once beyond it; a file
// that is no zstd stream fails at its first bytes.
TEST_F(BlobStoreTest, BoundedReadsStopAtTheirBound) {
  LocalBlobStore store(root_);
  const std::string content = text_bytes(300000, 5);
  const Digest d = store.put(content).value();
  struct {
    const char* name;
    uint64_t max;
    bool ok;
  } cases[] = {
      {"exact size", content.size(), true},
      {"larger bound", content.size() * 2, true},
      {"one byte short", content.size() - 1, false},
      {"zero", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message carries the caller's label, here "file entry x", and the bound that was
    // exceeded.
    const std::string over = "integrity:file entry x: blob " + d.as_str() + " holds more than " +
                             std::to_string(c.max) + " bytes";
    auto whole = store.get_at_most(d, c.max, "file entry x");
    // get_at_most returns either the whole content or the bound error. Any other result is
    // reported as wrong bytes or as its error.
    EXPECT_EQ(whole ? (*whole == content ? "ok" : "wrong bytes") : describe_error(whole.error()), c.ok ? "ok" : over);
    std::string streamed;
    auto r = store.read_into(d, c.max, "file entry x", [&](std::string_view piece) -> Status {
      streamed.append(piece);
      return {};
    });
    EXPECT_EQ(describe_status(r), c.ok ? "ok" : over);
    if (c.ok) {
      EXPECT_EQ(streamed, content);
    }
    // Even on failure, no more than the bound is passed to the sink.
    EXPECT_LE(streamed.size(), c.max);
  }

  // A sparse GiB of zeros in a blob's place: refused after its first bytes.
  const Digest zeros = compute_digest("zeros");
  ASSERT_TRUE(make_dirs(path_of(zeros).parent_path()).has_value());
  { std::ofstream(path_of(zeros)).close(); }
  fs::resize_file(path_of(zeros), uint64_t{1} << 30);
  // rchar in /proc/self/io counts the bytes this process has read through system calls.
  auto read_chars = [] {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
      if (key == "rchar:") return value;
    }
    return uint64_t{0};
  };
  uint64_t before = read_chars();
  EXPECT_EQ(describe(store.get(zeros)), std::string("io:") + ZSTD_getErrorString(ZSTD_error_prefix_unknown));
  EXPECT_EQ(describe_status(store.read_into(zeros, uint64_t{1} << 40, "f", [](std::string_view) -> Status { return {}; })),
            std::string("io:") + ZSTD_getErrorString(ZSTD_error_prefix_unknown));
  // Both calls together read less than 4 MiB of the 1 GiB: zeros are not a zstd frame, and reading
  // stops at the first bytes.
  EXPECT_LT(read_chars() - before, uint64_t{4} << 20);
}

// put_file(fd, size) stores the file's first size bytes. Its Result carries an optional digest
// that is empty when the file is shorter than size.
TEST_F(BlobStoreTest, FilesAreStoredAsStreams) {
  LocalBlobStore store(root_);
  // Repetitive, so that level 19 is quick; distinct per offset, so that a misplaced chunk shows.
  auto repeated = [](size_t n) {
    std::string s;
    // Lines count up to 49999 and then repeat, so the data compresses well while each offset
    // within a cycle has its own text.
    for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 50000) + "\n";
    s.resize(n);
    return s;
  };
  const fs::path src = root_ / "src";
  struct {
    const char* name;
    std::string content;
    uint64_t size;  // bytes to store, as fstat gave them
    bool stored;
  } cases[] = {
      {"empty", "", 0, true},
      {"small", "hello", 5, true},
      {"prefix of a longer file", "hello world", 5, true},
      {"several read chunks", repeated(3 << 20), 3 << 20, true},
      {"shorter than expected", "short", 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Truncates and rewrites src for each case. The descriptor below is opened after the write.
    std::ofstream(src, std::ios::binary | std::ios::trunc) << c.content;
    UniqueFd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    auto r = store.put_file(fd.get(), c.size);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // A short file is not an error: the Result succeeds with an empty optional.
    ASSERT_EQ(r->has_value(), c.stored);
    if (!c.stored) continue;
    // Only the first size bytes are stored: "hello world" with size 5 stores "hello".
    const std::string expected = c.content.substr(0, c.size);
    EXPECT_EQ(**r, compute_digest(expected));
    EXPECT_EQ(store.get(**r).value(), expected);
  }
  // A file of 9 MiB (compressed in jobs) stores one frame the zstd command reads.
  { std::ofstream(src, std::ios::binary | std::ios::trunc) << repeated(9 << 20); }
  UniqueFd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  auto big = store.put_file(fd.get(), 9 << 20).value();
  ASSERT_TRUE(big.has_value());
  // The streamed frame declares no content size; the first 64 bytes cover the frame header.
  EXPECT_EQ(ZSTD_getFrameContentSize(read_file(path_of(*big)).value().data(), 64), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(store.get(*big).value(), repeated(9 << 20));
}

}  // namespace
}  // namespace qv
