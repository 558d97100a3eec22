// Chunked frames against one frame on realistic records: the tree record of a
// real directory (the standard library, without site-packages) and a chat
// trace of real text.
// Reports, for several chunk sizes, the size cost of cutting, and the cost of
// storing the record again after a small change: one tree entry changed, one
// message appended to the trace, with a warm frame cache against one frame.
//
//   chunked_bench <tree-dir> [--messages N] [--means K1,K2,...] [--min-div D] [--rounds R] [--file-mib M]
//
// With --file-mib, also a file of M MiB made of the tree's files, cut with
// means of 1, 2 and 4 MiB (one round).
//
// Each mean size M (KiB) is tried with chunks of M/D to 4M bytes (D = 3 unless given).
//
// Times are CPU seconds of the whole process (chunks are compressed on helper
// threads), medians of R rounds, and wall seconds beside them. Built with
// -DQV_BUILD_BENCH=ON; run by scripts/bench.sh.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/blob_store.h"
#include "core/chunked_frames.h"
#include "core/file_util.h"
#include "core/fs_tree.h"
#include "core/records.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "chunked_bench: %s\n", what.c_str());
  std::exit(1);
}

double cpu_seconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double cpu = 0, wall = 0;
};

// Median CPU (and the wall time of that round) of `rounds` runs of op.
template <class F>
Timing measure(int rounds, F&& op) {
  std::vector<Timing> runs;
  for (int r = 0; r < rounds; ++r) {
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    op();
    runs.push_back({cpu_seconds() - c0, std::chrono::duration<double>(Clock::now() - t0).count()});
  }
  std::sort(runs.begin(), runs.end(), [](const Timing& a, const Timing& b) { return a.cpu < b.cpu; });
  return runs[runs.size() / 2];
}

// The tree record capture would write for `root`: every entry with its
// real content digest, in path order.
qv::FsTree tree_of(const fs::path& root) {
  qv::FsTree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) die("walk: " + ec.message());
    const fs::path& p = it->path();
    // As the capture benchmark's copy of the standard library.
    if (it.depth() == 0 && p.filename() == "site-packages") {
      it.disable_recursion_pending();
      continue;
    }
    qv::FsTreeEntry e;
    e.path = p.lexically_relative(root).generic_string();
    const auto st = it->symlink_status();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.permissions()) & 07777);
    e.mode = mode;
    if (fs::is_symlink(st)) {
      e.kind = qv::FsEntryKind::kSymlink;
      e.link_target = fs::read_symlink(p).string();
      e.size = e.link_target->size();
      e.blob = qv::compute_digest(*e.link_target);
    } else if (fs::is_directory(st)) {
      e.kind = qv::FsEntryKind::kDir;
    } else if (fs::is_regular_file(st)) {
      auto bytes = qv::read_file(p);
      if (!bytes) continue;
      e.size = bytes->size();
      e.blob = qv::compute_digest(*bytes);
    } else {
      continue;
    }
    tree.entries.push_back(std::move(e));
  }
  std::sort(tree.entries.begin(), tree.entries.end(),
            [](const qv::FsTreeEntry& a, const qv::FsTreeEntry& b) { return a.path < b.path; });
  return tree;
}

// A chat of `n` messages: short requests, and answers and tool output made of
// pieces of the tree's own text files, of the lengths agents produce.
std::string trace_of(const qv::FsTree& tree, const fs::path& root, size_t n) {
  std::vector<std::string> texts;
  for (const auto& e : tree.entries) {
    if (e.kind != qv::FsEntryKind::kFile || !e.path.ends_with(".py") || e.size < 2000) continue;
    auto bytes = qv::read_file(root / e.path);
    if (bytes && qv::is_valid_utf8(*bytes)) texts.push_back(std::move(*bytes));
  }
  if (texts.size() < n) die("too few text files under " + root.string());
  std::mt19937 rng(11);
  std::shuffle(texts.begin(), texts.end(), rng);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    qv::TraceMessage m;
    // Each message quotes a file of its own: a chat that re-reads the same
    // files compresses better in one frame than here.
    const std::string& text = texts[i];
    if (i % 2 == 0) {
      m.role = "user";
      const size_t len = 80 + rng() % 600;
      m.content = "Please look at this and fix it:\n" + text.substr(rng() % (text.size() - 1), len);
    } else {
      m.role = "assistant";
      const size_t len = 300 + rng() % 6000;
      m.content = "Here is the change.\n```python\n" + text.substr(rng() % (text.size() - 1), len) + "\n```";
    }
    qv::append_trace_line(out, m);
  }
  return out;
}

std::string one_frame(std::string_view content) {
  auto out = qv::zstd_compress(content);
  if (!out) die(out.error().message);
  return std::move(*out);
}

std::string chunked(std::string_view content, const qv::ChunkSpec& spec, const qv::FrameCache* cache,
                    qv::ChunkStats* stats = nullptr) {
  auto out = qv::compress_chunked(content, spec, cache, stats);
  if (!out) die(out.error().message);
  return std::move(*out);
}

struct Record {
  const char* name;
  qv::ChunkKind kind;
  std::string before;
  std::vector<std::string> afters;  // the record after one small change each
  const char* change;
};

void run(const Record& r, const std::vector<size_t>& means, size_t min_div, int rounds, const fs::path& work) {
  std::printf("\n== %s: %zu bytes; re-stored after %zu changes of one kind (%s), each on its own\n", r.name,
              r.before.size(), r.afters.size(), r.change);
  std::string single;
  const Timing t1 = measure(rounds, [&] { single = one_frame(r.before); });
  const Timing t1_after = measure(rounds, [&] { (void)one_frame(r.afters.front()); });
  std::printf("one frame:      %9zu bytes (ratio %5.2f)  first store %7.3f s cpu (%6.3f wall)  re-store %7.3f s cpu "
              "(%6.3f wall)\n",
              single.size(), static_cast<double>(r.before.size()) / static_cast<double>(single.size()), t1.cpu,
              t1.wall, t1_after.cpu, t1_after.wall);
  std::printf("%-15s %9s %7s %7s %17s %13s %13s %9s\n", "chunks (mean)", "bytes", "cost", "chunks",
              "first cpu (wall)", "re-store cpu", "re-store wall", "speed-up");
  for (size_t mean : means) {
    qv::ChunkLimits limits = qv::chunk_limits(r.kind);
    const qv::ChunkLimits kinds_own = limits;
    limits.mean_size = mean;
    limits.min_size = mean / min_div;
    limits.max_size = mean * 4;
    const bool own = limits.min_size == kinds_own.min_size && limits.mean_size == kinds_own.mean_size &&
                     limits.max_size == kinds_own.max_size;
    limits.single_frame_below = 0;
    const qv::ChunkSpec spec(r.kind, limits);
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work);  // the store root, in which the cache makes its directory
    const qv::FrameCache cache(work / "frame-cache");
    qv::ChunkStats stats;
    std::string out;
    const Timing first = measure(1, [&] { out = chunked(r.before, spec, &cache, &stats); });
    std::vector<std::string_view> old = qv::cut_chunks(r.before, spec);
    std::sort(old.begin(), old.end());
    // Each changed record is stored on a cache that holds the original's
    // frames only: its own new chunks are removed again after every store.
    Timing restore;
    for (const std::string& after : r.afters) {
      std::vector<std::string_view> fresh;
      for (auto c : qv::cut_chunks(after, spec)) {
        if (!std::binary_search(old.begin(), old.end(), c)) fresh.push_back(c);
      }
      qv::ChunkStats again;
      const Timing t = measure(rounds, [&] {
        (void)chunked(after, spec, &cache, &again);
        for (auto c : fresh) {
          const std::string hex(qv::compute_digest(c).hex());
          fs::remove(cache.dir() / hex.substr(0, 2) / (hex + ".zst"), ec);
        }
      });
      if (again.chunks - again.cached != fresh.size()) die("unexpected cache misses");
      restore.cpu += t.cpu / static_cast<double>(r.afters.size());
      restore.wall += t.wall / static_cast<double>(r.afters.size());
    }
    std::printf("%7zu KiB%s %9zu %+6.2f%% %7zu %8.3f (%6.3f) %13.4f %13.4f %8.0fx\n", mean >> 10,
                own ? " (*)" : "    ", out.size(),
                100.0 * (static_cast<double>(out.size()) / static_cast<double>(single.size()) - 1.0), stats.chunks,
                first.cpu, first.wall, restore.cpu, restore.wall, t1_after.cpu / std::max(restore.cpu, 1e-6));
    if (*qv::zstd_decompress(out) != r.before) die("chunked stream does not decode to the record");
  }
  std::printf("(*) the kind's own limits; cost: size against one frame; re-store: mean over the changes; "
              "speed-up: re-store CPU, one frame / chunked with cache\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: chunked_bench <tree-dir> [--messages N] [--means K1,K2,...] [--min-div D] [--rounds R]");
  const fs::path root = argv[1];
  size_t messages = 300;
  int rounds = 3;
  size_t min_div = 3;
  size_t file_mib = 0;
  std::vector<size_t> file_means = {1024, 2048, 4096};
  std::vector<size_t> means = {16, 32, 48, 64, 128};
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const std::string val = argv[i + 1];
    if (opt == "--messages") {
      messages = std::stoul(val);
    } else if (opt == "--file-mib") {
      file_mib = std::stoul(val);
    } else if (opt == "--min-div") {
      min_div = std::max<size_t>(std::stoul(val), 2);
    } else if (opt == "--rounds") {
      rounds = std::stoi(val);
    } else if (opt == "--means") {
      means.clear();
      for (size_t at = 0; at < val.size();) {
        const size_t comma = std::min(val.find(',', at), val.size());
        means.push_back(std::stoul(val.substr(at, comma - at)));
        at = comma + 1;
      }
    } else {
      die("unknown option " + opt);
    }
  }
  for (size_t& m : means) m <<= 10;
  for (size_t& m : file_means) m <<= 10;

  const qv::FsTree tree = tree_of(root);
  std::printf("tree: %zu entries under %s\n", tree.entries.size(), root.c_str());
  // One file edited (its digest and size), at 8 places spread over the tree.
  std::vector<std::string> edited_trees;
  for (size_t k = 0; k < 8; ++k) {
    qv::FsTree changed = tree;
    for (size_t i = changed.entries.size() * (2 * k + 1) / 16; i < changed.entries.size(); ++i) {
      if (changed.entries[i].kind == qv::FsEntryKind::kFile) {
        changed.entries[i].blob = qv::compute_digest("edited");
        changed.entries[i].size += 1;
        break;
      }
    }
    edited_trees.push_back(qv::encode_tree(changed));
  }
  const std::string trace = trace_of(tree, root, messages);
  std::vector<std::string> longer_traces;
  for (const char* text : {"Thanks, that works. Now run the tests again.", "ok",
                           "The test still fails with:\nAssertionError: 3 != 4\n  File \"test_x.py\", line 12"}) {
    std::string longer = trace;
    qv::append_trace_line(longer, {"user", text});
    longer_traces.push_back(std::move(longer));
  }

  const fs::path work = fs::temp_directory_path() / ("qv-chunked-bench-" + std::to_string(::getpid()));
  const Record records[] = {
      {"tree record", qv::ChunkKind::kTreeRecord, qv::encode_tree(tree), edited_trees, "one file edited"},
      {"trace record", qv::ChunkKind::kTraceRecord, trace, longer_traces, "one message appended"},
  };
  for (const Record& r : records) run(r, means, min_div, rounds, work);
  if (file_mib > 0) {
    // A large file made of the tree's files, with one line inserted at 8 places.
    std::string big;
    for (const auto& e : tree.entries) {
      if (e.kind != qv::FsEntryKind::kFile) continue;
      auto bytes = qv::read_file(root / e.path);
      if (bytes) big += *bytes;
      if (big.size() >= (file_mib << 20)) break;
    }
    big.resize(std::min(big.size(), file_mib << 20));
    std::vector<std::string> edited;
    for (size_t k = 0; k < 8; ++k) {
      std::string e = big;
      e.insert(e.size() * (2 * k + 1) / 16, "# an inserted line\n");
      edited.push_back(std::move(e));
    }
    run({"large file", qv::ChunkKind::kFileContent, big, edited, "one line inserted"}, file_means, min_div, 1,
        work);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
