/*
 * Gives the platform's HTTP sessions on libcurl. CurlHttpClient::session sets up libcurl once per
 * process, creates one easy handle and merges the client's Config into the session's options.
 * CurlSession::send checks the request, then builds one BodySource from its body: bytes in memory,
 * a range of a file, or a reader. It then loops over redirect hops until the deadline. For each
 * hop, perform resets and configures the shared handle, and on_header and on_body fill an
 * Exchange. Redirects are followed here rather than by libcurl, so the rules on credentials and
 * methods apply at each hop. A mutex makes concurrent send calls on one session take turns.
 */
#include "platform/linux/curl_http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/text.h"
#include "util/url.h"

namespace quorlin::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// libcurl's global set-up (which sets up its TLS library) happens when the
// first request is prepared, not when the client is made: a process that
// never makes a request never pays for it. Thread-safe.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One line, no control bytes.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each control byte becomes a space and trailing spaces are then cut: "bad\r\n" becomes "bad".
  for (unsigned char c : s) out.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// ASCII-only case-insensitive equality; strings of different lengths are unequal without comparing
// bytes.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (text::ascii_lower(a[i]) != text::ascii_lower(b[i])) return false;
  }
  return true;
}

// A method must be a token, the same character rule as a header name, so it cannot carry spaces or
// line breaks into the request line.
bool is_method_token(std::string_view m) { return is_valid_header_name(m); }

// Owns a libcurl header list. A failed append leaves `list` as it was, so the destructor still
// frees every line added before.
struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// Sole owner of a descriptor: copying is deleted so it is never closed twice, and reset closes any
// previous one.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The request body as libcurl reads it.
struct BodySource {
  const std::string* bytes = nullptr;  // memory body
  const HttpBodyReader* reader = nullptr;  // produced body
  int fd = -1;                         // file body
  std::uint64_t offset = 0;            // file offset of the body's first byte
  std::uint64_t length = 0;
  std::uint64_t pos = 0;
  std::optional<std::string> error;
};

size_t read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* src = static_cast<BodySource*>(user);
  // Asks for no more than remains: with length 10, pos 8 and a 16384-byte buffer, want is 2.
  std::uint64_t want = std::min<std::uint64_t>(size * count, src->length - src->pos);
  if (want == 0) return 0;
  if (src->bytes) {
    std::memcpy(buffer, src->bytes->data() + src->pos, want);
    src->pos += want;
    return want;
  }
  if (src->reader) {
    auto got = src->reader->read(src->pos, buffer, static_cast<std::size_t>(want));
    // A reader that gives nothing, or more than asked, aborts the transfer. The message is kept
    // for send, since libcurl reports only a generic abort.
    if (!got || *got == 0 || *got > want) {
      src->error = got ? std::string("the request body ended early") : got.error();
      return CURL_READFUNC_ABORT;
    }
    src->pos += *got;
    return *got;
  }
  // pread reads at offset + pos without moving the descriptor's own offset, so a rewind only has
  // to change pos. EINTR retries.
  ssize_t got;
  do {
    got = ::pread(src->fd, buffer, want, static_cast<off_t>(src->offset + src->pos));
  } while (got < 0 && errno == EINTR);
  // Zero bytes means the file became shorter than the length fstat allowed.
  if (got <= 0) {
    src->error = got == 0 ? std::string("the request body file ended early")
                          : std::string("cannot read the request body file: ") + std::strerror(errno);
    return CURL_READFUNC_ABORT;
  }
  src->pos += static_cast<std::uint64_t>(got);
  return static_cast<size_t>(got);
}

int seek_body(void* user, curl_off_t offset, int origin) {
  auto* src = static_cast<BodySource*>(user);
  // Only absolute positions from 0 to length are accepted when libcurl rewinds to send the body
  // again; anything else makes the rewind fail.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > src->length) return CURL_SEEKFUNC_FAIL;
  src->pos = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one exchange (one hop of a redirect chain) collects.
struct Exchange {
  HttpResponse response;
  bool head_complete = false;  // the final (non-1xx) head has been read whole
  bool discard_body = false;   // a redirect's body
  const HttpRequest* request = nullptr;
  // Bytes of the body accepted so far, checked against max_body_bytes.
  std::uint64_t received = 0;
  std::optional<std::string> body_error;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line such as "HTTP/1.1 204 No Content" yields 204 from the digits after the first
  // space. The loop stops once the value passes 999, so it cannot grow without bound.
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim 1xx reply): start over.
    ex->response.headers.clear();
    ex->head_complete = false;
    auto sp = line.find(' ');
    ex->response.status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        ex->response.status = ex->response.status * 10 + (line[i] - '0');
        if (ex->response.status > 999) break;
      }
    }
    // Every branch returns the full size: a smaller count would make libcurl abort the transfer.
    return size * count;
  }
  if (line.empty()) {
    // A blank line after a 1xx head does not complete it; the next status line starts the final
    // head over.
    if (ex->response.status >= 200) {
      ex->head_complete = true;
      ex->discard_body = is_redirect_status(ex->response.status) && ex->response.headers.contains("location");
    }
    return size * count;
  }
  auto colon = line.find(':');
  // A line without a colon is skipped rather than failing the response.
  if (colon == std::string_view::npos) return size * count;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ex->response.headers.add(std::string(name), std::string(value));
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  // A redirect's body is swallowed and not counted against the limit.
  if (ex->discard_body) return n;
  const HttpRequest& req = *ex->request;
  // Checked before accepting the chunk: with a limit of 100, 90 received and 20 arriving, 110 >
  // 100 fails. Returning 0 makes libcurl stop with a write error.
  if (req.max_body_bytes && ex->received + n > *req.max_body_bytes) {
    ex->body_error = "the response body is larger than " + std::to_string(*req.max_body_bytes) + " bytes";
    return 0;
  }
  ex->received += n;
  // With a sink the body is streamed to it and response.body stays empty.
  if (req.sink) {
    if (!req.sink(std::string_view(data, n))) {
      ex->body_error = "the response body was refused by its receiver";
      return 0;
    }
    return n;
  }
  ex->response.body.append(data, n);
  return n;
}

// The state a redirect chain carries from hop to hop.
struct Hop {
  std::string method;
  std::string url;
  HttpHeaders headers;
  bool with_body = true;
};

// One easy handle serves every hop and every send of the session. mu_ serializes sends because a
// handle must not be used by two threads at once.
class CurlSession final : public HttpSession {
 public:
  CurlSession(CURL* easy, HttpClientOptions options) : easy_(easy), options_(std::move(options)) {}
  ~CurlSession() override { curl_easy_cleanup(easy_); }

  Result<HttpResponse> send(const HttpRequest& request) override {
    std::lock_guard lock(mu_);
    if (!is_method_token(request.method)) return fail("invalid request method");
    for (const auto& h : request.headers.fields()) {
      if (!is_valid_header_name(h.name)) return fail("invalid header name");
      if (!is_valid_header_value(h.value)) return fail("invalid value of header " + h.name);
    }
    auto parsed = url::Url::parse(request.url);
    if (!parsed) return fail("invalid URL");
    if (parsed->scheme() != "http" && parsed->scheme() != "https") return fail("unsupported URL scheme");

    FileDescriptor file;
    BodySource body;
    if (const auto* bytes = std::get_if<std::string>(&request.body)) {
      body.bytes = bytes;
      body.length = bytes->size();
    } else if (const auto* range = std::get_if<HttpFileRange>(&request.body)) {
      int fd;
      do {
        fd = ::open(range->path.c_str(), O_RDONLY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) return fail(std::string("cannot open the request body file: ") + std::strerror(errno));
      file.reset(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return fail(std::string("cannot read the request body file: ") + std::strerror(errno));
      auto size = static_cast<std::uint64_t>(st.st_size);
      // Compared as length > size - offset so the sum cannot overflow: with size 100, offset 90
      // and length 20, 20 > 10 fails.
      if (range->offset > size || range->length > size - range->offset) {
        return fail("the request body range lies outside its file");
      }
      body.fd = fd;
      body.offset = range->offset;
      body.length = range->length;
    } else if (const auto* reader = std::get_if<HttpBodyReader>(&request.body)) {
      if (!reader->read) return fail("the request body has no reader");
      body.reader = reader;
      body.length = reader->length;
    }

    // One deadline covers the whole redirect chain; each hop gets only what is left of it.
    auto deadline = SteadyClock::now() + options_.total_timeout;
    Hop hop{request.method, std::string(parsed->href()), request.headers,
            !std::holds_alternative<std::monostate>(request.body)};
    for (int redirects = 0;; ++redirects) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return fail("the request timed out");
      // Each hop sends the body from its first byte.
      body.pos = 0;
      body.error.reset();
      Exchange ex;
      ex.request = &request;
      char errbuf[CURL_ERROR_SIZE] = {0};
      auto set = perform(hop, body, ex, left, errbuf);
      if (!set) return fail(set.error());
      CURLcode code = *set;
      // Without a complete head there is no response to return. A body-reading error is preferred
      // over libcurl's generic code for the aborted read.
      if (!ex.head_complete) {
        if (body.error) return fail(*body.error);
        return fail(describe(code, errbuf));
      }
      // A head that arrived whole is still returned after a failed transfer, with the failure in
      // body_error; on_body's own message is preferred.
      if (code != CURLE_OK) {
        ex.response.body_error = ex.body_error ? *ex.body_error : describe(code, errbuf);
      }
      char* effective = nullptr;
      curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
      ex.response.url = effective ? effective : hop.url;
      if (!ex.discard_body) return std::move(ex.response);

      // A redirect.
      if (code != CURLE_OK) return fail(describe(code, errbuf));
      // With max_redirects 0, the first redirect already fails.
      if (redirects >= options_.max_redirects) return fail("too many redirects");
      char* location = nullptr;
      // libcurl resolves Location against the current URL even though it does not follow it.
      curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location);
      std::optional<url::Url> next = location ? url::Url::parse(location) : std::nullopt;
      if (!next) return fail("redirect to an invalid URL");
      if (next->scheme() != "http" && next->scheme() != "https") return fail("redirect to an unsupported URL scheme");
      auto from = url::Url::parse(hop.url);
      // A change of origin, or a current URL that no longer parses, drops credential headers
      // before the next hop.
      if (!from || from->origin() != next->origin()) drop_credentials(hop.headers, request.credential_headers);
      int status = ex.response.status;
      // Method rewrite: 303 turns anything but HEAD into GET, and 301 or 302 turn only POST into
      // GET. 307 and 308 keep the method and body.
      if ((status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST")) {
        hop.method = "GET";
        hop.with_body = false;
        drop_header(hop.headers, "content-type");
        drop_header(hop.headers, "content-length");
      }
      hop.url = std::string(next->href());
    }
  }

 private:
  // Rebuilds the list without the name, compared case-insensitively, keeping the order of the
  // others.
  static void drop_header(HttpHeaders& headers, std::string_view name) {
    HttpHeaders kept;
    for (const auto& h : headers.fields()) {
      if (!iequals(h.name, name)) kept.add(h.name, h.value);
    }
    headers = std::move(kept);
  }

  static void drop_credentials(HttpHeaders& headers, const std::vector<std::string>& extra) {
    // These three are always dropped, plus any names the request lists as credentials.
    for (std::string_view n : {"authorization", "cookie", "proxy-authorization"}) drop_header(headers, n);
    for (const auto& n : extra) drop_header(headers, n);
  }

  // The error buffer's detail is preferred when libcurl filled it, and is made one line.
  static std::string describe(CURLcode code, const char* errbuf) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return one_line(text);
  }

  Result<CURLcode> perform(const Hop& hop, BodySource& body, Exchange& ex, std::chrono::milliseconds left,
                           char* errbuf) {
    // Clears the options of the previous hop, such as NOBODY or CUSTOMREQUEST. curl_easy_reset
    // keeps the handle's live connections and caches.
    curl_easy_reset(easy_);
    CurlSlist headers;
    bool has_content_type = false;
    for (const auto& h : hop.headers.fields()) {
      if (iequals(h.name, "content-type")) has_content_type = true;
      // An empty value is sent as "Name;" (libcurl's form for an empty field).
      if (!headers.append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return fail("out of memory");
    }
    // An empty "Expect:" stops libcurl from adding its own Expect header. An empty "Content-Type:"
    // stops it from adding a default one when the caller gave none.
    if (!headers.append("Expect:")) return fail("out of memory");
    if (!has_content_type && !headers.append("Content-Type:")) return fail("out of memory");

    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed in send, where credential and method rules apply.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // No signals for timeouts, since sessions run on arbitrary threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);

    // POST, PUT and PATCH always upload. Without a body of their own, the source becomes an empty
    // string so that a zero-length body is sent.
    bool send_body = hop.with_body || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
    if (hop.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (send_body) {
      static const std::string kEmpty;
      if (!hop.with_body) {
        // This overwrites send's BodySource. with_body never becomes true again, so later hops
        // need nothing from it.
        body = BodySource{};
        body.bytes = &kEmpty;
      }
      // UPLOAD sends PUT; CUSTOMREQUEST swaps in the real verb for POST, PATCH or any other method
      // that carries a body.
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.length));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, read_body);
      curl_easy_setopt(e, CURLOPT_READDATA, &body);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, seek_body);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &body);
      if (hop.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    CURLcode code = curl_easy_perform(e);
    // The header list dies here: detach it from the handle first.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    return code;
  }

  std::mutex mu_;
  CURL* easy_;
  HttpClientOptions options_;
};

}  // namespace

CurlHttpClient::CurlHttpClient() : CurlHttpClient(Config{}) {}

CurlHttpClient::CurlHttpClient(Config config) : config_(std::move(config)) {}

Result<std::unique_ptr<HttpSession>> CurlHttpClient::session(const HttpClientOptions& options) {
  global_init();
  CURL* easy = curl_easy_init();
  if (!easy) return fail("cannot create a libcurl handle");
  // The client's CA file applies only when the session names none. The total timeout is capped:
  // asking for 120 s under a 5 s cap gives 5 s.
  HttpClientOptions effective = options;
  if (!effective.ca_file) effective.ca_file = config_.ca_file;
  if (config_.max_total_timeout && effective.total_timeout > *config_.max_total_timeout) {
    effective.total_timeout = *config_.max_total_timeout;
  }
  // The session owns the easy handle from here and frees it in its destructor.
  return std::unique_ptr<HttpSession>(std::make_unique<CurlSession>(easy, std::move(effective)));
}

}  // namespace quorlin::platform
