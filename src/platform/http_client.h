// The HTTP client: one request at a time per session, http and https only
// (redirects included), certificate verification always on.
//
// Every backend installs the same libcurl client (platform/linux/
// curl_http_client.h) as managed state under `HttpClient`; application code
// gets it with `app.try_state<platform::HttpClient>()`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace quorlin::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Header fields in the order given or received. Names are looked up without
// regard to ASCII case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
  // The first field named `name`, or nullptr.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  const std::vector<HttpHeader>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<HttpHeader> fields_;
};

// A request body read from a range of a file while it is sent, so a large
// body is never held in memory whole. The range must lie inside the file.
struct HttpFileRange {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A request body produced while it is sent: `read` copies up to `size` bytes
// of the body, starting at body byte `pos`, into `buffer` and answers how many
// it copied (at least one while `pos` is short of `length`), or fails, which
// ends the send with its text. A body may be read more than once (after a
// redirect), so `read` answers any position.
struct HttpBodyReader {
  std::uint64_t length = 0;
  std::function<Result<std::size_t>(std::uint64_t pos, char* buffer, std::size_t size)> read;
};

// Receives the response body in pieces instead of `HttpResponse::body`.
// Answering false stops the transfer.
using HttpBodySink = std::function<bool(std::string_view chunk)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // No body, exact bytes, a file range, or a reader. A request with a body always
  // carries its Content-Length; no Expect header and no content type is
  // added that the request does not name itself.
  std::variant<std::monostate, std::string, HttpFileRange, HttpBodyReader> body;
  // Header names (besides authorization, cookie and proxy-authorization)
  // that carry credentials: they are dropped when a redirect leads to
  // another origin.
  std::vector<std::string> credential_headers;
  // Where the response body goes: into `HttpResponse::body` when null.
  HttpBodySink sink;
  // Larger response bodies fail the body (see HttpResponse::body_error).
  std::optional<std::uint64_t> max_body_bytes;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;  // empty when the request had a sink
  // The address that answered (after redirects).
  std::string url;
  // Set when the reply's head arrived but its body could not be read in full
  // (time-out, dropped connection, size limit, a sink that refused): a
  // one-line description. `body` then holds what arrived.
  std::optional<std::string> body_error;

  bool body_complete() const { return !body_error.has_value(); }
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // From the start of a request until its reply has been read in full,
  // redirects included.
  std::chrono::milliseconds total_timeout = std::chrono::seconds(120);
  // Certificates to trust instead of the system's (tests with a private CA).
  std::optional<std::filesystem::path> ca_file;
  int max_redirects = 10;
};

// A series of requests sent one at a time (concurrent callers wait for each
// other), reusing connections.
class HttpSession {
 public:
  virtual ~HttpSession() = default;
  // Fails with a one-line description when the request cannot be sent or no
  // reply head arrives: a bad address or header, a refused connection, a TLS
  // failure, the time-out. Texts never hold the request's address, headers or
  // body.
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A new session; fails when the client cannot be built.
  virtual Result<std::unique_ptr<HttpSession>> session(const HttpClientOptions& options) = 0;
  // One request on a session of its own.
  Result<HttpResponse> send(const HttpRequest& request, const HttpClientOptions& options = {});
};

// "404 Not Found"; "599 <unknown status code>" for a code without a standard
// reason phrase.
std::string http_status_text(int status);
// The standard reason phrase, or empty.
std::string_view http_reason_phrase(int status);

// Whether a header name is an HTTP token and a value holds no control byte
// (tab allowed).
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

}  // namespace quorlin::platform
