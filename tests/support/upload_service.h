// A local recording-upload service on 127.0.0.1 for tests and benchmarks:
// it opens sessions with a configurable part size, hands out part addresses
// on itself, takes the parts and answers with entity tags, and checks a
// completion: the order, the tags, and that the reassembled bytes equal the
// original file. Every request is recorded.
//
// A part's body is not kept: the service keeps its size and a 128-bit XXH3
// digest, taken as the body arrives, and a completion compares them with the
// same ranges of the original. So the service costs little beside the client
// it serves (no disk writes, a digest at memory speed), and a benchmark
// measures the client rather than the service.
//
// Faults are scripted per endpoint and used up in order, one per request:
// statuses (404, 500, 503, 599...), error bodies in other charsets or with
// byte-order marks, answers held back past the client's time-out, replies cut
// off mid-body, malformed JSON, part lists that omit, repeat or invent
// numbers, missing or odd entity tags.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/local_http_server.h"

namespace quorlin::test_support {

class UploadService {
 public:
  enum class Endpoint { kCreate, kPartUrls, kPart, kComplete };

  struct Fault {
    int status = 0;            // answer with this status instead
    std::string body;          // ... and this body
    std::string content_type;  // ... of this type (none when empty)
    // Hold the answer back this long (past the client's time-out).
    std::chrono::milliseconds delay{0};
    // Answer the head of a success, then cut the connection mid-body.
    bool cut = false;
    // Replace the body of a successful JSON answer (malformed JSON...).
    std::optional<std::string> json;
    // Part-URL lists: leave out, repeat or add these numbers.
    std::set<std::uint32_t> omit, repeat;
    std::vector<std::uint32_t> invent;
    // Parts: answer this ETag value, or none at all.
    std::optional<std::string> etag;
    bool no_etag = false;
  };

  struct Recorded {
    std::string method;
    std::string target;  // as sent: path and query, percent-encoded
    std::string path;    // decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // empty for part uploads (see body_size)
    std::size_t body_size = 0;
    std::optional<std::string> header(const std::string& name) const;
  };

  struct Completion {
    std::string session;
    bool verified = false;  // the reassembled bytes equal the original
    std::string body;       // the complete request's body
  };

  UploadService();
  ~UploadService();

  void start();
  void stop();
  std::string base() const { return http_.base(); }

  // The part size of the next sessions, and their ids ("{prefix}{n}").
  void set_part_size(std::uint64_t size);
  void set_session_prefix(std::string prefix);
  // The file a completion must reassemble.
  void expect_file(std::filesystem::path original);
  void add_fault(Endpoint endpoint, Fault fault);
  // Opens a session without a request (for benchmarks); its id.
  std::string open_session(std::uint64_t file_size);
  // Ends the hold of the answer to every request recorded so far.
  void release();

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(std::string_view method, std::string_view path_prefix) const;
  std::vector<Completion> completions() const;
  std::size_t sessions_created() const;
  // Part numbers stored for a session, each with the times it was received.
  std::map<std::uint32_t, int> parts_received(const std::string& session) const;
  void clear_requests();

 private:
  struct Part {
    std::string etag;
    std::uint64_t size = 0;
    std::pair<std::uint64_t, std::uint64_t> digest;  // XXH3-128, low and high half
  };
  struct Session {
    std::uint64_t part_size = 0;
    std::uint64_t file_size = 0;
    std::map<std::uint32_t, Part> parts;
    std::map<std::uint32_t, int> received;
  };

  std::optional<Fault> next_fault(Endpoint endpoint);
  // `releases` is the count of releases when the request was recorded.
  bool apply_fault(const std::optional<Fault>& fault, int releases, httplib::Response& res);
  // Records a request; answers the count of releases so far.
  int record(const httplib::Request& req, bool keep_body);
  void on_create(const httplib::Request& req, httplib::Response& res);
  void on_part_urls(const httplib::Request& req, httplib::Response& res);
  void on_part(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read);
  void on_complete(const httplib::Request& req, httplib::Response& res);
  bool verify(const std::string& session, const std::vector<std::pair<std::uint32_t, std::string>>& parts,
              std::string& why);

  LocalHttpServer http_;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  int releases_ = 0;
  std::uint64_t part_size_ = 5 * 1024 * 1024;
  std::string prefix_ = "rec-";
  std::optional<std::filesystem::path> original_;
  std::map<Endpoint, std::deque<Fault>> faults_;
  std::map<std::string, Session> sessions_;
  std::vector<Recorded> requests_;
  std::vector<Completion> completions_;
  int next_session_ = 1;
};

}  // namespace quorlin::test_support
