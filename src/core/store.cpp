#include "core/store.h"

#include "core/file_util.h"

namespace qv {

Result<QvStore> QvStore::open(const std::filesystem::path& root) {
  // Below the root nothing is followed: a link planted in the layout would
  // send blobs or image copies outside the store.
  QV_TRY(open_layout_dir(root, "images", true));
  QV_TRY(open_layout_dir(root, "blobs/sha256", true));
  auto state = std::make_shared<State>();
  state->root = root;
  state->blobs = std::make_shared<LocalBlobStore>(root);
  return QvStore(std::move(state));
}

}  // namespace qv
