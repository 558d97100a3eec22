#include "merge/line_merge.h"

#include <git2.h>

#include <cstring>

#include "core/file_util.h"

namespace qv {
namespace {

// libgit2's allocator and error state exist only after git_libgit2_init;
// started lazily so that importing the module loads nothing into motion.
bool libgit2_ready() {
  static const bool ready = git_libgit2_init() > 0;
  return ready;
}

git_merge_file_input input(std::string_view text) {
  git_merge_file_input in;
  git_merge_file_input_init(&in, GIT_MERGE_FILE_INPUT_VERSION);
  in.ptr = text.data();
  in.size = text.size();
  // No path and no mode: markers carry the bare labels, and modes are merged
  // by the caller.
  in.path = nullptr;
  in.mode = 0;
  return in;
}

// Frees the buffers libgit2 allocated for a result, on every path out.
struct ResultGuard {
  git_merge_file_result result{};
  ~ResultGuard() { git_merge_file_result_free(&result); }
};

bool is_file_with_content(const FsTreeEntry& e) { return e.kind == FsEntryKind::kFile && e.blob.has_value(); }

}  // namespace

bool is_line_mergeable_text(std::string_view bytes) {
  return bytes.size() <= kLineMergeMaxBytes && std::memchr(bytes.data(), '\0', bytes.size()) == nullptr &&
         is_valid_utf8(bytes);
}

Result<LineMergeResult> merge_lines(std::string_view ancestor, std::string_view a, std::string_view b) {
  if (!libgit2_ready()) return io_error("line merge: libgit2 could not be initialised");
  const git_merge_file_input in_x = input(ancestor), in_a = input(a), in_b = input(b);
  git_merge_file_options options;
  git_merge_file_options_init(&options, GIT_MERGE_FILE_OPTIONS_VERSION);
  options.ancestor_label = "ancestor";
  options.our_label = "A";
  options.their_label = "B";
  options.favor = GIT_MERGE_FILE_FAVOR_NORMAL;
  options.flags = GIT_MERGE_FILE_STYLE_DIFF3;
  options.marker_size = GIT_MERGE_CONFLICT_MARKER_SIZE;

  ResultGuard merged;
  if (git_merge_file(&merged.result, &in_x, &in_a, &in_b, &options) != 0) {
    const git_error* e = git_error_last();
    return io_error(std::string("line merge: ") + (e != nullptr && e->message != nullptr ? e->message : "failed"));
  }
  LineMergeResult out;
  out.clean = merged.result.automergeable != 0;
  if (merged.result.ptr != nullptr) out.content.assign(merged.result.ptr, merged.result.len);
  return out;
}

Result<std::optional<LineMergeResult>> merge_file_lines(BlobStore& blobs, const FsTreeEntry& a,
                                                        const FsTreeEntry& b, const FsTreeEntry& x) {
  if (!is_file_with_content(a) || !is_file_with_content(b) || !is_file_with_content(x)) return std::nullopt;
  // The recorded sizes only spare reading what is plainly too large; the
  // bytes read are checked again.
  for (const FsTreeEntry* e : {&a, &b, &x}) {
    if (e->size > kLineMergeMaxBytes) return std::nullopt;
  }
  auto text_a = blobs.get(*a.blob);
  if (!text_a) return std::unexpected(std::move(text_a).error());
  if (!is_line_mergeable_text(*text_a)) return std::nullopt;
  auto text_b = blobs.get(*b.blob);
  if (!text_b) return std::unexpected(std::move(text_b).error());
  if (!is_line_mergeable_text(*text_b)) return std::nullopt;
  auto text_x = blobs.get(*x.blob);
  if (!text_x) return std::unexpected(std::move(text_x).error());
  if (!is_line_mergeable_text(*text_x)) return std::nullopt;
  auto merged = merge_lines(*text_x, *text_a, *text_b);
  if (!merged) return std::unexpected(std::move(merged).error());
  return std::optional<LineMergeResult>(std::move(*merged));
}

}  // namespace qv
