// A client of one repository of an OCI distribution registry: the ping and
// authentication (anonymous, Basic, Bearer token from the WWW-Authenticate
// challenge), and the manifest and blob requests push and pull are made of.
//
// Only idempotent requests are retried (GET, HEAD, manifest PUT, and a whole
// blob upload: a new session, then the PUT of content the digest names), at
// most three attempts, for transport failures and HTTP 408, 429 and 5xx.
// Every error names the registry, the repository, the method, the URL and
// the HTTP status.
//
// Not thread-safe: one thread drives a Registry and all its transfers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "remote/credentials.h"
#include "remote/http.h"
#include "remote/reference.h"

namespace qv::remote {

// Counts of one push or pull, reported to the caller.
struct TransferStats {
  uint64_t requests = 0;        // HTTP requests made (token requests and retries included)
  uint64_t bytes_sent = 0;      // request bodies
  uint64_t bytes_received = 0;  // response bodies
  uint64_t blobs = 0;           // store blobs packed (push) or imported (pull)
  uint64_t packs = 0;           // registry blobs uploaded (push) or downloaded (pull)
  uint64_t images = 0;          // images whose manifests were sent (push) or stored (pull)
};

struct RemoteOptions {
  std::optional<Credentials> credentials;  // else the Docker config's, else anonymous
  std::string ca_file;                     // extra trust anchors for TLS
  bool insecure = false;                   // plain HTTP to any registry
  size_t parallel = 8;                     // transfers at once
  // Called while transfers run and after each one ends; an error stops the
  // push or pull, which then returns it.
  std::function<Status(const TransferStats&)> progress;
};

class Registry {
 public:
  // Pings the registry (HTTPS; plain HTTP for loopback registries that do not
  // speak TLS, or for all when insecure) and authenticates for pulling, or
  // for pulling and pushing.
  static Result<std::unique_ptr<Registry>> connect(const Reference& ref, const RemoteOptions& options, bool push,
                                                   TransferStats& stats);
  ~Registry();

  struct Manifest {
    std::string bytes;
    std::string digest;        // sha256 of the bytes
    std::string content_type;
  };
  // GET of a manifest by tag or digest; nullopt when the registry does not
  // know it. A digest reference is checked against the bytes.
  Result<std::optional<Manifest>> get_manifest(std::string_view reference, std::string_view accept);
  Status put_manifest(std::string_view reference, std::string_view bytes, std::string_view media_type);

  // HEAD of each blob: whether the repository holds it.
  Result<std::vector<bool>> have_blobs(std::span<const std::string> digests);

  struct Upload {
    std::string digest;
    std::string_view bytes;  // borrowed until upload_blobs returns
  };
  // Monolithic uploads (POST a session, PUT the bytes with their digest), in parallel.
  Status upload_blobs(std::span<const Upload> uploads);

  struct Download {
    std::string digest;
    // Gives the sink of one attempt; a retried download starts a new one.
    std::function<std::function<Status(std::string_view)>()> start;
    // Runs after the body arrived completely; an error fails the download.
    std::function<Status()> finish;
  };
  // Parallel GETs of blobs, streamed into their sinks. The first failure is
  // returned after all transfers ended (finished ones keep their effect).
  Status download_blobs(std::span<Download> downloads);

  // A small blob in memory (at most max_bytes), checked against its digest.
  Result<std::string> get_blob(std::string_view digest, size_t max_bytes);

  // "registry {endpoint} repository {repository}"
  std::string describe() const;
  const Reference& reference() const { return ref_; }

 private:
  struct Call;
  Registry(Reference ref, const RemoteOptions& options, bool push, TransferStats& stats,
           std::unique_ptr<HttpClient> http);
  Status exchange(std::span<Call> calls);
  Status authenticate(const HttpResponse& challenge_response, std::string_view url);
  Result<std::string> fetch_token(const Challenge& challenge, std::string_view url);
  std::string failure(const Call& call) const;
  std::string url(std::string_view path) const;

  Reference ref_;
  const RemoteOptions& options_;
  bool push_;
  TransferStats& stats_;
  std::unique_ptr<HttpClient> http_;
  std::string base_;  // "https://host:port"
  std::optional<Credentials> credentials_;
  std::string authorization_;  // the header line, or empty
  std::string auth_scheme_;    // "basic", "bearer" or empty
  int auth_rounds_ = 0;
};

}  // namespace qv::remote
