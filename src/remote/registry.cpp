/*
 * Speaks a registry's /v2/ HTTP API for one repository. connect picks the credentials and probes
 * /v2/, falling back to plain HTTP for a loopback registry that does not speak TLS. Every request
 * goes through exchange, which sends a batch of Calls together, adds the stored Authorization
 * header only to URLs under base_, answers a 401 by authenticating once, and retries transient
 * failures of idempotent calls with growing pauses. The manifest and blob methods build Calls,
 * hand them to exchange and turn the responses into results, checking the hashes of what comes
 * back against the digests asked for. Request and byte counts accumulate in the shared
 * TransferStats, and failure builds error messages from a call and the current authentication
 * state.
 */
#include "remote/registry.h"

#include <curl/curl.h>

#include <chrono>
#include <thread>

#include "core/digest.h"
#include "core/json.h"

namespace qv::remote {
namespace {

// This counts sends with the first one included, so an idempotent call goes out at most three
// times for transient reasons.
constexpr int kMaxAttempts = 3;
// Manifest PUTs refused while another client commits a blob they name (below).
constexpr int kManifestAttempts = 6;
// 8 << 20 bytes, that is 8 MiB, passed as max_body for manifest GETs.
constexpr size_t kMaxManifestBytes = size_t{8} << 20;

bool transient(const HttpResponse& r) {
  if (!r.sink_status) return false;  // our own verdict on the data: another attempt gives the same
  if (!r.error.empty()) {
    // TLS and URL problems stay what they are on another attempt.
    switch (r.curl_code) {
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
      case CURLE_TOO_MANY_REDIRECTS:
        return false;
      default:
        return true;
    }
  }
  // Without a transport error, only 408, 429 and 5xx are worth another attempt. Any other status
  // would come back the same.
  return r.status == 408 || r.status == 429 || r.status >= 500;
}

std::string url_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Keeps the unreserved characters and percent-encodes every other byte in uppercase hex, so
    // "repository:a/b:pull" becomes "repository%3Aa%2Fb%3Apull".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "CODE: message" of the first error in a registry's error body, if any.
std::string registry_error_text(std::string_view body) {
  // Any body that is not JSON with an "errors" array whose first item is an object yields an empty
  // string, and failure then adds no detail.
  JsonReader reader(body);
  auto doc = reader.read_value();
  if (!doc) return {};
  const auto* obj = std::get_if<JsonValue::Object>(&doc->v);
  if (obj == nullptr) return {};
  auto it = obj->find("errors");
  if (it == obj->end()) return {};
  const auto* errors = std::get_if<JsonValue::Array>(&it->second.v);
  if (errors == nullptr || errors->empty()) return {};
  const auto* first = std::get_if<JsonValue::Object>(&errors->front().v);
  if (first == nullptr) return {};
  std::string text;
  // "code" and "message" are joined with ": ", each only when it is a string.
  for (const char* key : {"code", "message"}) {
    auto f = first->find(key);
    if (f == first->end()) continue;
    if (const auto* s = std::get_if<std::string>(&f->second.v)) {
      if (!text.empty()) text += ": ";
      text += *s;
    }
  }
  return text;
}

}  // namespace

// A Call pairs a request with its latest response. idempotent allows exchange to repeat it after a
// transient failure. before_attempt runs before every send, so a retry gets fresh per-attempt
// state such as a download sink.
struct Registry::Call {
  HttpRequest request;
  HttpResponse response;
  bool idempotent = true;
  std::function<void(HttpRequest&)> before_attempt;
};

Registry::Registry(Reference ref, const RemoteOptions& options, bool push, TransferStats& stats,
                   std::unique_ptr<HttpClient> http)
    : ref_(std::move(ref)), options_(options), push_(push), stats_(stats), http_(std::move(http)) {}

Registry::~Registry() = default;

std::string Registry::describe() const { return "registry " + ref_.registry + " repository " + ref_.repository; }

// base_ is set only in connect. The repository is inserted as parsed, without escaping.
std::string Registry::url(std::string_view path) const { return base_ + "/v2/" + ref_.repository + std::string(path); }

std::string Registry::failure(const Call& call) const {
  const HttpResponse& r = call.response;
  std::string text = describe() + ": " + call.request.method + " " + call.request.url + ": ";
  // The sink's own error is reported first. Next comes a transport error, noting the HTTP status
  // if one had already arrived. Otherwise the message is the status with the registry's error
  // detail.
  if (!r.sink_status) return text + r.sink_status.error().message;
  if (!r.error.empty()) {
    if (r.status != 0) text += "HTTP " + std::to_string(r.status) + ", then ";
    return text + r.error;
  }
  text += "HTTP " + std::to_string(r.status);
  std::string detail = registry_error_text(r.body);
  if (!detail.empty()) text += " (" + detail + ")";
  // The 401 text tells apart the cases: no challenge answered (auth_scheme_ empty) with or without
  // credentials, credentials refused, or anonymous access refused.
  if (r.status == 401) {
    if (auth_scheme_.empty() && !credentials_) {
      text += ": authentication required (no credentials given and none in the Docker config)";
    } else if (auth_scheme_.empty()) {
      text += ": authentication required";
    } else if (credentials_) {
      text += ": authentication failed for user '" + credentials_->username + "'";
    } else {
      text += ": the registry refused anonymous access (no credentials given and none in the Docker config)";
    }
  } else if (r.status == 403) {
    text += ": access denied";
  }
  return text;
}

Result<std::unique_ptr<Registry>> Registry::connect(const Reference& ref, const RemoteOptions& options, bool push,
                                                    TransferStats& stats) {
  // The progress callback captures self, so the Registry is built first and http_ is filled in
  // afterwards.
  std::unique_ptr<Registry> reg(new Registry(ref, options, push, stats, nullptr));
  Registry* self = reg.get();
  auto last = std::chrono::steady_clock::now();
  // last is captured by value in a mutable lambda, so the callback keeps its own timestamp. It
  // calls the user's progress at most once per 100 ms and passes back any error that progress
  // returns.
  auto http = HttpClient::create(TlsOptions{options.ca_file}, [self, last]() mutable -> Status {
    if (!self->options_.progress) return {};
    auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(100)) return {};
    last = now;
    return self->options_.progress(self->stats_);
  });
  if (!http) return std::unexpected(http.error());
  reg->http_ = std::move(*http);
  // Explicit credentials take precedence. Otherwise whatever the Docker config yields for this
  // registry is stored, and an error reading it fails connect.
  if (options.credentials) {
    reg->credentials_ = options.credentials;
  } else {
    auto creds = docker_credentials(ref.registry);
    if (!creds) return std::unexpected(creds.error());
    reg->credentials_ = *creds;
  }
  const bool loopback = is_loopback_host(ref.host());
  // insecure forces plain HTTP for any host; otherwise HTTPS is tried first.
  reg->base_ = (options.insecure ? "http://" : "https://") + ref.endpoint();
  Call ping;
  ping.request.url = reg->base_ + "/v2/";
  // The ping goes through exchange, so a 401 here already triggers authentication and leaves
  // authorization_ set for later calls.
  QV_TRY(reg->exchange({&ping, 1}));
  // A loopback registry that does not speak TLS is reached over plain HTTP,
  // as container tools do; a certificate it presents is still verified.
  if (!ping.response.error.empty() && !options.insecure && loopback &&
      ping.response.curl_code == CURLE_SSL_CONNECT_ERROR) {
    reg->base_ = "http://" + ref.endpoint();
    ping = Call{};
    ping.request.url = reg->base_ + "/v2/";
    QV_TRY(reg->exchange({&ping, 1}));
  }
  // The probe must end in 200, either at once or after exchange has authenticated.
  if (!ping.response.error.empty() || ping.response.status != 200) return io_error(reg->failure(ping));
  return reg;
}

Result<std::string> Registry::fetch_token(const Challenge& challenge, std::string_view failed_url) {
  auto realm = challenge.params.find("realm");
  if (realm == challenge.params.end() || realm->second.empty()) {
    return io_error(describe() + ": " + std::string(failed_url) + ": HTTP 401 with a Bearer challenge without a realm");
  }
  std::string token_url = realm->second;
  if (!token_url.starts_with("https://")) {
    bool plain_ok = false;
    if (token_url.starts_with("http://")) {
      std::string host = token_url.substr(7, token_url.find_first_of(":/?", 7) - 7);
      plain_ok = options_.insecure || is_loopback_host(host);
    }
    if (!plain_ok) return io_error(describe() + ": refusing the token realm " + token_url + " (not HTTPS)");
  }
  // Parameters are appended after "?", or after "&" when the realm already has a query.
  token_url += token_url.find('?') == std::string::npos ? '?' : '&';
  auto service = challenge.params.find("service");
  if (service != challenge.params.end()) token_url += "service=" + url_encode(service->second) + "&";
  // Our scope always asks for pull, plus push when the Registry was connected for pushing. A
  // different scope named by the challenge is added as a second scope parameter instead of
  // replacing ours.
  std::string scope = "repository:" + ref_.repository + (push_ ? ":pull,push" : ":pull");
  token_url += "scope=" + url_encode(scope);
  if (auto s = challenge.params.find("scope"); s != challenge.params.end() && s->second != scope) {
    token_url += "&scope=" + url_encode(s->second);
  }
  HttpRequest req;
  req.url = token_url;
  if (credentials_) {
    req.headers.push_back("Authorization: Basic " + base64_encode(credentials_->username + ":" + credentials_->password));
  }
  HttpResponse resp;
  // The token request bypasses exchange. It is sent once, without retries or the registry's
  // Authorization header, and counted in stats here.
  QV_TRY(http_->run({&req, 1}, {&resp, 1}));
  ++stats_.requests;
  stats_.bytes_received += resp.bytes_received;
  if (!resp.error.empty() || resp.status != 200) {
    std::string text = describe() + ": token request GET " + token_url + ": ";
    if (!resp.error.empty()) return io_error(text + resp.error);
    text += "HTTP " + std::to_string(resp.status);
    if (resp.status == 401 || resp.status == 403) {
      text += credentials_ ? ": authentication failed for user '" + credentials_->username + "'"
                           : ": the token service refused anonymous access (no credentials given and none in the Docker config)";
    }
    return io_error(text);
  }
  JsonReader reader(resp.body);
  auto doc = reader.read_value();
  const auto* obj = doc ? std::get_if<JsonValue::Object>(&doc->v) : nullptr;
  if (obj != nullptr) {
    // The first non-empty string found under "token" or "access_token" is used.
    for (const char* key : {"token", "access_token"}) {
      auto it = obj->find(key);
      if (it == obj->end()) continue;
      if (const auto* s = std::get_if<std::string>(&it->second.v); s != nullptr && !s->empty()) return *s;
    }
  }
  return io_error(describe() + ": token request GET " + token_url + ": the response holds no token");
}

Status Registry::authenticate(const HttpResponse& response, std::string_view failed_url) {
  auto challenge = parse_challenge(response.header("www-authenticate"));
  if (!challenge) {
    return io_error(describe() + ": " + std::string(failed_url) + ": HTTP 401 without a usable WWW-Authenticate challenge");
  }
  // Basic needs only the credentials. Without them nothing changes, and exchange then drops the
  // 401s because authorization_ is unchanged.
  if (challenge->scheme == "basic") {
    if (!credentials_) return {};  // the caller reports the 401
    authorization_ = "Authorization: Basic " + base64_encode(credentials_->username + ":" + credentials_->password);
    auth_scheme_ = "basic";
    return {};
  }
  if (challenge->scheme == "bearer") {
    auto token = fetch_token(*challenge, failed_url);
    if (!token) return std::unexpected(token.error());
    authorization_ = "Authorization: Bearer " + *token;
    auth_scheme_ = "bearer";
    return {};
  }
  return io_error(describe() + ": " + std::string(failed_url) + ": unsupported authentication scheme '" +
                  challenge->scheme + "'");
}

// Each round sends all pending calls together, passing options_.parallel to the client, then sorts
// the outcomes. A 401 is retried after authenticate, once per exchange. A transient failure of an
// idempotent call is retried until kMaxAttempts is reached. Every other outcome stays in the
// call's response for the caller to judge.
Status Registry::exchange(std::span<Call> calls) {
  std::vector<size_t> pending(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) pending[i] = i;
  int attempt = 0;
  bool authenticated_here = false;
  while (!pending.empty()) {
    std::vector<HttpRequest> requests;
    std::vector<HttpResponse> responses(pending.size());
    requests.reserve(pending.size());
    for (size_t i : pending) {
      Call& c = calls[i];
      // Old Authorization headers are removed so that a retry after authentication carries only
      // the current one.
      if (c.before_attempt) c.before_attempt(c.request);
      std::erase_if(c.request.headers, [](const std::string& h) { return h.starts_with("Authorization:"); });
      // Credentials go to the registry itself only, never to another host an
      // upload location might name.
      if (!authorization_.empty() && c.request.url.starts_with(base_ + "/")) c.request.headers.push_back(authorization_);
      requests.push_back(c.request);
    }
    // Responses and stats are stored before ran is checked, so the counts include a run that
    // failed.
    Status ran = http_->run(requests, responses, options_.parallel);
    stats_.requests += requests.size();
    for (size_t k = 0; k < pending.size(); ++k) {
      stats_.bytes_sent += responses[k].bytes_sent;
      stats_.bytes_received += responses[k].bytes_received;
      calls[pending[k]].response = std::move(responses[k]);
    }
    QV_TRY(ran);
    std::vector<size_t> again;
    const HttpResponse* challenge = nullptr;
    std::string challenge_url;
    bool backoff = false;
    for (size_t i : pending) {
      const Call& c = calls[i];
      // authenticated_here allows one challenge per exchange, so a registry that keeps answering
      // 401 cannot loop. If several calls got a 401, the last one's challenge is used.
      if (c.response.error.empty() && c.response.status == 401 && !authenticated_here) {
        again.push_back(i);
        challenge = &c.response;
        challenge_url = c.request.method + " " + c.request.url;
      } else if (transient(c.response) && c.idempotent && attempt + 1 < kMaxAttempts) {
        again.push_back(i);
        backoff = true;
      }
    }
    if (again.empty()) break;
    if (challenge != nullptr) {
      std::string previous = authorization_;
      QV_TRY(authenticate(*challenge, challenge_url));
      authenticated_here = true;
      // With bearer the 401s are retried even when the new header equals the old one.
      if (authorization_ == previous && auth_scheme_ != "bearer") {
        // Nothing new to offer: the 401s stand.
        std::erase_if(again, [&](size_t i) { return calls[i].response.status == 401; });
      }
    }
    if (backoff) {
      ++attempt;
      // The pauses grow with attempt: 400 ms after the first backoff round, then 800 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(200 << attempt));
    }
    pending = std::move(again);
  }
  // The progress callback runs after every exchange, and an error from it fails the exchange even
  // though every call has its response.
  if (options_.progress) QV_TRY(options_.progress(stats_));
  return {};
}

Result<std::optional<Registry::Manifest>> Registry::get_manifest(std::string_view reference, std::string_view accept) {
  Call call;
  call.request.url = url("/manifests/" + std::string(reference));
  call.request.headers.push_back("Accept: " + std::string(accept));
  call.request.max_body = kMaxManifestBytes;
  QV_TRY(exchange({&call, 1}));
  const HttpResponse& r = call.response;
  // 404 is not an error but an empty optional, which find_bases in push reads as an absent id tag.
  if (r.error.empty() && r.status == 404) return std::optional<Manifest>();
  if (!r.error.empty() || r.status != 200) return io_error(failure(call));
  Manifest m{r.body, compute_digest(r.body).as_str(), r.header("content-type")};
  // A manifest asked for by digest must hash to that digest. One asked for by tag has nothing to
  // compare, and its computed digest is returned.
  if (reference.starts_with(kDigestPrefix) && m.digest != reference) {
    return integrity_error(describe() + ": manifest " + std::string(reference) + " from " + call.request.url +
                           " hashes to " + m.digest);
  }
  return std::optional<Manifest>(std::move(m));
}

Status Registry::put_manifest(std::string_view reference, std::string_view bytes, std::string_view media_type) {
  // exchange already retries transient failures. This loop adds up to kManifestAttempts tries for
  // the 400 answers below, waiting 100, 200, 400, 800 and 1600 ms between them.
  for (int attempt = 0;; ++attempt) {
    Call call;
    call.request.method = "PUT";
    call.request.url = url("/manifests/" + std::string(reference));
    call.request.headers.push_back("Content-Type: " + std::string(media_type));
    call.request.body = bytes;
    QV_TRY(exchange({&call, 1}));
    const HttpResponse& r = call.response;
    if (r.error.empty() && r.status == 201) return {};
    // Every blob the manifest names was found or uploaded and checked before
    // this PUT; a registry that still finds one missing or not matching is
    // in the middle of committing the same blob for another client pushing
    // the same content. Another try, a little later, sees it committed.
    const bool blob_in_flight = r.error.empty() && r.status == 400 &&
                                (r.body.find("DIGEST_INVALID") != std::string::npos ||
                                 r.body.find("MANIFEST_BLOB_UNKNOWN") != std::string::npos ||
                                 r.body.find("BLOB_UNKNOWN") != std::string::npos);
    if (!blob_in_flight || attempt + 1 >= kManifestAttempts) return io_error(failure(call));
    std::this_thread::sleep_for(std::chrono::milliseconds(100 << attempt));
  }
}

// All digests are checked with HEAD requests in one exchange. 200 means present and 404 absent;
// any other outcome fails the whole check.
Result<std::vector<bool>> Registry::have_blobs(std::span<const std::string> digests) {
  std::vector<Call> calls(digests.size());
  for (size_t i = 0; i < digests.size(); ++i) {
    calls[i].request.method = "HEAD";
    calls[i].request.url = url("/blobs/" + digests[i]);
  }
  QV_TRY(exchange(calls));
  std::vector<bool> have(digests.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    const HttpResponse& r = calls[i].response;
    if (r.error.empty() && r.status == 200) {
      have[i] = true;
    } else if (!(r.error.empty() && r.status == 404)) {
      return io_error(failure(calls[i]));
    }
  }
  return have;
}

Status Registry::upload_blobs(std::span<const Upload> uploads) {
  std::vector<size_t> todo(uploads.size());
  for (size_t i = 0; i < uploads.size(); ++i) todo[i] = i;
  // Each round opens a POST session for every remaining blob and PUTs the bytes to the returned
  // Location. Both calls are non-idempotent, so exchange never repeats them on its own. A
  // transient failure of either one puts the blob back for a whole new session in the next round.
  for (int attempt = 0; !todo.empty(); ++attempt) {
    // A session per blob, then its bytes; the pair is repeated as a whole,
    // which is idempotent because the digest names the content.
    std::vector<Call> sessions(todo.size());
    for (Call& c : sessions) {
      c.request.method = "POST";
      c.request.url = url("/blobs/uploads/");
      c.idempotent = false;
    }
    QV_TRY(exchange(sessions));
    std::vector<Call> puts;
    std::vector<size_t> put_index;
    std::vector<size_t> again;
    for (size_t k = 0; k < todo.size(); ++k) {
      const Call& s = sessions[k];
      if (!s.response.error.empty() || s.response.status != 202) {
        if (transient(s.response) && attempt + 1 < kMaxAttempts) {
          again.push_back(todo[k]);
          continue;
        }
        return io_error(failure(s));
      }
      std::string location = s.response.header("location");
      if (location.empty()) return io_error(failure(s) + " without a Location header");
      if (location.starts_with("/")) {
        size_t host_end = base_.find('/', base_.find("//") + 2);
        location = base_.substr(0, host_end) + location;
      } else if (!location.starts_with("http://") && !location.starts_with("https://")) {
        return io_error(failure(s) + " with an unusable Location '" + location + "'");
      }
      const Upload& u = uploads[todo[k]];
      Call put;
      put.request.method = "PUT";
      // The digest parameter names the content of this single PUT. A Location on another host gets
      // no Authorization header from exchange.
      put.request.url = location + (location.find('?') == std::string::npos ? "?" : "&") + "digest=" + url_encode(u.digest);
      put.request.headers.push_back("Content-Type: application/octet-stream");
      put.request.body = u.bytes;
      put.idempotent = false;
      puts.push_back(std::move(put));
      put_index.push_back(todo[k]);
    }
    QV_TRY(exchange(puts));
    for (size_t k = 0; k < puts.size(); ++k) {
      const Call& p = puts[k];
      if (p.response.error.empty() && p.response.status == 201) {
        // Counts every committed blob, whether a pack, an index or a config.
        ++stats_.packs;
        continue;
      }
      if (transient(p.response) && attempt + 1 < kMaxAttempts) {
        again.push_back(put_index[k]);
        continue;
      }
      return io_error(failure(p));
    }
    // One pause per round covers every blob to retry: 200 ms, then 400 ms.
    if (!again.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200 << attempt));
    todo = std::move(again);
  }
  return {};
}

Status Registry::download_blobs(std::span<Download> downloads) {
  std::vector<Call> calls(downloads.size());
  for (size_t i = 0; i < downloads.size(); ++i) {
    calls[i].request.url = url("/blobs/" + downloads[i].digest);
    // d->start() runs before every attempt and its result replaces the request's sink, so a
    // retried download gets a new sink.
    calls[i].before_attempt = [d = &downloads[i]](HttpRequest& req) { req.sink = d->start(); };
  }
  QV_TRY(exchange(calls));
  Status first;
  for (size_t i = 0; i < calls.size(); ++i) {
    const HttpResponse& r = calls[i].response;
    Status s;
    if (!r.error.empty() || r.status != 200) {
      // A sink error whose kind is not kIo keeps its kind. Every other failure is reported as an
      // I/O error.
      s = (!r.sink_status && r.sink_status.error().kind != ErrorKind::kIo)
              ? std::unexpected(CoreError{r.sink_status.error().kind, failure(calls[i])})
              : std::unexpected(CoreError{ErrorKind::kIo, failure(calls[i])});
    } else {
      // finish runs only after a 200, and its error counts like a transfer failure.
      s = downloads[i].finish();
      if (s) ++stats_.packs;
    }
    // Every download is judged before returning, and only the first error is kept.
    if (!s && first) first = std::move(s);
  }
  return first;
}

Result<std::string> Registry::get_blob(std::string_view digest, size_t max_bytes) {
  Call call;
  call.request.url = url("/blobs/" + std::string(digest));
  call.request.max_body = max_bytes;
  QV_TRY(exchange({&call, 1}));
  // Unlike download_blobs, this holds the whole body in memory, limited by max_bytes, and checks
  // it against the digest here.
  if (!call.response.error.empty() || call.response.status != 200) return io_error(failure(call));
  Digest actual = compute_digest(call.response.body);
  if (actual.as_str() != digest) {
    return integrity_error(describe() + ": blob " + std::string(digest) + " from " + call.request.url +
                           " hashes to " + actual.as_str());
  }
  return std::move(call.response.body);
}

}  // namespace qv::remote
