/*
 * Tests the pieces that move blobs between stores as packs: the JSON pack index and its
 * zstd-compressed form, and bounds checks on index entries. It also covers BlobVerifier and
 * verify_compressed_blob, PackReceiver, the OCI-style image artifact manifest, and
 * import_compressed_blob. make_pack builds a pack by concatenating the compressed blob files of a
 * source QvStore and recording each entry's offset and length. PackReceiver consumes those bytes
 * in any chunking while importing into a target store through BlobImporter. The damage cases check
 * that only verified blobs end up under final .zst names.
 */
#include "remote/pack.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/blob_store.h"
#include "core/file_util.h"
#include "core/store.h"
#include "remote/artifact.h"
#include "remote/blob_import.h"

namespace qv::remote {
namespace {

namespace fs = std::filesystem;

// Sixty-four copies of one character form a well-formed sha256 digest text, giving distinct names
// for blobs that are never stored.
Digest digest_of(char c) { return Digest::from_text("sha256:" + std::string(64, c)); }

class TempDir {
 public:
  TempDir() {
    // The process id plus a per-process counter gives each instance its own path; remove_all
    // clears anything left by an earlier run, and the directory itself is not created here.
    path_ = fs::temp_directory_path() / ("qv-remote-pack-" + std::to_string(::getpid()) + "-" + std::to_string(++n_));
    fs::remove_all(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  // Shared by all instances, so two TempDirs in one test get different paths.
  static inline int n_ = 0;
  fs::path path_;
};

std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  // recursive_directory_iterator throws on a missing directory, so an absent one yields an empty
  // list.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

TEST(RemotePackIndex, RoundTrips) {
  PackIndex index;
  index.packs = {digest_of('1').as_str(), digest_of('2').as_str()};
  // Entries are {digest, pack, offset, length}: pack 0 holds a at 0..10 and b at 10..15, and pack
  // 1 holds c at 0..7, so pack sizes {15, 7} fit exactly.
  index.entries = {{digest_of('a'), 0, 0, 10}, {digest_of('b'), 0, 10, 5}, {digest_of('c'), 1, 0, 7}};
  index.images = {digest_of('b')};
  std::string text = encode_index(index);
  EXPECT_TRUE(text.starts_with(R"({"kind":"qivara.pack.index.v1","packs":[")")) << text;
  auto back = decode_index(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, index);
  EXPECT_TRUE(check_index_bounds(index, {15, 7}));

  auto compressed = compress_index(text);
  ASSERT_TRUE(compressed);
  EXPECT_EQ(decompress_index(*compressed, text.size()).value(), text);
  // A cap one byte below the real decompressed size is refused.
  auto capped = decompress_index(*compressed, text.size() - 1);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().message.find("larger than"), std::string::npos);
  // Dropping the last 3 bytes leaves a frame that cannot finish.
  auto cut = decompress_index(compressed->substr(0, compressed->size() - 3), 1 << 20);
  ASSERT_FALSE(cut);
  EXPECT_EQ(decompress_index("", 10).error().message, "incomplete frame");
}

TEST(RemotePackIndex, RefusesMalformedIndexes) {
  const std::string a = digest_of('a').as_str(), p = digest_of('1').as_str();
  struct Case {
    std::string text, message_part;
  } cases[] = {
      {R"({"kind":"other","packs":[],"images":[],"blobs":[]})", "expected kind qivara.pack.index.v1"},
      {R"({"kind":"qivara.pack.index.v1","packs":["sha256:12"],"images":[],"blobs":[]})", "malformed digest"},
      {R"({"kind":"qivara.pack.index.v1","packs":[],"images":[],"blobs":[{"digest":")" + a +
           R"(","pack":0,"offset":0,"length":1}]})",
       "names pack 0 of 0"},
      {R"({"kind":"qivara.pack.index.v1","packs":[")" + p + R"("],"images":[")" + a + R"("],"blobs":[]})",
       "is not among its blobs"},
      {R"({"kind":"qivara.pack.index.v1","packs":[]})", "missing field `images`"},
      {R"({"kind":"qivara.pack.index.v1","packs":[],"images":[],"blobs":[]} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto index = decode_index(c.text);
    ASSERT_FALSE(index);
    EXPECT_NE(index.error().message.find(c.message_part), std::string::npos) << index.error().message;
  }
}

// Pack 0 is 20 bytes. Adjacent entries 0..10 and 10..20 are accepted because ranges end
// exclusively. Offset 15 plus length 10 reaches 25. UINT64_MAX plus 2 would wrap to 1 in 64-bit
// arithmetic yet must still be refused. A zero length is refused, and 0..10 with 9..11 share byte
// 9.
TEST(RemotePackIndex, BoundsAreChecked) {
  PackIndex index;
  index.packs = {digest_of('1').as_str()};
  struct Case {
    std::vector<PackEntry> entries;
    const char* message_part;  // nullptr: accepted
  } cases[] = {
      {{{digest_of('a'), 0, 0, 10}, {digest_of('b'), 0, 10, 10}}, nullptr},
      {{{digest_of('a'), 0, 15, 10}}, "lies outside pack"},
      {{{digest_of('a'), 0, UINT64_MAX, 2}}, "lies outside pack"},
      {{{digest_of('a'), 0, 0, 0}}, "lies outside pack"},
      {{{digest_of('a'), 0, 0, 10}, {digest_of('b'), 0, 9, 2}}, "overlap"},
  };
  for (const Case& c : cases) {
    index.entries = c.entries;
    Status s = check_index_bounds(index, {20});
    if (c.message_part == nullptr) {
      EXPECT_TRUE(s) << s.error().message;
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().message.find(c.message_part), std::string::npos) << s.error().message;
    }
  }
}

TEST(RemoteBlobVerifier, HashesWhatItDecompressesInAnyChunking) {
  std::string content(100000, 'q');
  // Every seventh byte is set to the low byte of its index, so the content is not a single
  // repeated value.
  for (size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>(i);
  const Digest want = compute_digest(content);
  std::string frame = zstd_compress(content).value();
  // Two frames back to back must decompress and hash as one continuous content, split at byte 500.
  std::string two_frames = zstd_compress(content.substr(0, 500)).value() + zstd_compress(content.substr(500)).value();
  for (const std::string* input : {&frame, &two_frames}) {
    // Chunk size 1 splits every frame header across feeds.
    for (size_t chunk : {size_t{1}, size_t{13}, size_t{4096}, input->size()}) {
      SCOPED_TRACE(chunk);
      BlobVerifier v;
      std::string kept;
      // The third argument caps the decompressed bytes kept, here far above 100000.
      for (size_t i = 0; i < input->size(); i += chunk) ASSERT_TRUE(v.feed(input->substr(i, chunk), &kept, 1 << 20));
      EXPECT_EQ(v.finish().value(), want);
      EXPECT_EQ(kept, content);
    }
  }
  BlobVerifier v;
  // The last 4 bytes are withheld: feed accepts the partial input and only finish reports it.
  ASSERT_TRUE(v.feed(frame.substr(0, frame.size() - 4)));
  EXPECT_EQ(v.finish().error().message, "incomplete frame");
  EXPECT_EQ(v.finish().error().message, "incomplete frame");  // empty input too
  std::string kept;
  // Decompressing 100000 bytes exceeds the cap of 100.
  EXPECT_FALSE(v.feed(frame, &kept, 100));
  EXPECT_TRUE(verify_compressed_blob(want, frame, "t"));
  Status wrong = verify_compressed_blob(digest_of('0'), frame, "t");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ErrorKind::kIntegrity);
  EXPECT_EQ(wrong.error().message, "t: blob " + digest_of('0').as_str() + " hashes to " + want.as_str());
}

// A pack made of the blob files of a source store, as push makes it.
struct Pack {
  std::string bytes;
  std::string digest;
  std::vector<PackReceiver::Wanted> entries;
};

Pack make_pack(const QvStore& source, const std::vector<std::string>& contents, size_t image_at = SIZE_MAX) {
  Pack pack;
  for (size_t i = 0; i < contents.size(); ++i) {
    Digest d = source.blobs()->put(contents[i]).value();
    // Reads the compressed file as the source store keeps it on disk, so the pack carries frames,
    // not plain content.
    std::string raw = read_file(blob_path(source.root(), d).value()).value();
    // The offset is the pack length before appending; only the entry at image_at is flagged as an
    // image, and SIZE_MAX flags none.
    pack.entries.push_back({d, pack.bytes.size(), raw.size(), i == image_at});
    pack.bytes += raw;
  }
  pack.digest = compute_digest(pack.bytes).as_str();
  return pack;
}

TEST(RemotePackReceiver, ImportsVerifiedEntriesAndHandsOverImages) {
  TempDir src_dir, dst_dir;
  QvStore source = QvStore::open(src_dir.path()).value();
  QvStore target = QvStore::open(dst_dir.path()).value();
  std::vector<std::string> contents = {"alpha", "", std::string(70000, 'z'), "{\"schema_version\":1}", "omega"};
  Pack pack = make_pack(source, contents, 3);
  for (size_t chunk : {size_t{1}, size_t{100}, pack.bytes.size()}) {
    SCOPED_TRACE(chunk);
    // Cleared so each chunking imports into an empty blob directory.
    fs::remove_all(dst_dir.path() / "blobs");
    BlobImporter importer(target.root());
    std::map<Digest, std::string> images;
    // The receiver skips what it is not asked for.
    std::vector<PackReceiver::Wanted> wanted = pack.entries;
    // Entry 0 is not wanted, so the receiver must skip its bytes while still covering the whole
    // pack.
    wanted.erase(wanted.begin());
    PackReceiver receiver(pack.digest, pack.bytes.size(), wanted, importer,
                          [&](const Digest& d, std::string b) { images[d] = std::move(b); });
    for (size_t i = 0; i < pack.bytes.size(); i += chunk) ASSERT_TRUE(receiver.feed(std::string_view(pack.bytes).substr(i, chunk)));
    // 3 counts entries 1, 2 and 4 written to the store; image entry 3 goes only to the callback.
    EXPECT_EQ(receiver.finish().value(), 3u);
    EXPECT_FALSE(target.blobs()->has(pack.entries[0].blob).value());
    for (size_t i : {1, 2, 4}) EXPECT_EQ(target.blobs()->get(pack.entries[i].blob).value(), contents[i]);
    EXPECT_FALSE(target.blobs()->has(pack.entries[3].blob).value());  // images are written by the caller
    EXPECT_EQ(images.at(pack.entries[3].blob), contents[3]);
    for (const fs::path& f : files_under(dst_dir.path() / "blobs")) EXPECT_EQ(f.extension(), ".zst") << f;
  }
}

TEST(RemotePackReceiver, RefusesDamagedPacksAndLeavesNoTrace) {
  TempDir src_dir, dst_dir;
  QvStore source = QvStore::open(src_dir.path()).value();
  Pack pack = make_pack(source, {"first blob", std::string(5000, 'x') + "second", "third"});
  struct Case {
    const char* name;
    std::string bytes;
    std::string digest;
    ErrorKind kind;
    const char* message_part;
    size_t committed_before_failure;  // entries verified before the damage
  };
  std::string flipped = pack.bytes;
  // XORs 0x20 into a byte midway through entry 1, so entry 0 verifies before the damage is
  // reached.
  flipped[pack.entries[1].offset + pack.entries[1].length / 2] ^= 0x20;
  std::string other = zstd_compress("other").value();
  // Entry 2 is replaced by a valid frame of other content, then zero-padded so the pack keeps its
  // declared length.
  std::string swapped = pack.bytes.substr(0, pack.entries[2].offset) + other;
  swapped.resize(pack.bytes.size(), '\0');
  Case cases[] = {
      {"a flipped byte", flipped, compute_digest(flipped).as_str(), ErrorKind::kIo, "blob", 1},
      {"another blob in place", swapped, compute_digest(swapped).as_str(), ErrorKind::kIo, "blob", 2},
      {"the pack's own digest", pack.bytes, digest_of('9').as_str(), ErrorKind::kIntegrity, "hashes to", 3},
      {"too long", pack.bytes + "x", pack.digest, ErrorKind::kIntegrity, "longer than", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dst_dir.path());
    QvStore target = QvStore::open(dst_dir.path()).value();
    Status outcome;
    {
      BlobImporter importer(target.root());
      // Every entry is wanted and the image callback discards its input.
      PackReceiver receiver(c.digest, pack.bytes.size(), pack.entries, importer, [](const Digest&, std::string) {});
      outcome = receiver.feed(c.bytes);
      if (outcome) {
        auto n = receiver.finish();
        // Turns finish's count into a Status so both steps share one outcome.
        outcome = n ? Status() : std::unexpected(n.error());
      }
    }
    ASSERT_FALSE(outcome);
    // The kind is checked only for integrity cases; the damaged-frame cases check the message
    // alone.
    if (c.kind == ErrorKind::kIntegrity) {
      EXPECT_EQ(outcome.error().kind, ErrorKind::kIntegrity);
    }
    EXPECT_NE(outcome.error().message.find(c.message_part), std::string::npos) << outcome.error().message;
    // Nothing unverified under a final name, no temporary left behind.
    for (const fs::path& f : files_under(dst_dir.path() / "blobs")) {
      ASSERT_EQ(f.extension(), ".zst") << f;
      // Each final name must parse as a digest whose content the store can read back, which rules
      // out unverified files under final names.
      Digest d = Digest::from_text("sha256:" + f.stem().string());
      EXPECT_TRUE(target.blobs()->get(d)) << f;
    }
  }
  // An entry whose bytes decode to other content is an integrity error naming both digests.
  TempDir third;
  QvStore target = QvStore::open(third.path()).value();
  BlobImporter importer(target.root());
  std::string lie = zstd_compress("lie").value();
  // The entry claims digest_of('b') for a frame of "lie", while the pack digest is correct, so
  // only the entry check can fail.
  PackReceiver receiver(compute_digest(lie).as_str(), lie.size(), {{digest_of('b'), 0, lie.size(), false}}, importer,
                        [](const Digest&, std::string) {});
  Status s = receiver.feed(lie);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::kIntegrity);
  EXPECT_NE(s.error().message.find(digest_of('b').as_str() + " hashes to " + compute_digest("lie").as_str()),
            std::string::npos);
  EXPECT_TRUE(files_under(third.path() / "blobs").empty());
}

TEST(RemotePackReceiver, ATruncatedPackFailsAtTheEnd) {
  TempDir src_dir, dst_dir;
  QvStore source = QvStore::open(src_dir.path()).value();
  QvStore target = QvStore::open(dst_dir.path()).value();
  Pack pack = make_pack(source, {"one", "two"});
  BlobImporter importer(target.root());
  PackReceiver receiver(pack.digest, pack.bytes.size(), pack.entries, importer, [](const Digest&, std::string) {});
  // All but the last 2 bytes are fed successfully; the shortfall shows only when finish compares
  // against the declared size.
  ASSERT_TRUE(receiver.feed(std::string_view(pack.bytes).substr(0, pack.bytes.size() - 2)));
  auto n = receiver.finish();
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message.find("ended after"), std::string::npos);
}

TEST(RemoteArtifact, RoundTripsAndRefusesForeignManifests) {
  ImageArtifact a;
  a.config = {std::string(kConfigType), digest_of('c').as_str(), 700};
  a.layers = {{std::string(kIndexType), digest_of('e').as_str(), 90}, {std::string(kPackType), digest_of('f').as_str(), 8}};
  std::string text = encode_artifact(a);
  // The manifest text starts with a fixed field order: schema version, media type, artifact type,
  // then config.
  EXPECT_EQ(text.find(R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                      R"("artifactType":"application/vnd.qivara.image.v1","config":{)"),
            0u);
  EXPECT_EQ(decode_artifact(text).value(), a);
  struct Case {
    std::string from, to, message_part;
  } cases[] = {
      {"application/vnd.qivara.image.v1+json", "application/vnd.oci.image.config.v1+json", "not a qivara image"},
      {"\"artifactType\":\"application/vnd.qivara.image.v1\"", "\"artifactType\":\"x\"", "not a qivara image"},
      {"application/vnd.qivara.pack.v1", "application/vnd.oci.image.layer.v1.tar", "unknown layer type"},
      {"application/vnd.oci.image.manifest.v1+json", "application/vnd.oci.image.index.v1+json", "media type"},
      {digest_of('f').as_str(), "sha256:12", "malformed digest"},
      {"\"size\":8", "\"size\":-8", "has no size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    std::string bad = text;
    // Only the first occurrence of each pattern is replaced, so every case changes one field.
    bad.replace(bad.find(c.from), c.from.size(), c.to);
    auto decoded = decode_artifact(bad);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().message.find(c.message_part), std::string::npos) << decoded.error().message;
  }
  EXPECT_EQ(id_tag(digest_of('d')), "qv-sha256-" + std::string(64, 'd'));
}

TEST(RemoteBlobImport, WritesOnlyVerifiedBlobs) {
  TempDir dir;
  QvStore store = QvStore::open(dir.path()).value();
  std::string frame = zstd_compress("content").value();
  Digest d = compute_digest("content");
  ASSERT_TRUE(import_compressed_blob(store.root(), d, frame));
  EXPECT_EQ(store.blobs()->get(d).value(), "content");
  // Importing the same verified content again succeeds and leaves one file, as the count below
  // shows.
  ASSERT_TRUE(import_compressed_blob(store.root(), d, frame));  // again: same file
  // The frame's content does not hash to the claimed digest, so nothing is written under that
  // name.
  Status wrong = import_compressed_blob(store.root(), digest_of('e'), frame);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ErrorKind::kIntegrity);
  EXPECT_FALSE(store.blobs()->has(digest_of('e')).value());
  EXPECT_EQ(files_under(dir.path() / "blobs").size(), 1u);
}

}  // namespace
}  // namespace qv::remote
