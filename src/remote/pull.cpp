/*
 * Pulls an image from a registry into the local store. Puller reads the artifact and takes the top
 * image manifest from its config, then walks manifests, their parents and file trees in rounds,
 * fetching pack indexes only as needed and downloading the packs that hold missing blobs through
 * PackReceiver. Plain blobs are committed at the end of each round; manifest bytes collect in
 * images_ and are stored last, parents first, so a stored manifest means its image is complete.
 * One Puller serves one run call, and its maps persist across that call's rounds.
 */
#include "remote/pull.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/file_util.h"
#include "core/fs_tree.h"
#include "core/manifest.h"
#include "remote/artifact.h"
#include "remote/blob_import.h"
#include "remote/pack.h"

namespace qv::remote {
namespace {

// Caps on bytes that come from the registry: the config blob, which is the top manifest, and the
// pack index before and after decompression.
constexpr size_t kMaxConfigBytes = size_t{4} << 20;
constexpr size_t kMaxIndexBytes = size_t{256} << 20;          // compressed, as downloaded
constexpr size_t kMaxIndexTextBytes = size_t{1} << 30;        // decompressed

// Where one blob sits: the registry digest of its pack, its byte range there, and whether the
// index marks it as an image manifest.
struct Location {
  std::string pack;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool image = false;
};

class Puller {
 public:
  Puller(const QvStore& store, Registry& reg, TransferStats& stats)
      : store_(store), reg_(reg), stats_(stats), importer_(store.root()) {}

  // An empty result from get_manifest becomes a not-found error; artifact decoding errors keep
  // their kind but gain the registry and reference as context.
  Result<Digest> run(const Reference& ref) {
    auto fetched = reg_.get_manifest(ref.manifest_reference(), kOciManifestType);
    if (!fetched) return std::unexpected(fetched.error());
    if (!*fetched) {
      return io_error("pull from " + reg_.describe() + ": " + ref.text() + " not found (HTTP 404)");
    }
    auto artifact = decode_artifact((*fetched)->bytes);
    if (!artifact) {
      return make_error(artifact.error().kind, "pull from " + reg_.describe() + ": " + ref.text() + ": " +
                                                   artifact.error().message);
    }
    artifact_ = std::move(*artifact);
    image_ = Digest::from_text(artifact_.config.digest);
    // A stored manifest means a complete image.
    auto have = store_.blobs()->has(image_);
    if (!have) return std::unexpected(have.error());
    if (*have) return image_;

    // Only layers with the pack or index media type are used, indexes in the order the artifact
    // lists them.
    for (const Descriptor& l : artifact_.layers) {
      if (l.media_type == kPackType) pack_sizes_[l.digest] = l.size;
      if (l.media_type == kIndexType) indexes_.push_back(l);
    }
    // The config blob holds the top manifest's bytes, which go into images_ like any manifest
    // found in a pack.
    auto top = reg_.get_blob(artifact_.config.digest, kMaxConfigBytes);
    if (!top) return std::unexpected(top.error());
    images_[image_] = std::move(*top);

    QV_TRY(walk());
    // Everything the images name is stored; now the manifests, each after
    // its parents, so that a stored manifest always means a complete image.
    std::vector<Digest> order;
    std::unordered_set<Digest> placed;
    QV_TRY(topological(image_, placed, order));
    for (const Digest& d : order) QV_TRY(store_manifest(d, images_.at(d)));
    return image_;
  }

 private:
  // Post-order over parents puts each parent before its children. Only manifests decoded in this
  // pull (to_write_) are followed, and placed makes each appear once even when histories merge.
  // Example: C with parents A and B, both with parent R, gives R, A, B, C.
  Status topological(const Digest& d, std::unordered_set<Digest>& placed, std::vector<Digest>& order) {
    // Iterative post-order: histories can be deep.
    std::vector<std::pair<Digest, size_t>> stack{{d, 0}};
    placed.insert(d);
    while (!stack.empty()) {
      auto& [cur, next] = stack.back();
      const std::vector<Digest>& parents = decoded_.at(cur).parents;
      if (next < parents.size()) {
        const Digest& p = parents[next++];
        if (to_write_.contains(p) && placed.insert(p).second) stack.emplace_back(p, 0);
        continue;
      }
      order.push_back(cur);
      stack.pop_back();
    }
    return {};
  }

  // A manifest whose re-encoding equals its bytes goes through put_manifest. Otherwise the exact
  // bytes are stored as a blob and copied to images/{hex}.json, which is written only if no file
  // exists at that path yet.
  Status store_manifest(const Digest& id, const std::string& bytes) {
    const Manifest& m = decoded_.at(id);
    if (encode_manifest(m) == bytes) {
      auto stored = put_manifest(store_, m);
      if (!stored) return std::unexpected(stored.error());
      ++stats_.images;
      return {};
    }
    // A manifest in another text form (written by other software) is kept
    // byte for byte: its id is the digest of exactly those bytes.
    auto stored = store_.blobs()->put(bytes);
    if (!stored) return std::unexpected(stored.error());
    std::filesystem::path copy = store_.root() / "images" / (std::string(id.hex()) + ".json");
    struct stat st;
    if (::stat(copy.c_str(), &st) != 0) {
      UniqueFd fd(::open(copy.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666));
      if (!fd) return errno_error(errno);
      QV_TRY(write_all(fd.get(), bytes));
      QV_TRY(fd.close());
    }
    ++stats_.images;
    return {};
  }

  // Rounds: find what is missing from what is known so far (manifests name
  // records and parents, trees name files), download the packs that hold it,
  // and go on until nothing is missing.
  Status walk() {
    // Manifests are decoded from images_; one not there is dropped if the store has it, or
    // requeued as missing. Trees are read only once stored, and their file blobs join wanted. Each
    // pass handles only the items queued at its start, so requeued ones wait, and passes repeat
    // while any item made progress.
    std::deque<Digest> manifests{image_};
    std::unordered_set<Digest> manifest_seen{image_};
    std::deque<Digest> trees;
    std::unordered_set<Digest> tree_seen;
    std::vector<Digest> wanted;  // plain blobs to check
    std::unordered_set<Digest> wanted_seen;
    for (;;) {
      std::vector<Digest> missing;
      bool progressed = true;
      while (progressed) {
        progressed = false;
        for (size_t n = manifests.size(); n > 0; --n) {
          Digest d = std::move(manifests.front());
          manifests.pop_front();
          auto bytes = images_.find(d);
          if (bytes == images_.end()) {
            auto have = store_.blobs()->has(d);
            if (!have) return std::unexpected(have.error());
            if (*have) continue;  // complete already
            manifests.push_back(std::move(d));
            continue;
          }
          auto m = decode_manifest(bytes->second);
          if (!m) {
            return make_error(m.error().kind, "pull from " + reg_.describe() + ": image " + d.as_str() + ": " +
                                                  m.error().message);
          }
          // Layer blobs are gathered once each through wanted_seen; whether the store has them is
          // checked after the passes.
          for (Digest& b : layer_blobs(*m)) {
            if (wanted_seen.insert(b).second) wanted.push_back(std::move(b));
          }
          if (tree_seen.insert(m->world.fs).second) trees.push_back(m->world.fs);
          for (const Digest& p : m->parents) {
            if (manifest_seen.insert(p).second) manifests.push_back(p);
          }
          to_write_.insert(d);
          decoded_.emplace(d, std::move(*m));
          progressed = true;
        }
        for (size_t n = trees.size(); n > 0; --n) {
          Digest d = std::move(trees.front());
          trees.pop_front();
          auto have = store_.blobs()->has(d);
          if (!have) return std::unexpected(have.error());
          if (!*have) {
            trees.push_back(std::move(d));
            continue;
          }
          // Read even when present: a pull that stopped half-way may have
          // stored a tree without all its files.
          auto tree = load_tree(*store_.blobs(), d);
          if (!tree) return std::unexpected(tree.error());
          for (FsTreeEntry& e : tree->entries) {
            if (e.blob && wanted_seen.insert(*e.blob).second) wanted.push_back(std::move(*e.blob));
          }
          progressed = true;
        }
      }
      // The round's missing list is wanted blobs the store still lacks, plus trees not stored and
      // manifests with no bytes yet. An empty list ends the walk; otherwise their packs are
      // downloaded and the next round resumes from the same queues.
      std::vector<Digest> still;
      for (Digest& d : wanted) {
        auto have = store_.blobs()->has(d);
        if (!have) return std::unexpected(have.error());
        if (!*have) still.push_back(std::move(d));
      }
      wanted = std::move(still);
      missing.insert(missing.end(), wanted.begin(), wanted.end());
      for (const Digest& t : trees) missing.push_back(t);
      for (const Digest& m : manifests) missing.push_back(m);
      if (missing.empty()) return {};
      QV_TRY(download(missing));
    }
  }

  // An index is read under both size caps, decoded and checked against the sizes the artifact
  // declares for its packs before any location is recorded, so a rejected index adds nothing.
  Status fetch_index(const Descriptor& desc) {
    auto compressed = reg_.get_blob(desc.digest, kMaxIndexBytes);
    if (!compressed) return std::unexpected(compressed.error());
    auto text = decompress_index(*compressed, kMaxIndexTextBytes);
    std::string where = "pull from " + reg_.describe() + ": index " + desc.digest + ": ";
    if (!text) return make_error(text.error().kind, where + text.error().message);
    auto index = decode_index(*text);
    if (!index) return make_error(index.error().kind, where + index.error().message);
    std::vector<uint64_t> sizes;
    for (const std::string& p : index->packs) {
      auto it = pack_sizes_.find(p);
      // A pack the manifest does not list could vanish in the registry's
      // garbage collection; such an index is refused.
      if (it == pack_sizes_.end()) return json_error(where + "names pack " + p + ", which the manifest does not list");
      sizes.push_back(it->second);
    }
    if (Status s = check_index_bounds(*index, sizes); !s) return json_error(where + s.error().message);
    std::unordered_set<Digest> images(index->images.begin(), index->images.end());
    // by_pack_ gets every entry of every index read, but try_emplace keeps the first location seen
    // for a blob, so earlier-fetched indexes win.
    for (PackEntry& e : index->entries) {
      Location loc{index->packs[e.pack], e.offset, e.length, images.contains(e.blob)};
      by_pack_[loc.pack].push_back({e.blob, loc});
      located_.try_emplace(std::move(e.blob), std::move(loc));
    }
    return {};
  }

  // Further indexes are fetched only while some missing blob has no location, and the walk fails
  // when every index is used up and a blob is still unplaced.
  Status download(const std::vector<Digest>& missing) {
    // Indexes newest first, and only as many as the missing blobs need.
    auto unresolved = [&] {
      for (const Digest& d : missing) {
        if (!located_.contains(d)) return true;
      }
      return false;
    };
    while (unresolved() && next_index_ < indexes_.size()) QV_TRY(fetch_index(indexes_[next_index_++]));
    std::vector<std::string> packs;
    std::unordered_set<std::string> chosen;
    for (const Digest& d : missing) {
      auto it = located_.find(d);
      if (it == located_.end()) {
        return io_error("pull from " + reg_.describe() + ": image " + image_.as_str() + " needs blob " + d.as_str() +
                        ", which none of its packs holds");
      }
      // A pack downloaded in an earlier round already brought in every entry the store lacked, so
      // a blob still missing that points there was not delivered by it.
      if (downloaded_.contains(it->second.pack)) {
        return integrity_error("pull from " + reg_.describe() + ": pack " + it->second.pack + " did not provide blob " +
                               d.as_str());
      }
      if (chosen.insert(it->second.pack).second) packs.push_back(it->second.pack);
    }
    std::vector<Registry::Download> downloads;
    for (const std::string& pack : packs) {
      // Everything of the pack the store lacks comes in, needed yet or not:
      // the pack is here anyway, and later rounds then need no request.
      std::vector<PackReceiver::Wanted> wanted;
      // Images already in images_ and blobs already stored are left out.
      for (const auto& [blob, loc] : by_pack_.at(pack)) {
        if (loc.image) {
          if (images_.contains(blob)) continue;
        } else {
          auto have = store_.blobs()->has(blob);
          if (!have) return std::unexpected(have.error());
          if (*have) continue;
        }
        wanted.push_back(PackReceiver::Wanted{blob, loc.offset, loc.length, loc.image});
      }
      // The receiver sits behind a shared pointer so the start and finish closures see the same
      // instance. start replaces it on every attempt, and destroying the old receiver hands back
      // its unfinished import.
      auto receiver = std::make_shared<std::unique_ptr<PackReceiver>>();
      const uint64_t size = pack_sizes_.at(pack);
      Registry::Download dl;
      dl.digest = pack;
      dl.start = [this, receiver, pack, size, wanted]() -> std::function<Status(std::string_view)> {
        receiver->reset();  // a retry starts over; what the last attempt kept stays kept
        *receiver = std::make_unique<PackReceiver>(pack, size, wanted, importer_, [this](const Digest& d, std::string b) {
          images_.emplace(d, std::move(b));
        });
        PackReceiver* r = receiver->get();
        return [r](std::string_view chunk) { return r->feed(chunk); };
      };
      dl.finish = [this, receiver]() -> Status {
        auto n = (*receiver)->finish();
        if (!n) return std::unexpected(n.error());
        stats_.blobs += *n;
        return {};
      };
      downloads.push_back(std::move(dl));
      // Marked before the transfer, so a blob still missing next round from one of these packs is
      // reported instead of fetched again.
      downloaded_.insert(pack);
    }
    // Commit runs whether or not the transfer succeeded and its count is added first; a transfer
    // error then takes precedence over a commit error.
    Status s = reg_.download_blobs(downloads);
    // Blobs verified before a failure are kept: a retry need not fetch them.
    auto committed = importer_.commit();
    if (committed) stats_.blobs += *committed;
    if (!s) return s;
    if (!committed) return std::unexpected(committed.error());
    return {};
  }

  const QvStore& store_;
  Registry& reg_;
  TransferStats& stats_;
  BlobImporter importer_;
  ImageArtifact artifact_;
  Digest image_;
  // Each pack layer's digest mapped to the size the artifact declares; fetch_index refuses an
  // index naming any other pack.
  std::unordered_map<std::string, uint64_t> pack_sizes_;
  std::vector<Descriptor> indexes_;
  size_t next_index_ = 0;
  std::unordered_map<Digest, Location> located_;
  std::unordered_map<std::string, std::vector<std::pair<Digest, Location>>> by_pack_;
  std::unordered_set<std::string> downloaded_;
  std::unordered_map<Digest, std::string> images_;  // verified manifest bytes, not stored yet
  // Manifests parsed by walk, looked up later by topological and store_manifest; to_write_ holds
  // their ids, the manifests this pull must store.
  std::unordered_map<Digest, Manifest> decoded_;
  std::unordered_set<Digest> to_write_;
};

}  // namespace

// Connects to the registry for the reference and runs one Puller; the result is the image's
// manifest digest, returned at once when the store already has it.
Result<Digest> pull_image(const QvStore& store, const Reference& ref, const RemoteOptions& options,
                          TransferStats& stats) {
  auto reg = Registry::connect(ref, options, false, stats);
  if (!reg) return std::unexpected(reg.error());
  Puller puller(store, **reg, stats);
  return puller.run(ref);
}

}  // namespace qv::remote
