// The libcurl client against real local servers.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <thread>
#include <mutex>

#include "platform/linux/curl_http_client.h"
#include "support/local_http_server.h"
#include "support/raw_http_server.h"
#include "support/temp_dir.h"

namespace quorlin::platform {
namespace {

using test_support::LocalHttpServer;

// What a handler saw of one request.
struct Seen {
  // Method, path and body are copied out of the request so the test can read them after the
  // handler has returned; has tells a missing header from one sent empty, which get cannot, since
  // get answers "" for both.
  std::string method, path, body;
  httplib::Headers headers;
  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Handlers run on the server's threads, so add and size take mu; the tests read seen directly only
// after send has returned.
struct Recorder {
  std::mutex mu;
  std::vector<Seen> seen;
  void add(const httplib::Request& r) {
    std::lock_guard lock(mu);
    seen.push_back({r.method, r.path, r.body, r.headers});
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// A gate that handlers wait on until the test opens it.
struct Gate {
  // Handlers block on the gate until the test opens it. The predicate in wait covers a release
  // that comes before the wait, and spurious wakeups.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  // open is set under the lock before the notify, so a handler arriving later passes at once.
  // Nothing resets it: once released, the gate stays open for the rest of the test.
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

class HttpClientTest : public ::testing::Test {
 protected:
  // Every route is registered before srv.start(), so the first request already finds them.
  void SetUp() override {
    // The echo handler records the request and answers 201, an X-Answer header and "reply:" plus
    // the body, so one call checks status, headers and body round trip.
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      rec.add(req);
      res.status = 201;
      res.set_header("X-Answer", "42");
      res.set_content("reply:" + req.body, "text/plain");
    };
    srv.server().Post("/echo", echo);
    srv.server().Put("/echo", echo);
    srv.server().Get("/echo", echo);
    // The head of this answer is held back until the gate opens, so a client with a short
    // total_timeout gives up before any status arrives.
    srv.server().Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      gate.wait();
      res.set_content("late", "text/plain");
    });
    // The status 503 and the 7-byte "partial" chunk go out at offset 0; the next call of the
    // provider waits on the gate, so the timeout falls inside the body.
    srv.server().Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("partial", 7);
          return true;
        }
        gate.wait();
        sink.done();
        return true;
      });
    });
    srv.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "application/octet-stream");
    });
    srv.start();
  }
  // The gate is released before the server stops, so no handler is still blocked in wait while
  // srv.stop runs.
  void TearDown() override {
    gate.release();
    srv.stop();
  }

  HttpRequest request(std::string method, std::string path) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = srv.base() + path;
    return r;
  }

  // Handlers capture this and use rec and gate; TearDown stops srv before any member is destroyed.
  LocalHttpServer srv;
  Recorder rec;
  Gate gate;
  CurlHttpClient client;
};

TEST_F(HttpClientTest, SendsExactBodyAndHeadersAndReadsTheReply) {
  auto r = request("POST", "/echo");
  // The length 10 keeps the embedded NUL: "a", NUL and "b" are 3 bytes, and {"x":1} is 7 more.
  r.body = std::string("a\0b{\"x\":1}", 10);
  r.headers.add("authorization", "Bearer t");
  r.headers.add("x-organization-id", "");
  auto res = client.send(r);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "reply:" + std::string("a\0b{\"x\":1}", 10));
  // Response header lookup ignores case: the server's X-Answer is found as both "x-answer" and
  // "X-ANSWER".
  ASSERT_NE(res->headers.find("x-answer"), nullptr);
  EXPECT_EQ(*res->headers.find("X-ANSWER"), "42");
  EXPECT_TRUE(res->body_complete());
  ASSERT_EQ(rec.size(), 1u);
  const Seen& s = rec.seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.get("Authorization"), "Bearer t");
  // The server sees the exact length, and the client adds neither an Expect nor a Content-Type
  // header to the body.
  EXPECT_EQ(s.get("Content-Length"), "10");
  EXPECT_FALSE(s.has("Expect"));
  EXPECT_FALSE(s.has("Content-Type"));
}

TEST_F(HttpClientTest, StreamsABodyFromAFileRange) {
  test_support::TempDir dir;
  std::string data;
  // The bytes cycle a to z, so a range read from the wrong offset compares unequal.
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  test_support::write_file(dir.path() / "f", data);
  auto r = request("PUT", "/echo");
  // The body is 250000 bytes of the file starting at offset 1000, streamed from disk.
  r.body = HttpFileRange{dir.path() / "f", 1000, 250000};
  auto res = client.send(r);
  ASSERT_TRUE(res.ok()) << res.error();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec.seen[0].method, "PUT");
  EXPECT_EQ(rec.seen[0].body, data.substr(1000, 250000));
  EXPECT_FALSE(rec.seen[0].has("Expect"));
  EXPECT_FALSE(rec.seen[0].has("Content-Type"));

  // 299999 + 2 = 300001 is past the 300000-byte file, so send refuses it before connecting: rec
  // still holds one request.
  r.body = HttpFileRange{dir.path() / "f", 299999, 2};
  auto outside = client.send(r);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "the request body range lies outside its file");
  EXPECT_EQ(rec.size(), 1u);
}

TEST_F(HttpClientTest, SendsABodyFromAReaderAndEndsWithItsFailure) {
  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  // A reader that hands out at most 7000 bytes at a time and fails from
  // byte `fail_at` on.
  auto reader = [&](std::uint64_t length, std::uint64_t fail_at) {
    // Each read answers at most min(size, 7000, bytes left) from pos. If every read is granted
    // 7000 bytes with fail_at 100000, positions go 0, 7000, …, 98000, and the read at 105000
    // fails.
    return HttpBodyReader{length, [&data, fail_at](std::uint64_t pos, char* buffer,
                                                   std::size_t size) -> Result<std::size_t> {
                            if (pos >= fail_at) return fail(std::string("read failed: disk on fire"));
                            std::size_t n = std::min<std::size_t>({size, 7000, data.size() - pos});
                            std::memcpy(buffer, data.data() + pos, n);
                            return n;
                          }};
  };
  auto r = request("PUT", "/echo");
  // fail_at equals the length, so no read fails; Content-Length comes from the reader's declared
  // length of 300000.
  r.body = reader(data.size(), data.size());
  auto res = client.send(r);
  ASSERT_TRUE(res.ok()) << res.error();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec.seen[0].body, data);
  EXPECT_EQ(rec.seen[0].get("Content-Length"), "300000");

  // The reader's own failure text becomes send's error, even though part of the body was already
  // sent.
  r.body = reader(data.size(), 100000);  // part of the body has gone out
  auto failed = client.send(r);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "read failed: disk on fire");
}

TEST_F(HttpClientTest, RefusesBadInputBeforeSending) {
  struct Case {
    std::string url, header_name, header_value, error;
  };
  // Each case breaks one thing: a value with CRLF or a NUL, a name with a space, a scheme other
  // than http(s), or an unparseable URL. rec staying at 0 shows none reached the server.
  const std::vector<Case> cases = {
      {srv.base() + "/echo", "x-a", "v\r\nInjected: 1", "invalid value of header x-a"},
      {srv.base() + "/echo", "x-a", std::string("v\0w", 3), "invalid value of header x-a"},
      {srv.base() + "/echo", "x a", "v", "invalid header name"},
      {"ftp://127.0.0.1/x", "x-a", "v", "unsupported URL scheme"},
      {"file:///etc/passwd", "x-a", "v", "unsupported URL scheme"},
      {"not a url", "x-a", "v", "invalid URL"},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = "POST";
    r.url = c.url;
    r.headers.add(c.header_name, c.header_value);
    auto res = client.send(r);
    ASSERT_FALSE(res.ok()) << c.url;
    EXPECT_EQ(res.error(), c.error);
  }
  EXPECT_EQ(rec.size(), 0u);
}

TEST_F(HttpClientTest, TimeOutBeforeTheHeadIsAFailure) {
  HttpClientOptions opts;
  opts.total_timeout = std::chrono::milliseconds(300);
  // The query carries X-Signature=secret: the error must leave it out and stay on one line.
  auto r = request("GET", "/slow-head?X-Signature=secret");
  auto res = client.send(r, opts);
  // Released only after send returns, so the handler can finish before TearDown.
  gate.release();
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().find("timed out"), std::string::npos) << res.error();
  EXPECT_EQ(res.error().find("secret"), std::string::npos);
  EXPECT_EQ(res.error().find('\n'), std::string::npos);
}

// A timeout after the head is not a failure: the status and the bytes so far are kept, marked
// incomplete.
TEST_F(HttpClientTest, TimeOutInTheBodyKeepsTheStatus) {
  HttpClientOptions opts;
  opts.total_timeout = std::chrono::milliseconds(300);
  auto res = client.send(request("GET", "/slow-body"), opts);
  gate.release();
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 503);
  EXPECT_FALSE(res->body_complete());
  EXPECT_EQ(res->body, "partial");
}

TEST_F(HttpClientTest, SinkAndSizeLimit) {
  auto r = request("GET", "/big");
  std::size_t got = 0;
  // With a sink, chunks go to it and body stays empty; returning true keeps the transfer going.
  r.sink = [&](std::string_view chunk) {
    got += chunk.size();
    return true;
  };
  auto res = client.send(r);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_TRUE(res->body_complete());
  EXPECT_EQ(got, 100000u);
  EXPECT_TRUE(res->body.empty());

  // 5000 is below the 100000-byte answer: send still succeeds with status 200, but body_error
  // names the limit.
  r.max_body_bytes = 5000;
  res = client.send(r);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 200);
  ASSERT_FALSE(res->body_complete());
  EXPECT_EQ(*res->body_error, "the response body is larger than 5000 bytes");
}

TEST_F(HttpClientTest, RefusedConnectionIsOneLine) {
  // The address comes from a server that has already stopped, so the connection is refused; the
  // error must be non-empty and a single line.
  LocalHttpServer closed;
  closed.start();
  std::string base = closed.base();
  closed.stop();
  HttpRequest r;
  r.url = base + "/x";
  auto res = client.send(r);
  ASSERT_FALSE(res.ok());
  EXPECT_FALSE(res.error().empty());
  EXPECT_EQ(res.error().find('\n'), std::string::npos);
}

// Counts the allocations libcurl makes through the callbacks it was set up
// with.
std::atomic<int> curl_allocations{0};
void* counted_malloc(size_t n) {
  ++curl_allocations;
  return std::malloc(n);
}
void* counted_realloc(void* p, size_t n) {
  ++curl_allocations;
  return std::realloc(p, n);
}
char* counted_strdup(const char* s) {
  ++curl_allocations;
  return ::strdup(s);
}
void* counted_calloc(size_t n, size_t size) {
  ++curl_allocations;
  return std::calloc(n, size);
}

// Ends the process with 1 when libcurl had been set up before this probe,
// else 0. Memory callbacks take effect only in libcurl's global set-up (a
// later call just counts), so libcurl allocates through them exactly when
// the set-up had not happened before.
[[noreturn]] void exit_with_libcurl_state() {
  curl_global_init_mem(CURL_GLOBAL_DEFAULT, counted_malloc, std::free, counted_realloc, counted_strdup,
                       counted_calloc);
  CURL* easy = curl_easy_init();
  // An easy handle allocates, so a count of zero means the callbacks never took effect, that is,
  // global set-up had already run.
  const bool set_up_before = curl_allocations.load() == 0;
  curl_easy_cleanup(easy);
  // _Exit skips destructors and atexit handlers, so the exit code alone carries the answer.
  std::_Exit(set_up_before ? 1 : 0);
}

// libcurl's global set-up waits for the first session. Each case runs in a
// fresh process (a "threadsafe" death test re-executes the program), with
// libcurl untouched.
TEST(HttpClientStart, LibcurlIsSetUpAtTheFirstSessionNotWhenTheClientIsMade) {
  // Threadsafe death tests re-execute the binary and run only this test in the child, so each
  // child starts with libcurl untouched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CurlHttpClient client;
        exit_with_libcurl_state();
      },
      ::testing::ExitedWithCode(0), "");
  // Opening a session sets libcurl up before the probe runs, so the probe answers 1; exit code 3
  // marks a session that could not be opened.
  EXPECT_EXIT(
      {
        CurlHttpClient client;
        if (!client.session(HttpClientOptions{})) std::_Exit(3);
        exit_with_libcurl_state();
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(HttpRedirects, CredentialsStayWithTheirOrigin) {
  LocalHttpServer other;
  Recorder other_rec;
  other.server().Post("/land", [&](const httplib::Request& req, httplib::Response& res) {
    other_rec.add(req);
    res.set_content("landed", "text/plain");
  });
  other.server().Get("/land", [&](const httplib::Request& req, httplib::Response& res) {
    other_rec.add(req);
    res.set_content("landed", "text/plain");
  });
  other.start();

  LocalHttpServer first;
  Recorder first_rec;
  first.server().Post("/same", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/echo");
  });
  first.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    first_rec.add(req);
    res.set_content("ok", "text/plain");
  });
  first.server().Post("/cross", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", other.base() + "/land");
  });
  first.server().Post("/see-other", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", other.base() + "/land");
  });
  first.server().Post("/ftp", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "ftp://127.0.0.1/x");
  });
  first.server().Post("/loop", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/loop");
  });
  first.start();

  CurlHttpClient client;
  // Each post sends a bearer token, x-organization-id listed as a credential header, and a JSON
  // content type.
  auto post = [&](const std::string& path) {
    HttpRequest r;
    r.method = "POST";
    r.url = first.base() + path;
    r.body = std::string("{}");
    r.headers.add("Authorization", "Bearer secret");
    r.headers.add("x-organization-id", "org");
    r.headers.add("content-type", "application/json");
    r.credential_headers = {"x-organization-id"};
    return client.send(r);
  };

  // A same-origin 307 keeps the method, the body and every credential.
  auto same = post("/same");
  ASSERT_TRUE(same.ok()) << same.error();
  ASSERT_EQ(first_rec.seen.size(), 1u);
  EXPECT_EQ(first_rec.seen[0].get("Authorization"), "Bearer secret");
  EXPECT_EQ(first_rec.seen[0].get("x-organization-id"), "org");
  EXPECT_EQ(first_rec.seen[0].body, "{}");

  // A 307 to another origin keeps the method and body but drops Authorization and the listed
  // credential header.
  auto cross = post("/cross");
  ASSERT_TRUE(cross.ok()) << cross.error();
  EXPECT_EQ(cross->body, "landed");
  ASSERT_EQ(other_rec.seen.size(), 1u);
  EXPECT_EQ(other_rec.seen[0].method, "POST");
  EXPECT_EQ(other_rec.seen[0].body, "{}");
  EXPECT_FALSE(other_rec.seen[0].has("Authorization"));
  EXPECT_FALSE(other_rec.seen[0].has("x-organization-id"));

  // A 303 becomes a GET with no body and no Content-Type.
  auto see_other = post("/see-other");
  ASSERT_TRUE(see_other.ok()) << see_other.error();
  ASSERT_EQ(other_rec.seen.size(), 2u);
  EXPECT_EQ(other_rec.seen[1].method, "GET");
  EXPECT_EQ(other_rec.seen[1].body, "");
  EXPECT_FALSE(other_rec.seen[1].has("Content-Type"));

  auto ftp = post("/ftp");
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error(), "redirect to an unsupported URL scheme");

  // /loop redirects to itself, so the client's redirect limit ends it.
  auto loop = post("/loop");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error(), "too many redirects");
}

TEST(HttpRawExchange, EmptyHeaderValuesAndDroppedConnections) {
  // The raw server answers with the handler's text as given; an empty reply for /drop closes the
  // connection without an answer.
  test_support::RawHttpServer raw([](const std::string& req) -> std::string {
    if (req.find("/drop") != std::string::npos) return {};
    return "HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nContent-Length: 2\r\n\r\nok";
  });
  CurlHttpClient client;
  HttpRequest r;
  r.method = "PUT";
  r.url = raw.base() + "/part";
  r.body = std::string("abc");
  r.headers.add("x-organization-id", "");
  auto res = client.send(r);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(*res->headers.find("etag"), "\"e1\"");
  auto seen = raw.requests();
  ASSERT_EQ(seen.size(), 1u);
  // An empty value is still sent, as the name and colon with nothing after them.
  EXPECT_NE(seen[0].find("\r\nx-organization-id:\r\n"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("\r\nContent-Length: 3\r\n"), std::string::npos);
  EXPECT_EQ(seen[0].find("Expect"), std::string::npos);
  EXPECT_EQ(seen[0].find("Content-Type"), std::string::npos);
  // The three body bytes follow the blank line directly.
  EXPECT_TRUE(seen[0].ends_with("\r\n\r\nabc"));

  r.url = raw.base() + "/drop";
  auto dropped = client.send(r);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().find('\n'), std::string::npos);
}

// Certificates are always verified: a private CA's server is refused until
// its certificate is given as the CA file.
TEST(HttpTls, VerificationIsAlwaysOn) {
  test_support::TempDir dir("quorlin-tls");
  std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  // bind_to_any_port picks a free port; the test then spins until the server thread is listening.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  HttpRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(port) + "/hello";
  CurlHttpClient client;
  // Default trust does not include the private certificate, so the first send fails.
  auto refused = client.send(r);
  EXPECT_FALSE(refused.ok());
  HttpClientOptions trusted;
  trusted.ca_file = cert;
  auto ok = client.send(r, trusted);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->body, "secure");
  // A ca_file given when the client is made applies to sends that pass no options.
  CurlHttpClient with_default({.ca_file = cert, .max_total_timeout = std::nullopt});
  EXPECT_TRUE(with_default.send(r).ok());

  server.stop();
  thread.join();
}

TEST(HttpStatusText, ReasonPhrases) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  // A code with no known phrase gets a placeholder after the number.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace quorlin::platform
