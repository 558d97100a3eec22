// How an image is represented in a registry (docs/remote.md): an OCI image
// manifest with its own artifact type, whose config blob is the image's
// manifest (so the config digest is the image id) and whose layers are pack
// indexes and packs. Besides the caller's tag, every pushed image is tagged
// by its id ("qv-sha256-{hex}") so that a later push can find what a parent
// already put there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.h"
#include "core/error.h"
#include "core/manifest.h"

namespace qv::remote {

inline constexpr std::string_view kOciManifestType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kArtifactType = "application/vnd.qivara.image.v1";
inline constexpr std::string_view kConfigType = "application/vnd.qivara.image.v1+json";
inline constexpr std::string_view kPackType = "application/vnd.qivara.pack.v1";
inline constexpr std::string_view kIndexType = "application/vnd.qivara.pack.index.v1+zstd";

struct Descriptor {
  std::string media_type;
  std::string digest;
  uint64_t size = 0;
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

struct ImageArtifact {
  Descriptor config;               // the image manifest
  std::vector<Descriptor> layers;  // indexes and packs, newest push first
  friend bool operator==(const ImageArtifact&, const ImageArtifact&) = default;
};

std::string encode_artifact(const ImageArtifact& a);
// Refuses anything that is not one of our artifacts (other media or
// artifact types, malformed digests, unknown layer types).
Result<ImageArtifact> decode_artifact(std::string_view bytes);

// The blobs an image manifest names directly, its tree first, then the
// other layer records in field order.
std::vector<Digest> layer_blobs(const Manifest& m);

// "qv-sha256-{hex}": the tag that finds an image by its id.
std::string id_tag(const Digest& image);

}  // namespace qv::remote
