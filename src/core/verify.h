// Checking a store: every blob file decodes and hashes to its name, every
// manifest copy matches its blob, and every image's closure (manifest, layer
// records, tree, file and link blobs, parent manifests) is present and sound.
// With one image named, only that image's closure is read and checked.
//
// Blob files are read in a stream (bounded memory whatever their size),
// decompressed and hashed on every available processor, largest first.
//
// Repair, when asked for: temporary files older than an hour (left by killed
// writers; a live writer's are never that old) are removed; corrupt blob
// files are moved into root/quarantine, so that the next put of that content
// writes it afresh; a manifest blob that is missing is restored from its copy
// when the copy hashes to its name, and a damaged copy is rewritten from its
// blob. Nothing else is changed or deleted.
//
// Thread-safety: may run while other threads and processes use the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/error.h"
#include "core/progress.h"
#include "core/store.h"

namespace qv {

struct VerifyOptions {
  std::optional<Digest> image;  // only this image's closure
  bool repair = false;
  Progress* progress = nullptr;
  unsigned workers = 0;  // 0: every available processor
  std::chrono::seconds temporary_age{3600};
};

struct VerifyProblem {
  // "corrupt": a blob file that does not decode or hashes to another name;
  // "missing": a blob an image needs (or a parent image) is absent;
  // "damaged": an image needs a blob that is corrupt;
  // "invalid": a record of an image that does not decode as its kind;
  // "copy-mismatch": a manifest copy that does not hash to its name;
  // "foreign": a file or directory the store does not write;
  // "stale-temporary": a temporary file older than the age limit.
  std::string kind;
  std::string path;    // relative to the store root, when a file is concerned
  std::string blob;    // digest text, when a blob is concerned
  std::string image;   // image id, when an image is concerned
  std::string detail;  // the error or what refers to the blob
};

struct VerifyRepair {
  std::string action;  // "quarantined", "removed", "restored-blob", "rewrote-copy"
  std::string path;    // relative to the store root (the new place for "quarantined")
};

struct VerifyReport {
  uint64_t blobs = 0;             // blob files decoded and hashed
  uint64_t compressed_bytes = 0;  // their size on disk
  uint64_t content_bytes = 0;     // their decompressed size
  uint64_t manifest_copies = 0;
  uint64_t images = 0;       // closures checked
  uint64_t references = 0;   // digests looked up in those closures
  uint64_t temporaries = 0;  // temporary files seen (stale or not)
  std::vector<VerifyProblem> problems;
  std::vector<VerifyRepair> repairs;
};

// Fails only when the store cannot be read at all (its blob directory cannot
// be listed, or the named image's manifest is missing or unreadable) or when
// cancelled through options.progress; every other finding is in the report.
Result<VerifyReport> verify_store(const QvStore& store, const VerifyOptions& options);

}  // namespace qv
