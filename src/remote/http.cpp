/*
 * Runs batches of HTTP requests through libcurl's multi interface on the calling thread.
 * HttpClient::create initialises libcurl once per process and builds the multi and share handles
 * kept in Impl. run then starts up to max_parallel easy handles, each bound to a Transfer that
 * points at its request and response slot. The static callbacks receive that Transfer: on_header
 * and on_body fill the response, while on_read and on_seek feed the request body. Finished
 * transfers are reaped from curl_multi_info_read, and the interrupt is polled between steps.
 */
#include "remote/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace qv::remote {
namespace {

// Non-2xx bodies are kept only up to 64 KiB, whatever max_body says.
constexpr size_t kErrorBodyCap = 64 * 1024;

// curl_global_init is not thread-safe; run it once per process, on first use.
Status global_init() {
  static std::once_flag once;
  // The result is stored once, so a failed initialisation is reported again by every later call
  // without retrying.
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return io_error(std::string("cannot initialise libcurl: ") + curl_easy_strerror(rc));
  return {};
}

// Per-request state reaches every callback through its user pointer and CURLOPT_PRIVATE; run keeps
// these in a vector sized once, so the addresses curl holds stay valid.
struct Transfer {
  HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  size_t upload_pos = 0;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool status_known = false;
  bool success = false;  // 2xx
};

// The status is read lazily, on the first body chunk or at finish, because on_body must know
// whether the response is 2xx before choosing where a chunk goes.
long response_status(Transfer& t) {
  if (!t.status_known) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.response->status = code;
    t.success = code >= 200 && code < 300;
    t.status_known = true;
  }
  return t.response->status;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Clearing on every status line leaves only the final response's headers.
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100 Continue) starts over.
    t->response->headers.clear();
    t->status_known = false;
    return size * n;
  }
  // Lines without a colon, such as the blank line ending the headers, are ignored; names are
  // lower-cased, values trimmed, and a repeated name keeps its last value.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    t->response->headers[name] = std::string(value);
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long status = response_status(*t);
  t->response->bytes_received += len;
  std::string_view chunk(data, len);
  // A 2xx body with a sink is streamed and never collected; a sink error is kept in sink_status,
  // and CURL_WRITEFUNC_ERROR makes curl abort the transfer.
  if (t->success && t->request->sink) {
    Status s = t->request->sink(chunk);
    if (!s) {
      t->response->sink_status = std::move(s);
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  const size_t cap = t->success ? t->request->max_body : kErrorBodyCap;
  // A chunk that would pass the cap is dropped whole: with a 60 KiB error body and a 16 KiB chunk,
  // the body stays at 60 KiB while the transfer goes on.
  if (t->response->body.size() + len > cap) {
    if (!t->success) return len;  // the start of an error body says enough
    t->response->sink_status = io_error("response body of " + t->request->url + " (HTTP " +
                                        std::to_string(status) + ") exceeds " + std::to_string(cap) + " bytes");
    return CURL_WRITEFUNC_ERROR;
  }
  t->response->body.append(chunk);
  return len;
}

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view body = t->request->body;
  // Copies as much of the remaining body as fits; returning 0 once upload_pos reaches the end
  // tells curl the upload is complete.
  size_t len = std::min(size * n, body.size() - t->upload_pos);
  std::copy_n(body.data() + t->upload_pos, len, buffer);
  t->upload_pos += len;
  // Bytes sent again after a rewind are counted again; finish replaces the total with curl's own
  // upload size when that is non-zero.
  t->response->bytes_sent += len;
  return len;
}

// Rewinds the upload for a redirect or an authentication round.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  // Only absolute positions within the body can be reached; anything else answers
  // CURL_SEEKFUNC_CANTSEEK.
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->request->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->upload_pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

std::string HttpResponse::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? std::string() : it->second;
}

struct HttpClient::Impl {
  TlsOptions tls;
  Interrupt interrupt;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;

  // run removes and frees its easy handles before returning, so only the multi and share handles
  // remain here.
  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::create(TlsOptions tls, Interrupt interrupt) {
  QV_TRY(global_init());
  auto impl = std::make_unique<Impl>();
  impl->tls = std::move(tls);
  impl->interrupt = std::move(interrupt);
  impl->multi = curl_multi_init();
  impl->share = curl_share_init();
  if (impl->multi == nullptr || impl->share == nullptr) return io_error("cannot create a libcurl handle");
  // One thread drives every transfer, so the share needs no lock callbacks.
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Status HttpClient::run(std::span<HttpRequest> requests, std::span<HttpResponse> responses, size_t max_parallel) {
  if (requests.size() != responses.size()) return io_error("internal: request and response counts differ");
  max_parallel = std::max<size_t>(1, max_parallel);
  std::vector<Transfer> transfers(requests.size());
  // next is the first request not yet started; running counts handles added to the multi handle
  // and not yet finished.
  size_t next = 0;
  size_t running = 0;
  Status outcome;

  auto cleanup = [&](Transfer& t) {
    if (t.easy != nullptr) {
      curl_multi_remove_handle(impl_->multi, t.easy);
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    if (t.headers != nullptr) {
      curl_slist_free_all(t.headers);
      t.headers = nullptr;
    }
  };

  auto start = [&](size_t i) -> Status {
    Transfer& t = transfers[i];
    t.request = &requests[i];
    t.response = &responses[i];
    *t.response = HttpResponse{};
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return io_error("cannot create a libcurl easy handle");
    CURL* e = t.easy;
    const HttpRequest& r = *t.request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
    // CURLOPT_PRIVATE lets the reaping loop map a finished easy handle back to its Transfer.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Blob downloads may be redirected to storage; curl drops the
    // Authorization header when a redirect leaves the host.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled transfer fails instead of hanging the call.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "qivara");
    if (!impl_->tls.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, impl_->tls.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method == "PUT" || r.method == "POST") {
      // CURLOPT_UPLOAD alone sends a PUT, so POST is set as a custom verb on top of the same
      // upload callbacks.
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
      if (r.method == "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "POST");
    } else if (r.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    // No "Expect: 100-continue" round trip before uploads.
    t.headers = curl_slist_append(t.headers, "Expect:");
    for (const std::string& h : r.headers) t.headers = curl_slist_append(t.headers, h.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    CURLMcode mc = curl_multi_add_handle(impl_->multi, e);
    if (mc != CURLM_OK) return io_error(std::string("libcurl: ") + curl_multi_strerror(mc));
    ++requests_;
    ++running;
    return {};
  };

  auto finish = [&](Transfer& t, CURLcode code) {
    // Called here too for responses that delivered no body, such as HEAD, so their status is still
    // recorded.
    response_status(t);
    curl_off_t up = 0;
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &up);
    if (up > 0) t.response->bytes_sent = static_cast<uint64_t>(up);
    // A transfer that broke off after its status line keeps the status, but
    // its error marks it failed.
    if (code != CURLE_OK) {
      t.response->curl_code = static_cast<int>(code);
      // A sink or cap error caused the abort, so its message is preferred over curl's text for the
      // write error.
      if (!t.response->sink_status) {
        t.response->error = t.response->sink_status.error().message;
      } else {
        t.response->error = t.error_buffer[0] != '\0' ? t.error_buffer : curl_easy_strerror(code);
      }
    }
    cleanup(t);
    --running;
  };

  // Loops until every request has been started and finished, or a setup, curl or interrupt error
  // sets outcome.
  while (outcome && (next < transfers.size() || running > 0)) {
    while (running < max_parallel && next < transfers.size()) {
      Status s = start(next++);
      if (!s) {
        outcome = std::move(s);
        break;
      }
    }
    if (!outcome) break;
    int still = 0;
    CURLMcode mc = curl_multi_perform(impl_->multi, &still);
    if (mc != CURLM_OK) {
      outcome = io_error(std::string("libcurl: ") + curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      finish(*t, msg->data.result);
    }
    if (impl_->interrupt) {
      if (Status s = impl_->interrupt(); !s) {
        outcome = std::move(s);
        break;
      }
    }
    // Waits up to 100 ms for activity, which bounds how long the interrupt goes unchecked; with
    // nothing running, mc still holds perform's result.
    if (running > 0) mc = curl_multi_poll(impl_->multi, nullptr, 0, 100, nullptr);
    if (mc != CURLM_OK) {
      outcome = io_error(std::string("libcurl: ") + curl_multi_strerror(mc));
      break;
    }
  }
  // After an early break this also removes transfers still running; their responses keep whatever
  // arrived, with no error text set.
  for (Transfer& t : transfers) cleanup(t);
  return outcome;
}

}  // namespace qv::remote
