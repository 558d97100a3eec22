// Uploading an image and everything it needs to a registry.
//
// The image's history is walked from the image towards its roots; the walk
// stops at every ancestor the repository already holds (found by its id
// tag), whose layers the new registry manifest lists again instead of
// uploading their blobs. What remains is packed (store blob files as they
// are, checked against their digests first), indexed and uploaded in
// parallel; packs the repository already has are skipped, so a repeated or
// interrupted push sends only what is missing.
#pragma once

#include <string>

#include "core/digest.h"
#include "core/error.h"
#include "core/store.h"
#include "remote/reference.h"
#include "remote/registry.h"

namespace qv::remote {

// Returns the registry digest of the pushed manifest. stats is filled as the
// push goes, also when it fails.
Result<std::string> push_image(const QvStore& store, const Digest& image, const Reference& ref,
                               const RemoteOptions& options, TransferStats& stats);

}  // namespace qv::remote
