// Effects merge: checks both side-effect ledgers and writes the merged-effects
// record ("effects.merged.v1") naming the three ledgers with entry counts.
// The ancestor's ledger is named, never read.
//
// A side whose layer is itself a merged-effects record (an image made by a
// merge) counts as the entries of the ledgers that record names, parent_a
// then parent_b, through nested records up to kMaxMergedEffectsDepth deep; a
// cycle, a missing ledger or a damaged record fails the merge naming the
// record that refers to it.
//
// Thread-safety: touches shared state only through the blob store.
#pragma once

#include <vector>

#include "core/blob_store.h"
#include "merge/merge_types.h"

namespace qv {

inline constexpr size_t kMaxMergedEffectsDepth = 4096;

// The record's digest and the counts written into it.
Result<EffectsMergeResult> merge_effects_counted(BlobStore& blobs, const Digest& a, const Digest& b,
                                                 const Digest& x,
                                                 const std::vector<SideEffectClass>& replay_with_new_key);

Result<Digest> merge_effects(BlobStore& blobs, const Digest& a, const Digest& b, const Digest& x,
                             const std::vector<SideEffectClass>& replay_with_new_key);

}  // namespace qv
