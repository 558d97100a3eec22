// Downloading an image and everything it needs from a registry into a store.
//
// The image's history is walked from the image; an ancestor whose manifest
// the store already holds is complete (every writer stores a manifest after
// all it names) and is not looked into. Missing blobs are located through
// the pack indexes (fetched newest first, only as far as needed) and their
// packs downloaded in parallel; every blob is verified while it streams to
// its temporary file and renamed into place only when it hashes to its name.
// Image manifests are stored last, ancestors before descendants, so a pull
// that fails leaves a consistent store and pulling again completes it.
#pragma once

#include "core/digest.h"
#include "core/error.h"
#include "core/store.h"
#include "remote/reference.h"
#include "remote/registry.h"

namespace qv::remote {

// Returns the image id. stats is filled as the pull goes, also when it fails.
Result<Digest> pull_image(const QvStore& store, const Reference& ref, const RemoteOptions& options,
                          TransferStats& stats);

}  // namespace qv::remote
