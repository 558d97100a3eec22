// HTTP transfers over libcurl: one easy handle per transfer, driven in
// parallel by one multi handle; connections, DNS answers and TLS sessions are
// shared between all transfers of a client through a share handle.
//
// A client is used by one thread at a time (it is not thread-safe); the
// callbacks it is given run on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::remote {

struct TlsOptions {
  std::string ca_file;  // extra trust anchors (PEM); empty: the system's certificates only
};

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, PUT, POST
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // The request body, borrowed for the duration of the transfer.
  std::string_view body;
  // Receives the response body of a 2xx response as it arrives; an error
  // aborts the transfer. Without a sink the body is collected (up to max_body
  // bytes; more fails the transfer).
  std::function<Status(std::string_view)> sink;
  size_t max_body = size_t{4} << 20;
};

struct HttpResponse {
  long status = 0;  // 0 when no response arrived
  std::map<std::string, std::string> headers;  // names lower-cased, last value kept
  std::string body;    // collected body (error responses always collected, capped)
  std::string error;   // transport error (curl's text), empty when the transfer completed
  int curl_code = 0;   // CURLcode of a failed transfer
  Status sink_status;  // a sink's error, if it aborted the transfer
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;

  std::string header(std::string_view lower_name) const;
};

class HttpClient {
 public:
  // Called between transfer steps (at least every 100 ms while transfers run);
  // an error aborts every running transfer and is returned by run().
  using Interrupt = std::function<Status()>;

  static Result<std::unique_ptr<HttpClient>> create(TlsOptions tls, Interrupt interrupt);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs the requests, at most max_parallel at a time, and fills responses
  // (same size). A failed transfer is reported in its response, not as an
  // error; run() fails only for an interruption or when curl cannot be set up.
  Status run(std::span<HttpRequest> requests, std::span<HttpResponse> responses, size_t max_parallel = 8);

  // Requests started so far (all of them, failed ones included).
  uint64_t requests() const { return requests_; }

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  uint64_t requests_ = 0;
};

}  // namespace qv::remote
