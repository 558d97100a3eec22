// Restore: a stored filesystem tree -> a new directory, built in a temporary
// sibling ".qv-restore.{pid}.{ns}" and renamed into place. Never writes
// outside that temporary directory, whatever the tree holds.
#pragma once

#include <filesystem>
#include <functional>

#include "core/blob_store.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/fs_tree.h"
#include "core/progress.h"

namespace qv {

struct RestoreOptions {
  // Restores only the entries it accepts (every entry when empty); only
  // their blobs are read.
  std::function<bool(const FsTreeEntry&)> keep;
  // Optional: phase "restore" (file bytes written) and a cancel flag checked
  // per entry. A cancelled restore leaves no target.
  Progress* progress = nullptr;
};

Status restore_tree(BlobStore& blobs, const Digest& tree, const std::filesystem::path& target,
                    const RestoreOptions& options = {});

}  // namespace qv
