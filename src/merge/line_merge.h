// Three-way merge of text files line by line against their common version,
// as `git merge-file --diff3` does it (libgit2's xdiff merge). Overlapping
// changes are left between the markers "<<<<<<< A", "||||||| ancestor",
// "=======" and ">>>>>>> B", the rest of the file merged around them.
//
// Thread-safety: pure functions apart from the blob store reads; libgit2 is
// initialised once, on first use, and never shut down.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/blob_store.h"
#include "core/fs_tree.h"

namespace qv {

// Versions larger than this are merged as whole files: the line merge keeps
// all three versions and its line tables in memory.
inline constexpr size_t kLineMergeMaxBytes = size_t{32} << 20;

struct LineMergeResult {
  std::string content;
  bool clean = false;  // false: content holds conflict markers
};

// Text a line merge accepts: valid UTF-8 without NUL bytes (git treats a NUL
// as the mark of a binary file) and at most kLineMergeMaxBytes long.
bool is_line_mergeable_text(std::string_view bytes);

// Merges the changes from `ancestor` to `a` and from `ancestor` to `b`.
Result<LineMergeResult> merge_lines(std::string_view ancestor, std::string_view a, std::string_view b);

// The line merge of one path whose three entries are files with content, or
// nothing when it does not apply: a version that is not a file, or not
// mergeable text. Reads the three blobs (the ancestor's last, only if A's and
// B's qualify).
Result<std::optional<LineMergeResult>> merge_file_lines(BlobStore& blobs, const FsTreeEntry& a,
                                                        const FsTreeEntry& b, const FsTreeEntry& x);

}  // namespace qv
