// Model layer merge: combines the model diffs of A and B by kind, every pair
// of vectors both sides hold through dare then ties_merge.
//
// Given the ancestor's diff digest, two non-empty diffs of one kind first
// follow the three-way rules of the other layers, by digest: B's diff equal
// to the ancestor's gives A's, A's equal to the ancestor's gives B's, A's
// equal to B's gives A's (each re-stored, with kept_side set). Only diffs
// changed on both sides are combined.
#pragma once

#include <cstdint>
#include <optional>

#include "core/blob_store.h"
#include "merge/merge_types.h"

namespace qv {

inline constexpr double kTiesKeepTop = 0.2;

Result<ModelMergeOutcome> merge_model_layers(BlobStore& blobs, const Digest& a, const Digest& b, float alpha,
                                             double dare_p, uint64_t seed,
                                             const std::optional<Digest>& ancestor = std::nullopt);

}  // namespace qv
