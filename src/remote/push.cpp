#include "remote/push.h"

#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "core/file_util.h"
#include "core/fs_tree.h"
#include "core/manifest.h"
#include "remote/artifact.h"
#include "remote/pack.h"

namespace qv::remote {
namespace {

// Packs close once they reach this size: large enough that a big image needs
// few requests, small enough that several upload at once within bounded memory.
constexpr uint64_t kPackTarget = uint64_t{8} << 20;
// Ancestors probed for an id tag before giving up on finding a base.
constexpr size_t kMaxBaseProbes = 64;
// Beyond this many layers the image is pushed without bases, so its registry
// manifest stays far below the 4 MiB that registries accept.
constexpr size_t kMaxLayers = 2000;

std::string context(const Registry& reg) { return "push to " + reg.describe(); }

// A blob and whether it is an image manifest.
struct Needed {
  Digest blob;
  bool image = false;
};

// The store blobs one image names directly: its layer records, its tree and
// every file and link blob of the tree.
Status direct_content(const QvStore& store, const Manifest& m, std::vector<Digest>& out) {
  for (Digest& d : layer_blobs(m)) out.push_back(std::move(d));
  auto tree = load_tree(*store.blobs(), m.world.fs);
  if (!tree) return std::unexpected(tree.error());
  for (const FsTreeEntry& e : tree->entries) {
    if (e.blob) out.push_back(*e.blob);
  }
  return {};
}

class Pusher {
 public:
  Pusher(const QvStore& store, const Digest& image, Registry& reg, const RemoteOptions& options, TransferStats& stats)
      : store_(store), image_(image), reg_(reg), options_(options), stats_(stats) {}

  Result<std::string> run(const Reference& ref) {
    auto top_bytes = store_.blobs()->get(image_);
    if (!top_bytes) return std::unexpected(top_bytes.error());
    auto top = decode_manifest(*top_bytes);
    if (!top) return std::unexpected(top.error());

    QV_TRY(find_bases());
    if (auto it = bases_.find(image_); it != bases_.end()) {
      // Already in the repository: only the caller's tag is new.
      return tag(ref, it->second.bytes);
    }
    std::vector<Needed> needed;
    QV_TRY(collect(needed, true));
    ImageArtifact artifact;
    artifact.config = Descriptor{std::string(kConfigType), image_.as_str(), top_bytes->size()};
    std::vector<Descriptor> inherited = inherited_layers();
    if (inherited.size() + 2 + needed.size() / 1000 > kMaxLayers) {
      // Too long a chain of pushes: this image goes up whole.
      bases_.clear();
      inherited.clear();
      needed.clear();
      QV_TRY(collect(needed, false));
    }
    PackIndex index;
    std::vector<Descriptor> packs;
    QV_TRY(upload_packs(needed, index, packs));
    auto compressed = compress_index(encode_index(index));
    if (!compressed) return std::unexpected(compressed.error());
    Descriptor index_desc{std::string(kIndexType), compute_digest(*compressed).as_str(), compressed->size()};
    QV_TRY(upload_if_missing({{index_desc.digest, *compressed}, {artifact.config.digest, *top_bytes}}));
    artifact.layers.push_back(index_desc);
    artifact.layers.insert(artifact.layers.end(), packs.begin(), packs.end());
    std::unordered_set<std::string> listed;
    for (const Descriptor& d : artifact.layers) listed.insert(d.digest);
    for (Descriptor& d : inherited) {
      if (listed.insert(d.digest).second) artifact.layers.push_back(std::move(d));
    }
    std::string bytes = encode_artifact(artifact);
    // The id tag first: once the caller's tag shows the image, a later push
    // of a child can already find it.
    QV_TRY(reg_.put_manifest(id_tag(image_), bytes, kOciManifestType));
    ++stats_.images;
    return tag(ref, bytes);
  }

 private:
  struct Base {
    std::string bytes;
    ImageArtifact artifact;
  };

  Result<std::string> tag(const Reference& ref, const std::string& bytes) {
    std::string digest = compute_digest(bytes).as_str();
    if (!ref.digest.empty() && ref.digest != digest) {
      return io_error(context(reg_) + ": image " + image_.as_str() + " has the registry digest " + digest + ", not " +
                      ref.digest);
    }
    if (!ref.tag.empty() || ref.digest.empty()) {
      QV_TRY(reg_.put_manifest(ref.tag.empty() ? std::string("latest") : ref.tag, bytes, kOciManifestType));
    }
    return digest;
  }

  // Breadth first from the image: an image whose id tag the repository
  // holds (with our artifact for that very image) is a base, and the search
  // does not go past it.
  Status find_bases() {
    std::deque<Digest> queue{image_};
    std::unordered_set<Digest> seen{image_};
    size_t probes = 0;
    while (!queue.empty() && probes < kMaxBaseProbes) {
      Digest d = std::move(queue.front());
      queue.pop_front();
      ++probes;
      auto found = reg_.get_manifest(id_tag(d), kOciManifestType);
      if (!found) return std::unexpected(found.error());
      if (*found) {
        auto artifact = decode_artifact((*found)->bytes);
        if (artifact && artifact->config.digest == d.as_str()) {
          bases_.emplace(d, Base{std::move((*found)->bytes), std::move(*artifact)});
          continue;
        }
      }
      auto m = get_manifest(store_, d);
      if (!m) return std::unexpected(m.error());
      for (const Digest& p : m->parents) {
        if (seen.insert(p).second) queue.push_back(p);
      }
    }
    return {};
  }

  std::vector<Descriptor> inherited_layers() const {
    std::vector<Descriptor> out;
    for (const auto& [d, base] : bases_) {
      for (const Descriptor& l : base.artifact.layers) out.push_back(l);
    }
    return out;
  }

  // Everything the image needs that its bases do not provide, in walk order:
  // per image its manifest, tree, records, then files in tree order.
  Status collect(std::vector<Needed>& needed, bool use_bases) {
    std::unordered_set<Digest> covered;
    if (use_bases) {
      for (const auto& [d, base] : bases_) {
        auto m = get_manifest(store_, d);
        if (!m) return std::unexpected(m.error());
        std::vector<Digest> content;
        QV_TRY(direct_content(store_, *m, content));
        covered.insert(content.begin(), content.end());
      }
    }
    std::unordered_set<Digest> seen;
    std::deque<Digest> queue{image_};
    std::unordered_set<Digest> queued{image_};
    while (!queue.empty()) {
      Digest d = std::move(queue.front());
      queue.pop_front();
      // A base's own manifest is its config blob in the registry, not one of
      // the layers the new manifest lists: it goes into a pack.
      if (d != image_ && seen.insert(d).second) needed.push_back(Needed{d, true});
      if (use_bases && bases_.contains(d)) continue;
      auto m = get_manifest(store_, d);
      if (!m) return std::unexpected(m.error());
      std::vector<Digest> content;
      QV_TRY(direct_content(store_, *m, content));
      for (Digest& c : content) {
        if (!covered.contains(c) && seen.insert(c).second) needed.push_back(Needed{std::move(c), false});
      }
      for (const Digest& p : m->parents) {
        if (queued.insert(p).second) queue.push_back(p);
      }
    }
    return {};
  }

  Status upload_if_missing(std::vector<std::pair<std::string, std::string_view>> blobs) {
    std::vector<std::string> digests;
    for (const auto& b : blobs) digests.push_back(b.first);
    auto have = reg_.have_blobs(digests);
    if (!have) return std::unexpected(have.error());
    std::vector<Registry::Upload> uploads;
    for (size_t i = 0; i < blobs.size(); ++i) {
      if (!(*have)[i]) uploads.push_back(Registry::Upload{blobs[i].first, blobs[i].second});
    }
    return reg_.upload_blobs(uploads);
  }

  // Packs the needed blobs in order and uploads the packs in waves of as
  // many as run in parallel, so memory holds one wave at a time.
  Status upload_packs(const std::vector<Needed>& needed, PackIndex& index, std::vector<Descriptor>& packs) {
    const size_t wave = std::max<size_t>(1, options_.parallel);
    std::vector<std::string> contents;
    auto flush = [&]() -> Status {
      std::vector<std::pair<std::string, std::string_view>> blobs;
      for (const std::string& c : contents) {
        Descriptor d{std::string(kPackType), compute_digest(c).as_str(), c.size()};
        index.packs.push_back(d.digest);
        packs.push_back(d);
        blobs.emplace_back(d.digest, c);
      }
      QV_TRY(upload_if_missing(blobs));
      contents.clear();
      return {};
    };
    std::string current;
    for (const Needed& n : needed) {
      auto path = blob_path(store_.root(), n.blob);
      if (!path) return std::unexpected(path.error());
      auto raw = read_file(*path);
      if (!raw) {
        return make_error(raw.error().kind, context(reg_) + ": blob " + n.blob.as_str() + " of image " +
                                                image_.as_str() + " cannot be read from the store: " +
                                                raw.error().message);
      }
      QV_TRY(verify_compressed_blob(n.blob, *raw, context(reg_)));
      const uint32_t pack_no = static_cast<uint32_t>(index.packs.size() + contents.size());
      index.entries.push_back(PackEntry{n.blob, pack_no, current.size(), raw->size()});
      if (n.image) index.images.push_back(n.blob);
      current += *raw;
      ++stats_.blobs;
      if (n.image) ++stats_.images;
      if (current.size() >= kPackTarget) {
        contents.push_back(std::move(current));
        current.clear();
        if (contents.size() == wave) QV_TRY(flush());
      }
    }
    if (!current.empty()) contents.push_back(std::move(current));
    return flush();
  }

  const QvStore& store_;
  Digest image_;
  Registry& reg_;
  const RemoteOptions& options_;
  TransferStats& stats_;
  std::map<Digest, Base> bases_;
};

}  // namespace

Result<std::string> push_image(const QvStore& store, const Digest& image, const Reference& ref,
                               const RemoteOptions& options, TransferStats& stats) {
  // The image must be complete here before anything goes out.
  auto manifest = get_manifest(store, image);
  if (!manifest) return std::unexpected(manifest.error());
  auto reg = Registry::connect(ref, options, true, stats);
  if (!reg) return std::unexpected(reg.error());
  Pusher pusher(store, image, **reg, options, stats);
  return pusher.run(ref);
}

}  // namespace qv::remote
