// Three-way merge of filesystem trees, path by path, with conflict files.
// Compares by digest only; reads blobs only for conflicting paths.
// Paths are merged in plain byte order of their texts.
//
// Thread-safety: touches shared state only through the blob store.
#pragma once

#include "core/blob_store.h"
#include "merge/merge_types.h"

namespace qv {

// With TextMerge::kLines, a file changed differently on both sides whose
// three versions are text is merged line by line (line_merge.h): a clean
// result is kept without a conflict, overlapping changes give a conflict
// whose file shows only the overlapping hunks between markers.
Result<WorldMergeResult> merge_world(BlobStore& blobs, const Digest& a, const Digest& b, const Digest& x,
                                     TextMerge text_merge = TextMerge::kWhole);

}  // namespace qv
