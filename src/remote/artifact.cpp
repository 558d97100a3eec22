/*
 * Converts between ImageArtifact and the registry's JSON manifest text. encode_artifact writes a
 * fixed schema version, the media and artifact types, then the config descriptor and each layer
 * descriptor in vector order. decode_artifact parses one JSON value and requires nothing after it.
 * It then checks the media type, config, artifact type and every layer before returning the
 * artifact. The anonymous helpers give both directions the same descriptor shape of mediaType,
 * digest and size.
 */
#include "remote/artifact.h"

#include "core/json.h"

namespace qv::remote {
namespace {

// Keys come out in the order mediaType, digest, size; read_descriptor looks them up by name, so
// this order only shapes the produced bytes.
void write_descriptor(JsonWriter& w, const Descriptor& d) {
  w.begin_object();
  w.key("mediaType");
  w.string(d.media_type);
  w.key("digest");
  w.string(d.digest);
  w.key("size");
  w.u64(d.size);
  w.end_object();
}

const JsonValue* field(const JsonValue::Object& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

// A missing field, or one holding another JSON type, reads as an empty string, so the caller's
// later comparison rejects it.
std::string text_field(const JsonValue::Object& o, const char* name) {
  const JsonValue* v = field(o, name);
  const auto* s = v ? std::get_if<std::string>(&v->v) : nullptr;
  return s ? *s : std::string();
}

Result<Descriptor> read_descriptor(const JsonValue& v, std::string_view what) {
  const auto* o = std::get_if<JsonValue::Object>(&v.v);
  if (o == nullptr) return json_error("registry manifest: " + std::string(what) + " is not an object");
  Descriptor d{text_field(*o, "mediaType"), text_field(*o, "digest"), 0};
  const JsonValue* size = field(*o, "size");
  const auto* n = size ? std::get_if<uint64_t>(&size->v) : nullptr;
  // The size must be present as an unsigned integer; absent or of any other type is an error
  // naming `what`.
  if (n == nullptr) return json_error("registry manifest: " + std::string(what) + " has no size");
  d.size = *n;
  // A digest containing any of 'A' to 'F' is refused even when is_well_formed_digest accepts it.
  if (!is_well_formed_digest(d.digest) || d.digest.find_first_of("ABCDEF") != std::string::npos) {
    return json_error("registry manifest: " + std::string(what) + " has a malformed digest \"" + d.digest + "\"");
  }
  return d;
}

}  // namespace

std::string encode_artifact(const ImageArtifact& a) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("schemaVersion");
  w.u64(2);
  w.key("mediaType");
  w.string(kOciManifestType);
  w.key("artifactType");
  w.string(kArtifactType);
  w.key("config");
  write_descriptor(w, a.config);
  w.key("layers");
  w.begin_array();
  for (const Descriptor& d : a.layers) write_descriptor(w, d);
  w.end_array();
  w.end_object();
  return out;
}

Result<ImageArtifact> decode_artifact(std::string_view bytes) {
  JsonReader r(bytes);
  auto doc = r.read_value();
  if (!doc) return std::unexpected(doc.error());
  QV_TRY(r.finish());
  const auto* o = std::get_if<JsonValue::Object>(&doc->v);
  if (o == nullptr) return json_error("registry manifest: not an object");
  std::string media = text_field(*o, "mediaType");
  if (media != kOciManifestType) {
    return json_error("registry manifest: media type \"" + media + "\" is not " + std::string(kOciManifestType));
  }
  const JsonValue* config = field(*o, "config");
  if (config == nullptr) return json_error("registry manifest: no config");
  auto cfg = read_descriptor(*config, "config");
  if (!cfg) return std::unexpected(cfg.error());
  std::string artifact = text_field(*o, "artifactType");
  // An absent or empty artifactType is accepted as long as the config type matches; a present one
  // must equal kArtifactType.
  if (cfg->media_type != kConfigType || (!artifact.empty() && artifact != kArtifactType)) {
    return json_error("registry manifest: not a qivara image (artifact type \"" + artifact + "\", config type \"" +
                      cfg->media_type + "\")");
  }
  ImageArtifact a;
  a.config = std::move(*cfg);
  const JsonValue* layers = field(*o, "layers");
  const auto* list = layers ? std::get_if<JsonValue::Array>(&layers->v) : nullptr;
  // layers must be an array; an empty array passes and yields an image with no layers.
  if (list == nullptr) return json_error("registry manifest: no layers");
  for (const JsonValue& l : *list) {
    auto d = read_descriptor(l, "a layer");
    if (!d) return std::unexpected(d.error());
    if (d->media_type != kPackType && d->media_type != kIndexType) {
      return json_error("registry manifest: unknown layer type \"" + d->media_type + "\"");
    }
    a.layers.push_back(std::move(*d));
  }
  return a;
}

// Always eight digests in this fixed order, starting with the world's fs record; none is filtered
// or deduplicated.
std::vector<Digest> layer_blobs(const Manifest& m) {
  return {m.world.fs, m.model.base, m.model.diff, m.cache.manifest, m.world.env, m.world.procs, m.effects.ledger,
          m.trace.messages};
}

std::string id_tag(const Digest& image) { return "qv-sha256-" + std::string(image.hex()); }

}  // namespace qv::remote
