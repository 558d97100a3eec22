/*
 * Converts a pack index between its in-memory form and JSON, checks it, and zstd-compresses it for
 * the registry. It also streams blobs through zstd decompression and SHA-256 so their content can
 * be checked against their digests. encode_index and decode_index are inverses over PackIndex, and
 * check_index_bounds is a second pass that needs pack sizes decode_index cannot know. StreamHash
 * feeds BlobVerifier, which one PackReceiver reuses for each entry in offset order. The receiver's
 * feed splits chunks into gaps it skips and entries it verifies and hands to the BlobImporter, and
 * its finish checks the whole pack's size and hash before committing.
 */
#include "remote/pack.h"

#include <algorithm>
#include <array>
#include <new>

#include "core/json.h"

namespace qv::remote {
namespace {

// Field names in the order read_record reports them by position: the callbacks in decode_index
// switch on these positions, so reordering an array changes which parser reads which field.
constexpr std::string_view kIndexFields[] = {"kind", "packs", "images", "blobs"};
constexpr std::string_view kEntryFields[] = {"digest", "pack", "offset", "length"};

// Accepts a string only as a well-formed digest with no uppercase A–F, so each digest has a single
// accepted spelling and the sorted text comparisons later in decode_index match exactly.
Result<Digest> read_digest(JsonReader& r) {
  auto text = r.read_string("a digest");
  if (!text) return std::unexpected(text.error());
  if (!is_well_formed_digest(*text) || text->find_first_of("ABCDEF") != std::string::npos) {
    return json_error("pack index: malformed digest \"" + *text + "\"");
  }
  return Digest::from_text(std::move(*text));
}

// Turns zstd's name for a failed return code into an I/O error.
std::unexpected<CoreError> zstd_failure(size_t code) { return io_error(ZSTD_getErrorName(code)); }

}  // namespace

// ------------------------------------------------------------------ index --

std::string encode_index(const PackIndex& index) {
  // Fields are written in the same order as kIndexFields. Entries carry their pack as a position
  // in packs, so the order of index.packs must be kept for the text to decode back to an equal
  // PackIndex.
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("kind");
  w.string(kIndexKind);
  w.key("packs");
  w.begin_array();
  for (const std::string& p : index.packs) w.string(p);
  w.end_array();
  w.key("images");
  w.begin_array();
  for (const Digest& d : index.images) w.string(d.as_str());
  w.end_array();
  w.key("blobs");
  w.begin_array();
  for (const PackEntry& e : index.entries) {
    w.begin_object();
    w.key("digest");
    w.string(e.blob.as_str());
    w.key("pack");
    w.u64(e.pack);
    w.key("offset");
    w.u64(e.offset);
    w.key("length");
    w.u64(e.length);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// Parses in one pass through read_record, then checks what parsing alone cannot: the kind, that
// every entry's pack number is a valid position in packs, and that every image is also some
// entry's blob. Pack strings go through read_digest as well, so they must be digests in the same
// form.
Result<PackIndex> decode_index(std::string_view text) {
  JsonReader r(text);
  PackIndex index;
  std::string kind;
  RecordSpec spec{"struct PackIndex", kIndexFields, 4, 0, true};
  auto present = read_record(r, spec, [&](size_t field) -> Status {
    switch (field) {
      case 0: {
        auto k = r.read_string();
        if (!k) return std::unexpected(k.error());
        kind = std::move(*k);
        return {};
      }
      case 1:
        QV_TRY(r.begin_array("a sequence"));
        for (;;) {
          auto more = r.next_element();
          if (!more) return std::unexpected(more.error());
          if (!*more) return {};
          auto d = read_digest(r);
          if (!d) return std::unexpected(d.error());
          index.packs.push_back(d->as_str());
        }
      case 2:
        QV_TRY(r.begin_array("a sequence"));
        for (;;) {
          auto more = r.next_element();
          if (!more) return std::unexpected(more.error());
          if (!*more) return {};
          auto d = read_digest(r);
          if (!d) return std::unexpected(d.error());
          index.images.push_back(std::move(*d));
        }
      // Position 3, "blobs": each element is a nested PackEntry record read with its own spec and
      // callback.
      default: {
        QV_TRY(r.begin_array("a sequence"));
        for (;;) {
          auto more = r.next_element();
          if (!more) return std::unexpected(more.error());
          if (!*more) return {};
          PackEntry e;
          RecordSpec es{"struct PackEntry", kEntryFields, 4, 0, true};
          auto ok = read_record(r, es, [&](size_t f) -> Status {
            if (f == 0) {
              auto d = read_digest(r);
              if (!d) return std::unexpected(d.error());
              e.blob = std::move(*d);
              return {};
            }
            if (f == 1) {
              // The pack number is read as 32 bits to fit PackEntry::pack; offset and length take
              // 64.
              auto v = r.read_u32();
              if (!v) return std::unexpected(v.error());
              e.pack = *v;
              return {};
            }
            // Positions 2 and 3 share this u64 read and differ only in the field it lands in.
            auto v = r.read_u64();
            if (!v) return std::unexpected(v.error());
            (f == 2 ? e.offset : e.length) = *v;
            return {};
          });
          if (!ok) return std::unexpected(ok.error());
          index.entries.push_back(std::move(e));
        }
      }
    }
  });
  if (!present) return std::unexpected(present.error());
  QV_TRY(r.finish());
  // The kind is compared only after the whole text has parsed, so a syntax error is reported ahead
  // of a kind mismatch.
  if (kind != kIndexKind) return json_error("pack index: expected kind " + std::string(kIndexKind) + ", got " + kind);
  std::vector<std::string_view> blobs;
  blobs.reserve(index.entries.size());
  for (const PackEntry& e : index.entries) {
    // Later code indexes packs with this number directly, so an out-of-range one is refused here.
    // Example: with two packs, an entry naming pack 2 fails with "names pack 2 of 2".
    if (e.pack >= index.packs.size()) {
      return json_error("pack index: blob " + e.blob.as_str() + " names pack " + std::to_string(e.pack) + " of " +
                        std::to_string(index.packs.size()));
    }
    blobs.push_back(e.blob.as_str());
  }
  // Sorted views of the entry digests let each image be found by binary search instead of a nested
  // scan; the views point into index.entries, which stays unchanged until the return.
  std::sort(blobs.begin(), blobs.end());
  for (const Digest& d : index.images) {
    if (!std::binary_search(blobs.begin(), blobs.end(), std::string_view(d.as_str()))) {
      return json_error("pack index: image " + d.as_str() + " is not among its blobs");
    }
  }
  return index;
}

// Sorting pointers by (pack, offset) puts each pack's entries in order, so comparing each entry
// with its predecessor finds every overlap: an entry reaching past a later one also reaches past
// every entry between them, so some adjacent pair overlaps too.
Status check_index_bounds(const PackIndex& index, const std::vector<uint64_t>& sizes) {
  if (sizes.size() != index.packs.size()) return json_error("pack index: pack sizes unknown");
  std::vector<const PackEntry*> sorted;
  sorted.reserve(index.entries.size());
  for (const PackEntry& e : index.entries) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](const PackEntry* a, const PackEntry* b) {
    return a->pack != b->pack ? a->pack < b->pack : a->offset < b->offset;
  });
  for (size_t i = 0; i < sorted.size(); ++i) {
    const PackEntry& e = *sorted[i];
    // Ordered so nothing wraps: offset is tested against the size before size - offset is taken.
    // Example: pack size 100, offset 90, length 20 gives 20 > 10 and fails; length 10 passes.
    // Zero-length entries are refused as well.
    if (e.length == 0 || e.offset > sizes[e.pack] || e.length > sizes[e.pack] - e.offset) {
      return json_error("pack index: blob " + e.blob.as_str() + " lies outside pack " + index.packs[e.pack]);
    }
    // The predecessor already passed the bounds test, so its offset + length is at most the pack
    // size and cannot wrap. Entries that merely touch (end equal to the next offset) are allowed.
    if (i > 0 && sorted[i - 1]->pack == e.pack && sorted[i - 1]->offset + sorted[i - 1]->length > e.offset) {
      return json_error("pack index: blobs " + sorted[i - 1]->blob.as_str() + " and " + e.blob.as_str() + " overlap");
    }
  }
  return {};
}

// One call into a buffer of ZSTD_compressBound size, which zstd guarantees is large enough, then
// trimmed to the written length.
Result<std::string> compress_index(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  // The index is written once per push and mostly hex digits: a fast level
  // gets nearly all there is to get.
  size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  if (ZSTD_isError(n)) return zstd_failure(n);
  out.resize(n);
  return out;
}

// Streams through a fixed 64 KiB buffer and checks the cap before each append, so input that
// expands hugely fails near max_bytes instead of being held in full.
Result<std::string> decompress_index(std::string_view compressed, size_t max_bytes) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return io_error("cannot create a zstd context");
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::string out;
  std::array<char, 65536> buf;
  size_t rc = 0;
  for (;;) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    rc = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(rc)) return zstd_failure(rc);
    if (out.size() + o.pos > max_bytes) return io_error("pack index larger than " + std::to_string(max_bytes) + " bytes");
    out.append(buf.data(), o.pos);
    // Done when the input is used up and the decoder holds nothing more.
    if (in.pos == in.size && (rc == 0 || o.pos < o.size)) break;
  }
  // A nonzero rc after the loop means the input ran out inside a frame, as with a truncated
  // download.
  if (rc != 0) return io_error("incomplete frame");
  return out;
}

// ------------------------------------------------------------- hashing --

StreamHash::StreamHash() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}
StreamHash::~StreamHash() { EVP_MD_CTX_free(ctx_); }
void StreamHash::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
// Finalizing uses up the EVP context, so it is reinitialized at once; this is what lets reset()
// restart a hash by calling hex() and discarding the result.
std::string StreamHash::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// scratch_ has zstd's recommended output chunk size and is the buffer each decoding step in feed
// writes into.
BlobVerifier::BlobVerifier() : dctx_(ZSTD_createDCtx()), scratch_(ZSTD_DStreamOutSize(), '\0') {
  if (dctx_ == nullptr) throw std::bad_alloc();
}
BlobVerifier::~BlobVerifier() { ZSTD_freeDCtx(dctx_); }

// Prepares for a new blob: drops any partial frame in the decoder, restarts the hash through
// hex(), and clears both flags finish reads.
void BlobVerifier::reset() {
  ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
  (void)hash_.hex();
  in_frame_ = false;
  any_input_ = false;
}

// Takes a blob's compressed bytes in any number of pieces; what carries between calls lives in
// dctx_, hash_ and in_frame_.
Status BlobVerifier::feed(std::string_view compressed, std::string* keep, size_t keep_max) {
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  if (!compressed.empty()) any_input_ = true;
  // One decoding step: hashes (and keeps) what it produced. False in `*full`
  // when the output buffer was not filled, so the decoder holds nothing more.
  auto step = [&](bool* full) -> Status {
    ZSTD_outBuffer o{scratch_.data(), scratch_.size(), 0};
    size_t rc = ZSTD_decompressStream(dctx_, &o, &in);
    if (ZSTD_isError(rc)) return zstd_failure(rc);
    std::string_view out(scratch_.data(), o.pos);
    hash_.update(out);
    if (keep != nullptr) {
      if (keep->size() + out.size() > keep_max) return io_error("content larger than " + std::to_string(keep_max) + " bytes");
      keep->append(out);
    }
    // rc == 0: a frame ended here (another may follow, as in the store's files).
    in_frame_ = rc != 0;
    *full = o.pos == o.size;
    return {};
  };
  bool full = false;
  while (in.pos < in.size) QV_TRY(step(&full));
  // Output the decoder still buffers for input it has consumed.
  while (in_frame_) {
    QV_TRY(step(&full));
    if (!full) break;
  }
  return {};
}

Result<Digest> BlobVerifier::finish() {
  // A blob that was never given any input counts as incomplete, so an empty entry never yields the
  // digest of empty content.
  bool incomplete = in_frame_ || !any_input_;
  std::string hex = hash_.hex();
  // Decoder and flags are reset on both outcomes, so the verifier is ready for another blob even
  // after a failure.
  ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
  in_frame_ = false;
  any_input_ = false;
  if (incomplete) return io_error("incomplete frame");
  return Digest::from_text(std::string(kDigestPrefix) + hex);
}

// Runs one whole compressed blob through a verifier. Decoding failures become I/O errors and a
// digest mismatch an integrity error, each prefixed with what and the expected digest.
Status verify_compressed_blob(BlobVerifier& v, const Digest& digest, std::string_view compressed,
                              std::string_view what) {
  v.reset();
  if (Status s = v.feed(compressed); !s) return io_error(std::string(what) + ": blob " + digest.as_str() + ": " + s.error().message);
  auto actual = v.finish();
  if (!actual) return io_error(std::string(what) + ": blob " + digest.as_str() + ": " + actual.error().message);
  if (*actual != digest) {
    return integrity_error(std::string(what) + ": blob " + digest.as_str() + " hashes to " + actual->as_str());
  }
  return {};
}

// Builds a fresh verifier, and with it a zstd context and a hash context, for each call.
Status verify_compressed_blob(const Digest& digest, std::string_view compressed, std::string_view what) {
  BlobVerifier v;
  return verify_compressed_blob(v, digest, compressed, what);
}

// ------------------------------------------------------------- receiving --

PackReceiver::PackReceiver(std::string pack_digest, uint64_t size, std::vector<Wanted> wanted, BlobImporter& importer,
                           std::function<void(const Digest&, std::string)> on_image)
    : pack_digest_(std::move(pack_digest)),
      size_(size),
      wanted_(std::move(wanted)),
      importer_(importer),
      on_image_(std::move(on_image)) {
  // feed walks entries in pack order, so wanted is sorted once here; two entries at the same
  // offset then make feed report overlapping entries.
  std::sort(wanted_.begin(), wanted_.end(), [](const Wanted& a, const Wanted& b) { return a.offset < b.offset; });
}

PackReceiver::~PackReceiver() {
  // An entry cut off mid-stream still holds its import handle; it is handed back to the importer
  // here.
  if (pending_) importer_.discard(std::move(*pending_));
}

// Called once pos_ reaches the end of entry next_, and advances past it before judging, so after a
// failure the receiver already points at the next entry. An image reaches on_image only when it
// hashed correctly, and its bytes are cleared either way. A plain blob's pending import is kept on
// success and discarded on failure.
Status PackReceiver::finish_entry() {
  const Wanted& w = wanted_[next_];
  in_entry_ = false;
  ++next_;
  auto actual = verifier_.finish();
  Status verdict;
  if (!actual) {
    verdict = io_error("pack " + pack_digest_ + ": blob " + w.blob.as_str() + ": " + actual.error().message);
  } else if (*actual != w.blob) {
    verdict = integrity_error("pack " + pack_digest_ + ": blob " + w.blob.as_str() + " hashes to " + actual->as_str());
  }
  if (w.image) {
    if (verdict) on_image_(w.blob, std::move(image_bytes_));
    image_bytes_.clear();
    return verdict;
  }
  if (!verdict) {
    importer_.discard(std::move(*pending_));
    pending_.reset();
    return verdict;
  }
  Status kept = importer_.keep(std::move(*pending_));
  pending_.reset();
  return kept;
}

Status PackReceiver::feed(std::string_view chunk) {
  // pos_ never exceeds size_, so size_ - pos_ cannot wrap; a chunk reaching past the declared size
  // is refused before it is hashed.
  if (chunk.size() > size_ - pos_) return integrity_error("pack " + pack_digest_ + " is longer than its " + std::to_string(size_) + " bytes");
  // The whole pack is hashed, gaps between wanted entries included, for the digest check in
  // finish.
  pack_hash_.update(chunk);
  // Image manifests are small; anything larger is not one of ours.
  constexpr size_t kImageMax = size_t{4} << 20;
  while (!chunk.empty()) {
    if (!in_entry_) {
      // After the last wanted entry, the remaining bytes are only counted.
      if (next_ == wanted_.size()) {
        pos_ += chunk.size();
        return {};
      }
      const Wanted& w = wanted_[next_];
      // Bytes before the next entry are skipped. Example: entries at offset 10 and 20, each 5
      // long, and one 30-byte chunk: skip 10, verify 5, skip 5, verify 5, then count the last 5.
      if (pos_ < w.offset) {
        size_t skip = static_cast<size_t>(std::min<uint64_t>(chunk.size(), w.offset - pos_));
        pos_ += skip;
        chunk.remove_prefix(skip);
        continue;
      }
      // Being past an entry's start can only happen when the previous entry ran over it.
      if (pos_ > w.offset) return integrity_error("pack " + pack_digest_ + ": overlapping entries");
      in_entry_ = true;
      verifier_.reset();
      image_bytes_.clear();
      if (!w.image) {
        auto p = importer_.begin(w.blob);
        if (!p) return std::unexpected(p.error());
        pending_.emplace(std::move(*p));
      }
    }
    const Wanted& w = wanted_[next_];
    // take stops at the entry's end, so one chunk can close an entry and go on into the next gap
    // or entry in the same loop.
    size_t take = static_cast<size_t>(std::min<uint64_t>(chunk.size(), w.offset + w.length - pos_));
    std::string_view part = chunk.substr(0, take);
    // An image is decompressed into image_bytes_, up to kImageMax, and not written; a plain blob's
    // compressed bytes go to its pending import once this piece decoded without error.
    Status fed = verifier_.feed(part, w.image ? &image_bytes_ : nullptr, kImageMax);
    if (fed && !w.image) fed = pending_->write(part);
    // On a decoding or write failure the pending import is dropped at once, so no partly written
    // blob is left behind.
    if (!fed) {
      if (pending_) importer_.discard(std::move(*pending_));
      pending_.reset();
      return io_error("pack " + pack_digest_ + ": blob " + w.blob.as_str() + ": " + fed.error().message);
    }
    pos_ += take;
    chunk.remove_prefix(take);
    if (pos_ == w.offset + w.length) QV_TRY(finish_entry());
  }
  return {};
}

// Refuses a pack that stopped early or inside an entry, then compares the pack's hash with its
// registry digest; only after both pass are the imported blobs committed, and commit's value is
// returned.
Result<uint64_t> PackReceiver::finish() {
  if (in_entry_ || pos_ != size_) {
    return io_error("pack " + pack_digest_ + " ended after " + std::to_string(pos_) + " of " + std::to_string(size_) + " bytes");
  }
  std::string actual = std::string(kDigestPrefix) + pack_hash_.hex();
  if (actual != pack_digest_) return integrity_error("pack " + pack_digest_ + " hashes to " + actual);
  return importer_.commit();
}

}  // namespace qv::remote
