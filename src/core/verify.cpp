/*
 * Checks a store's blobs, manifest copies and image closures, and can repair some of what it
 * finds. In full mode, Verifier::run scans everything under blobs and images, scrubs each blob by
 * decompressing and hashing it on several threads, and then checks the copies and each image's
 * closure. Given one image, it scrubs only that manifest, its layer records and its tree's blobs
 * before checking the closure. Scrub results fill state_, a map from hex to good, corrupt or
 * absent that every later check reads, so scrubbing must come first. Findings are sorted at the
 * end; repairs remove stale temporaries, rewrite copies, restore manifest blobs and quarantine
 * corrupt blobs.
 */
#include "core/verify.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/file_util.h"
#include "core/fs_tree.h"
#include "core/image_reader.h"
#include "core/manifest.h"
#include "core/processors.h"
#include "core/records.h"

namespace qv {
namespace {

// Compressed input is read 1 MiB at a time, and decompressed output is produced in 256 KiB pieces.
constexpr size_t kReadChunk = size_t{1} << 20;
constexpr size_t kOutChunk = size_t{1} << 18;
// Manifest copies are small; anything larger is not one and is not read whole.
constexpr off_t kMaxCopySize = off_t{16} << 20;

// Deleters that let unique_ptr free the zstd and OpenSSL contexts.
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// True only for lowercase hex, and also for an empty string; uppercase names count as foreign to
// the store.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// kAbsent also stands for a digest that is malformed or was never scrubbed, since state_of returns
// it for both.
enum class BlobState { kGood, kCorrupt, kAbsent };

// One blob file to scrub.
struct BlobFile {
  // hex is the 64-char name and rel the path under the root; dev and ino identify the file, so
  // repair can tell whether it was replaced.
  std::string hex;
  std::string rel;  // relative to the root
  uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

// size is the compressed file size and content the number of decompressed bytes hashed; dev and
// ino come from the fstat of the opened file.
struct ScrubResult {
  BlobState state = BlobState::kAbsent;
  std::string error;  // for kCorrupt
  uint64_t content = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;
};

// Per-worker decoder and hasher, reused across files.
class Scrubber {
 public:
  // The contexts and buffers are made once per Scrubber, so each worker allocates them once for
  // all its files; a null context is caught in scrub.
  Scrubber() : dctx_(ZSTD_createDCtx()), md_(EVP_MD_CTX_new()), in_(kReadChunk), out_(kOutChunk) {}

  // Streams the file through zstd and SHA-256; cancellation is checked per chunk.
  ScrubResult scrub(const std::filesystem::path& path, std::string_view hex, Progress* progress) {
    ScrubResult r;
    // O_NOFOLLOW refuses a link at the blob's name and O_NONBLOCK keeps opening a FIFO from
    // blocking; anything that is not a regular file is rejected after fstat.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      int err = errno;
      // Only ENOENT means absent, that is, removed since it was listed; any other open failure
      // counts as corruption.
      r.state = err == ENOENT ? BlobState::kAbsent : BlobState::kCorrupt;
      r.error = errno_text(err);
      return r;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return corrupt(r, errno_text(errno));
    r.dev = st.st_dev;
    r.ino = st.st_ino;
    r.size = static_cast<uint64_t>(st.st_size);
    if (!S_ISREG(st.st_mode)) return corrupt(r, "not a regular file");
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (!dctx_ || !md_ || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) {
      return corrupt(r, "out of memory");
    }
    // The reset drops any decoder state left over from the previous file, including a failed one.
    ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_and_parameters);
    size_t last = 1;  // what the decoder last said: 0 only at the end of a frame
    bool any = false;
    for (;;) {
      if (cancel_requested(progress)) return corrupt(r, "cancelled");
      ssize_t n = ::read(fd.get(), in_.data(), in_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return corrupt(r, errno_text(errno));
      }
      if (n == 0) break;
      any = true;
      // Progress counts compressed bytes read, which matches the verify phase's total of file
      // sizes.
      if (progress != nullptr) progress->add(static_cast<uint64_t>(n));
      ZSTD_inBuffer in{in_.data(), static_cast<size_t>(n), 0};
      // Until this chunk is consumed and the decoder holds no more output
      // (a full output buffer may mean more is waiting).
      bool full = false;
      while (in.pos < in.size || full) {
        ZSTD_outBuffer out{out_.data(), out_.size(), 0};
        // last becomes 0 only once a frame has been fully decoded and flushed.
        last = ZSTD_decompressStream(dctx_.get(), &out, &in);
        if (ZSTD_isError(last)) return corrupt(r, ZSTD_getErrorName(last));
        EVP_DigestUpdate(md_.get(), out_.data(), out.pos);
        r.content += out.pos;
        full = out.pos == out.size;
      }
    }
    // An empty file, or input that ends before a frame is complete, is corrupt.
    if (!any || last != 0) return corrupt(r, "incomplete frame");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_.get(), md, &len);
    std::string actual = hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
    // Compares the SHA-256 of the decompressed content with the hex in the name, so a blob is good
    // only when its content matches its address.
    if (actual != hex) {
      return corrupt(r, "blob sha256:" + std::string(hex) + " on disk hashes to sha256:" + actual);
    }
    r.state = BlobState::kGood;
    return r;
  }

 private:
  // Marks r corrupt with the message and moves it out, so each failure path is a single return.
  static ScrubResult corrupt(ScrubResult& r, std::string error) {
    r.state = BlobState::kCorrupt;
    r.error = std::move(error);
    return std::move(r);
  }

  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
  std::unique_ptr<EVP_MD_CTX, MdFree> md_;
  std::vector<char> in_;
  std::vector<char> out_;
};

// For example, hex starting with "ab" maps to blobs/sha256/ab/<hex>.zst; hex must have at least
// two chars.
std::string blob_rel(std::string_view hex) {
  return "blobs/sha256/" + std::string(hex.substr(0, 2)) + "/" + std::string(hex) + ".zst";
}

// Directory entries (name, type from lstat) of a directory; ENOENT gives none.
Result<std::vector<std::pair<std::string, struct stat>>> list_dir(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, struct stat>> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return errno_error(errno);
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return errno_error(err);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry removed between readdir and fstatat is skipped, and AT_SYMLINK_NOFOLLOW reports a
    // link as a link, so scan can call it foreign.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    out.emplace_back(std::move(name), st);
  }
  // Sorted by name, so the listing does not depend on the directory's own order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Holds references to the store and the options, so it must not outlive them; run moves report_
// out, so each Verifier runs once.
class Verifier {
 public:
  Verifier(const QvStore& store, const VerifyOptions& options)
      : store_(store), root_(store.root()), options_(options), progress_(options.progress) {}

  Result<VerifyReport> run() {
    // One-image mode skips the scan, so copies, temporaries and foreign files are not checked
    // there.
    if (options_.image) {
      QV_TRY(check_one(*options_.image));
    } else {
      QV_TRY(scan());
      // files_ is passed by copy because scrub sorts and edits its own vector.
      QV_TRY(scrub(files_));
      if (cancel_requested(progress_)) return cancelled_error();
      QV_TRY(check_copies());
      QV_TRY(check_closures());
    }
    if (cancel_requested(progress_)) return cancelled_error();
    // Corrupt blobs are moved only after every check has read state_, and only when the run was
    // not cancelled.
    if (options_.repair) repair_corrupt();
    // Sorting by every field makes the report's order independent of directory order and thread
    // timing.
    std::sort(report_.problems.begin(), report_.problems.end(), [](const auto& a, const auto& b) {
      return std::tie(a.kind, a.path, a.blob, a.image, a.detail) < std::tie(b.kind, b.path, b.blob, b.image, b.detail);
    });
    return std::move(report_);
  }

 private:
  void problem(std::string kind, std::string path, std::string blob, std::string image, std::string detail) {
    report_.problems.push_back(
        VerifyProblem{std::move(kind), std::move(path), std::move(blob), std::move(image), std::move(detail)});
  }

  // True when the file's mtime is older than options_.temporary_age; a younger temporary may
  // belong to a writer that is still at work.
  bool stale(const struct stat& st) const {
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    return age > options_.temporary_age;
  }

  // Every temporary is counted, but only stale ones are reported, and only those are removed under
  // repair.
  void temporary(const std::string& rel, const struct stat& st) {
    ++report_.temporaries;
    if (!stale(st)) return;  // a live writer's
    problem("stale-temporary", rel, "", "", "left by a writer that did not finish");
    if (options_.repair && ::unlink((root_ / rel).c_str()) == 0) report_.repairs.push_back({"removed", rel});
  }

  // Every file under blobs/ and images/, classified.
  Status scan() {
    // The phase total is 0 because the number of entries is not known until they are listed.
    if (progress_ != nullptr) progress_->begin("scan", 0);
    auto top = list_dir(root_ / "blobs");
    if (!top) return std::unexpected(top.error());
    for (const auto& [name, st] : *top) {
      // Only a directory named sha256 belongs under blobs.
      if (name != "sha256" || !S_ISDIR(st.st_mode)) problem("foreign", "blobs/" + name, "", "", "not written by the store");
    }
    auto fans = list_dir(root_ / "blobs" / "sha256");
    if (!fans) return std::unexpected(fans.error());
    for (const auto& [fan, fst] : *fans) {
      const std::string fan_rel = "blobs/sha256/" + fan;
      // Fan-out directories are named by exactly two lowercase hex chars.
      if (!S_ISDIR(fst.st_mode) || fan.size() != 2 || !is_lower_hex(fan)) {
        problem("foreign", fan_rel, "", "", "not written by the store");
        continue;
      }
      if (cancel_requested(progress_)) return cancelled_error();
      auto entries = list_dir(root_ / fan_rel);
      if (!entries) return std::unexpected(entries.error());
      for (const auto& [name, st] : *entries) {
        const std::string rel = fan_rel + "/" + name;
        if (progress_ != nullptr) progress_->add(1);
        const std::string_view hex = std::string_view(name).substr(0, 64);
        // A store name is 64 lowercase hex chars and a dot, inside the fan directory of its first
        // two chars, for example ab<62 hex>.zst under ab; the suffix then decides whether it is a
        // blob or a temporary.
        const bool named = name.size() > 64 && name[64] == '.' && is_lower_hex(hex) && hex.substr(0, 2) == fan;
        if (named && name.substr(64) == ".zst" && S_ISREG(st.st_mode)) {
          files_.push_back(BlobFile{std::string(hex), rel, static_cast<uint64_t>(st.st_size), st.st_dev, st.st_ino});
        } else if (named && name.compare(64, 5, ".tmp.") == 0 && S_ISREG(st.st_mode)) {
          temporary(rel, st);
        } else {
          problem("foreign", rel, "", "", S_ISREG(st.st_mode) ? "not written by the store" : "not a regular file");
        }
      }
    }
    auto images = list_dir(root_ / "images");
    if (!images) return std::unexpected(images.error());
    for (const auto& [name, st] : *images) {
      const std::string rel = "images/" + name;
      const std::string_view hex = std::string_view(name).substr(0, 64);
      // Copies are named <64 hex>.json, so exactly 69 chars is a copy; ".tmp." after those 69
      // marks a temporary from write_copy or rewrite_copy.
      const bool named = name.size() >= 69 && is_lower_hex(hex) && name.compare(64, 5, ".json") == 0;
      if (named && name.size() == 69 && S_ISREG(st.st_mode)) {
        copies_.emplace_back(hex, st);
      } else if (named && name.compare(69, 5, ".tmp.") == 0 && S_ISREG(st.st_mode)) {
        temporary(rel, st);
      } else {
        problem("foreign", rel, "", "", S_ISREG(st.st_mode) ? "not written by the store" : "not a regular file");
      }
    }
    return {};
  }

  // Decodes and hashes the files on every worker, largest first.
  Status scrub(std::vector<BlobFile> files) {
    // Largest first, so long files start early and the last files to finish are small ones.
    std::sort(files.begin(), files.end(), [](const BlobFile& a, const BlobFile& b) { return a.size > b.size; });
    uint64_t total = 0;
    for (const BlobFile& f : files) total += f.size;
    if (progress_ != nullptr) progress_->begin("verify", total);
    std::vector<ScrubResult> results(files.size());
    std::atomic<size_t> next{0};
    // Each worker claims the next index from the atomic counter, so every file is scrubbed exactly
    // once; each results[i] has a single writer, so no lock is needed.
    auto work = [&] {
      Scrubber scrubber;
      for (size_t i = next++; i < files.size(); i = next++) {
        if (cancel_requested(progress_)) return;
        results[i] = scrubber.scrub(root_ / files[i].rel, files[i].hex, progress_);
      }
    };
    // A workers option of 0 means one per available CPU; the count is capped at the number of
    // files, so an empty list starts no helper.
    unsigned workers = options_.workers != 0 ? options_.workers : available_cpus();
    workers = static_cast<unsigned>(std::min<size_t>(workers, files.size()));
    std::vector<std::thread> threads;
    // The calling thread acts as worker 0, so only workers-1 helpers are started.
    for (unsigned w = 1; w < workers; ++w) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer helpers; this thread works too
      }
    }
    work();
    for (auto& t : threads) t.join();
    // This check comes after the join because files not reached after a cancel keep the default
    // kAbsent and must not be recorded as absent blobs.
    if (cancel_requested(progress_)) return cancelled_error();
    for (size_t i = 0; i < files.size(); ++i) {
      ScrubResult& r = results[i];
      BlobFile& f = files[i];
      // An absent result is a file removed since the scan; it counts as missing, not as a scrubbed
      // blob.
      if (r.state == BlobState::kAbsent) {
        state_[f.hex] = BlobState::kAbsent;  // removed since the scan
        continue;
      }
      ++report_.blobs;
      report_.compressed_bytes += r.size;
      report_.content_bytes += r.content;
      state_[f.hex] = r.state;
      if (r.state == BlobState::kCorrupt) {
        problem("corrupt", f.rel, "sha256:" + f.hex, "", r.error);
        // The scrub's dev and inode are kept so that repair_corrupt moves only the file that was
        // actually read.
        f.dev = r.dev;
        f.ino = r.ino;
        corrupt_.push_back(f);
      }
    }
    return {};
  }

  // A malformed digest and a blob that was never scrubbed both read as absent.
  BlobState state_of(const Digest& d) {
    if (!is_well_formed_digest(d.as_str())) return BlobState::kAbsent;
    auto it = state_.find(std::string(d.hex()));
    return it == state_.end() ? BlobState::kAbsent : it->second;
  }

  // Each copy hashes to its name, and its blob is there.
  Status check_copies() {
    if (progress_ != nullptr) progress_->begin("copies", copies_.size());
    for (const auto& [hex, st] : copies_) {
      if (cancel_requested(progress_)) return cancelled_error();
      if (progress_ != nullptr) progress_->add(1);
      ++report_.manifest_copies;
      const std::string rel = "images/" + hex + ".json";
      const Digest id = Digest::from_text("sha256:" + hex);
      std::optional<std::string> bytes;
      // Copies larger than kMaxCopySize are not read, so they are reported as unreadable.
      if (st.st_size <= kMaxCopySize) {
        auto read = read_file(root_ / rel);
        if (read) bytes = std::move(*read);
      }
      const bool copy_ok = bytes && compute_digest(*bytes).hex() == hex;
      BlobState blob = state_of(id);
      if (!copy_ok) {
        problem("copy-mismatch", rel, id.as_str(), id.as_str(),
                bytes ? "the copy hashes to " + compute_digest(*bytes).as_str() : "the copy cannot be read");
        // A bad copy is rewritten only from a good manifest blob.
        if (options_.repair && blob == BlobState::kGood) rewrite_copy(id, rel);
      }
      if (blob == BlobState::kAbsent) {
        problem("missing", blob_rel(hex), id.as_str(), id.as_str(), "the manifest blob of the copy " + rel);
        // A missing manifest blob is restored from the copy only when the copy hashes to its name,
        // and the restore is accepted only if put returns the same id.
        if (options_.repair && copy_ok) {
          auto put = store_.blobs()->put(*bytes);
          if (put && *put == id) {
            report_.repairs.push_back({"restored-blob", blob_rel(hex)});
            state_[hex] = BlobState::kGood;
          }
        }
      }
      // Only images whose manifest blob is good, possibly just restored, go on to the closure
      // check.
      if (state_of(id) == BlobState::kGood) images_.push_back(id);
    }
    return {};
  }

  // Writes path.tmp.<pid>.verify, a name scan counts as a temporary, then syncs it and renames it
  // over the copy. On any failure the copy is left as it was and no repair is recorded.
  void rewrite_copy(const Digest& id, const std::string& rel) {
    auto bytes = store_.blobs()->get(id);
    if (!bytes) return;
    const std::string path = (root_ / rel).native();
    const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + ".verify";
    // O_TRUNC means an existing file at the temporary name is truncated and reused rather than
    // refused.
    UniqueFd fd(::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return;
    if (!write_all(fd.get(), *bytes) || ::fsync(fd.get()) != 0 || !fd.close() ||
        ::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return;
    }
    report_.repairs.push_back({"rewrote-copy", rel});
  }

  // One reference of an image's closure.
  void reference(const Digest& d, const Digest& image, const std::string& what) {
    // Every reference is counted, whether good or not.
    ++report_.references;
    switch (state_of(d)) {
      case BlobState::kGood: return;
      case BlobState::kCorrupt:
        problem("damaged", blob_rel(d.hex()), d.as_str(), image.as_str(), what + " is corrupt");
        return;
      case BlobState::kAbsent:
        // A malformed digest has no blob path, so the path is left empty.
        problem("missing", is_well_formed_digest(d.as_str()) ? blob_rel(d.hex()) : "", d.as_str(), image.as_str(),
                what);
        return;
    }
  }

  // The records of a manifest, named for messages.
  static std::vector<std::pair<Digest, std::string>> layers(const Manifest& m) {
    return {{m.model.base, "model base"},  {m.model.diff, "model diff"},    {m.cache.manifest, "cache layout"},
            {m.world.fs, "tree"},          {m.world.env, "environment"},    {m.world.procs, "process record"},
            {m.effects.ledger, "effects"}, {m.trace.messages, "trace"}};
  }

  // Decodes what a reader would decode, once per record.
  void decode_checks(const Manifest& m, const Digest& image, std::optional<FsTree>& tree) {
    BlobStore& blobs = *store_.blobs();
    auto invalid = [&](const Digest& d, const std::string& what, const CoreError& e) {
      problem("invalid", blob_rel(d.hex()), d.as_str(), image.as_str(), what + ": " + e.embedded());
    };
    // The tree is loaded only from a good blob. Io errors are passed over, and only decode errors
    // are reported as invalid.
    if (state_of(m.world.fs) == BlobState::kGood) {
      auto t = load_tree(blobs, m.world.fs);
      if (t) {
        tree = std::move(*t);
      } else if (t.error().kind != ErrorKind::kIo) {
        invalid(m.world.fs, "tree", t.error());
      }
    }
    // digest refers into m, so checks must not outlive m.
    struct Check {
      const Digest& digest;
      const char* what;
      Status (*decode)(std::string_view);
    };
    const Check checks[] = {
        {m.trace.messages, "trace", [](std::string_view b) -> Status {
           auto r = decode_trace(b);
           if (!r) return std::unexpected(r.error());
           return {};
         }},
        {m.world.env, "environment", [](std::string_view b) -> Status {
           auto r = decode_env(b);
           if (!r) return std::unexpected(r.error());
           return {};
         }},
        {m.effects.ledger, "effects", [](std::string_view b) -> Status {
           auto r = decode_effects(b);
           if (!r) return std::unexpected(r.error());
           return {};
         }},
    };
    for (const Check& c : checks) {
      // decoded_ ensures each trace, environment and effects blob is decoded once across all the
      // images that share it.
      if (state_of(c.digest) != BlobState::kGood || !decoded_.insert(c.digest.as_str()).second) continue;
      auto bytes = blobs.get(c.digest);
      if (!bytes) continue;  // changed since the scrub; the next run sees it
      if (auto r = c.decode(*bytes); !r) invalid(c.digest, c.what, r.error());
    }
  }

  void check_closure(const Digest& id, const Manifest& m, std::optional<FsTree>& tree) {
    ++report_.images;
    for (const auto& [d, what] : layers(m)) reference(d, id, what);
    for (const Digest& p : m.parents) {
      ++report_.references;
      // A parent is itself an image. Only a parent whose state is absent needs the stat below,
      // which catches blobs that were never scrubbed.
      if (state_of(p) == BlobState::kAbsent) {
        // A parent outside what was scrubbed (one-image mode) only needs to be there.
        struct stat st;
        // Only whether the file exists is checked here, not its content.
        const bool there = is_well_formed_digest(p.as_str()) && ::stat((root_ / blob_rel(p.hex())).c_str(), &st) == 0;
        if (!there) problem("missing", "", p.as_str(), id.as_str(), "parent image");
      }
    }
    decode_checks(m, id, tree);
    if (!tree) return;
    // Directories have no blob; a file entry without one makes the tree invalid, while any other
    // entry without one is skipped.
    for (const FsTreeEntry& e : tree->entries) {
      if (e.kind == FsEntryKind::kDir) continue;
      if (!e.blob) {
        if (e.kind == FsEntryKind::kFile) {
          problem("invalid", blob_rel(m.world.fs.hex()), m.world.fs.as_str(), id.as_str(),
                  "file entry " + e.path + " missing blob");
        }
        continue;
      }
      reference(*e.blob, id, (e.kind == FsEntryKind::kFile ? "file " : "link ") + e.path);
    }
  }

  Status check_closures() {
    if (progress_ != nullptr) progress_->begin("closure", images_.size());
    for (const Digest& id : images_) {
      if (cancel_requested(progress_)) return cancelled_error();
      if (progress_ != nullptr) progress_->add(1);
      auto m = get_manifest(store_, id);
      // An Io error while reading a manifest is passed over; a decode error is reported as
      // invalid.
      if (!m) {
        if (m.error().kind != ErrorKind::kIo) problem("invalid", blob_rel(id.hex()), id.as_str(), id.as_str(),
                                                      "manifest: " + m.error().embedded());
        continue;
      }
      std::optional<FsTree> tree;
      check_closure(id, *m, tree);
    }
    return {};
  }

  // Scrubs what is named and not scrubbed yet; absent blobs are recorded as such.
  Status scrub_digests(const std::vector<Digest>& digests) {
    std::vector<BlobFile> files;
    std::set<std::string> wanted;
    for (const Digest& d : digests) {
      // Skips malformed digests, digests already in state_ from an earlier round, and duplicates
      // within this call.
      if (!is_well_formed_digest(d.as_str()) || state_.contains(std::string(d.hex()))) continue;
      if (!wanted.insert(std::string(d.hex())).second) continue;
      std::string hex(d.hex());
      struct stat st;
      const std::string rel = blob_rel(hex);
      // A blob that cannot be stat'ed is recorded as absent without a scrub.
      if (::stat((root_ / rel).c_str(), &st) != 0) {
        state_[hex] = BlobState::kAbsent;
        continue;
      }
      files.push_back(BlobFile{hex, rel, static_cast<uint64_t>(st.st_size), st.st_dev, st.st_ino});
    }
    // Each round begins a new verify phase in the progress.
    return scrub(std::move(files));
  }

  Status check_one(const Digest& id) {
    // A missing manifest is the caller's mistake (a wrong id), not a finding.
    if (!is_well_formed_digest(id.as_str())) return invalid_digest_error("not 64 hex chars: " + id.as_str());
    struct stat st;
    // The manifest blob must exist; if it does not, the stat errno is returned as the call's error
    // rather than recorded as a problem.
    if (::stat((root_ / blob_rel(id.hex())).c_str(), &st) != 0) return errno_error(errno);
    QV_TRY(scrub_digests({id}));
    // A corrupt manifest has already been recorded by the scrub, and nothing further can be
    // checked.
    if (state_of(id) != BlobState::kGood) return {};
    auto m = get_manifest(store_, id);
    if (!m) {
      problem("invalid", blob_rel(id.hex()), id.as_str(), id.as_str(), "manifest: " + m.error().embedded());
      return {};
    }
    std::vector<Digest> records;
    for (const auto& [d, what] : layers(*m)) records.push_back(d);
    // The layers are scrubbed before the tree is read, so the tree is loaded only from a good
    // blob.
    QV_TRY(scrub_digests(records));
    std::optional<FsTree> tree;
    if (state_of(m->world.fs) == BlobState::kGood) {
      auto t = load_tree(*store_.blobs(), m->world.fs);
      if (t) tree = std::move(*t);
    }
    if (tree) {
      std::vector<Digest> blobs;
      for (const FsTreeEntry& e : tree->entries) {
        if (e.blob && e.kind != FsEntryKind::kDir) blobs.push_back(*e.blob);
      }
      QV_TRY(scrub_digests(blobs));
    }
    if (progress_ != nullptr) progress_->begin("closure", 1);
    // Cleared so that decode_checks, called from check_closure, loads the tree again and reports
    // any decode error as a finding.
    tree.reset();
    check_closure(id, *m, tree);
    if (progress_ != nullptr) progress_->add(1);
    return {};
  }

  // Moves corrupt blob files aside, unless the file at the name changed since
  // it was read (a fresh put after someone else's repair).
  void repair_corrupt() {
    if (corrupt_.empty()) return;
    const std::filesystem::path qdir = root_ / "quarantine";
    // Without a quarantine directory, nothing is moved.
    if (!make_dirs(qdir)) return;
    for (const BlobFile& f : corrupt_) {
      const std::filesystem::path from = root_ / f.rel;
      struct stat st;
      // lstat compares the device and inode with the scrubbed file, and a changed or missing file
      // is left alone.
      if (::lstat(from.c_str(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) continue;
      std::string name = f.hex + ".zst";
      // Picks a free name: if hex.zst and hex.zst.1 both exist, the file goes to hex.zst.2.
      for (int n = 1; ::access((qdir / name).c_str(), F_OK) == 0; ++n) name = f.hex + ".zst." + std::to_string(n);
      // The move is recorded only when the rename succeeds, and the blob directory is then synced
      // so the move persists.
      if (::rename(from.c_str(), (qdir / name).c_str()) == 0) {
        report_.repairs.push_back({"quarantined", "quarantine/" + name});
        (void)fsync_dir(from.parent_path());
      }
    }
  }

  const QvStore& store_;
  const std::filesystem::path root_;
  const VerifyOptions& options_;
  Progress* progress_;
  VerifyReport report_;
  // Blob files found by scan.
  std::vector<BlobFile> files_;
  // Copy hex names with their lstat results, from scan.
  std::vector<std::pair<std::string, struct stat>> copies_;
  std::unordered_map<std::string, BlobState> state_;  // by hex
  std::vector<BlobFile> corrupt_;
  // Images whose manifest blob is good, for check_closures.
  std::vector<Digest> images_;
  // Digests already decoded by decode_checks.
  std::unordered_set<std::string> decoded_;
};

}  // namespace

// Runs a single Verifier; an allocation failure anywhere during the run becomes an ENOMEM error
// instead of an exception.
Result<VerifyReport> verify_store(const QvStore& store, const VerifyOptions& options) {
  try {
    Verifier v(store, options);
    return v.run();
  } catch (const std::bad_alloc&) {
    return errno_error(ENOMEM);
  }
}

}  // namespace qv
