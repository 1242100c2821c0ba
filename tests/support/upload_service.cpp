/*
 * Runs a fake multipart recording-upload API on a local HTTP server. A create request opens a
 * session. A part-urls request lists PUT addresses that point back at this server. Each PUT body
 * is streamed through an XXH3-128 digest and stored as a size, a digest and an entity tag. A
 * complete request checks the listed parts against the session and, when a file is expected,
 * against that file's bytes. Every handler records its request first, then takes the next scripted
 * fault for its endpoint, which can hold the answer until release() or stop(), replace the status,
 * or alter the success answer. Sessions, faults, records, the release count and the stopping flag
 * all sit behind mu_, and stop_cv_ wakes held handlers.
 */
#include "support/upload_service.h"

#include <xxhash.h>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

namespace quorlin::test_support {

namespace fs = std::filesystem;

// Lowers both sides on every comparison, so "ETag" and "etag" match; the first match in recorded
// order wins, and no match gives nullopt.
std::optional<std::string> UploadService::Recorded::header(const std::string& name) const {
  auto lower = [](std::string s) {
    // The cast to unsigned char before tolower keeps bytes above 0x7F defined when char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return std::nullopt;
}

namespace {

// Deleter that lets unique_ptr free the XXH3 state with the library's own free function.
struct DigestState {
  void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

// An XXH3-128 digest taken in pieces.
class Digest {
 public:
  // A null state from the library becomes bad_alloc, so every constructed Digest has a state, and
  // the reset readies it for a fresh 128-bit hash.
  Digest() : state_(XXH3_createState()) {
    if (!state_) throw std::bad_alloc();
    XXH3_128bits_reset(state_.get());
  }
  void update(const char* data, std::size_t size) { XXH3_128bits_update(state_.get(), data, size); }
  // Reads the digest from a const state, low half first, which is the order stored in Part::digest
  // and compared in verify.
  std::pair<std::uint64_t, std::uint64_t> value() const {
    XXH128_hash_t h = XXH3_128bits_digest(state_.get());
    return {h.low64, h.high64};
  }

 private:
  std::unique_ptr<XXH3_state_t, DigestState> state_;
};

}  // namespace

UploadService::UploadService() {
  auto& s = http_.server();
  // 1 << 34 bytes (16 GiB) is the body limit, so large parts are not refused for length.
  s.set_payload_max_length(std::size_t(1) << 34);
  // The regex groups in these routes become req.matches[1] (session) and req.matches[2] (part
  // number) in the handlers.
  s.Post("/meeting-recordings", [this](const httplib::Request& q, httplib::Response& r) { on_create(q, r); });
  s.Post("/meeting-recordings/(.+)/part-urls",
         [this](const httplib::Request& q, httplib::Response& r) { on_part_urls(q, r); });
  s.Post("/meeting-recordings/(.+)/complete",
         [this](const httplib::Request& q, httplib::Response& r) { on_complete(q, r); });
  // Parts are digested as they arrive, so large uploads take little memory.
  s.Put("/parts/(.+)/([0-9]+)",
        [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& read) {
          // With the ContentReader form the body is not gathered into req.body; on_part pulls it
          // chunk by chunk.
          on_part(q, r, read);
        });
}

// Stopping first wakes any handler held by a delay fault, so it does not wait out its delay.
UploadService::~UploadService() { stop(); }

void UploadService::start() { http_.start(); }

// stopping_ is set under the lock before the notify so a waiter's predicate sees it; it is never
// reset, so any later delay fault returns at once.
void UploadService::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  http_.stop();
}

void UploadService::set_part_size(std::uint64_t size) {
  std::lock_guard lock(mu_);
  part_size_ = size;
}
void UploadService::set_session_prefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}
void UploadService::expect_file(fs::path original) {
  std::lock_guard lock(mu_);
  original_ = std::move(original);
}
// Held handlers compare this count with the one taken when their request was recorded, so any
// increment after that point ends their hold.
void UploadService::release() {
  {
    std::lock_guard lock(mu_);
    ++releases_;
  }
  stop_cv_.notify_all();
}

// Faults queue first-in first-out per endpoint; each request to that endpoint consumes at most
// one.
void UploadService::add_fault(Endpoint endpoint, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[endpoint].push_back(std::move(fault));
}

std::vector<UploadService::Recorded> UploadService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}
// Copies every record under the lock, then filters outside it; the match is a prefix, so "/parts/"
// matches every part of every session.
std::vector<UploadService::Recorded> UploadService::requests_to(std::string_view method,
                                                                std::string_view path_prefix) const {
  std::vector<Recorded> out;
  for (auto& r : requests()) {
    if (r.method == method && r.path.starts_with(path_prefix)) out.push_back(r);
  }
  return out;
}
std::vector<UploadService::Completion> UploadService::completions() const {
  std::lock_guard lock(mu_);
  return completions_;
}
std::size_t UploadService::sessions_created() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}
// Returns a copy, or an empty map for an unknown session.
std::map<std::uint32_t, int> UploadService::parts_received(const std::string& session) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  return it == sessions_.end() ? std::map<std::uint32_t, int>{} : it->second.received;
}
void UploadService::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::optional<UploadService::Fault> UploadService::next_fault(Endpoint endpoint) {
  std::lock_guard lock(mu_);
  // operator[] makes an empty queue for an endpoint never scripted, which then yields nullopt.
  auto& q = faults_[endpoint];
  if (q.empty()) return std::nullopt;
  Fault f = std::move(q.front());
  q.pop_front();
  return f;
}

// Holds back and answers a status fault; true when the fault answered. The
// hold ends with the first release after the request was recorded: one that
// came after a caller saw the request, but before this handler got here,
// counts.
bool UploadService::apply_fault(const std::optional<Fault>& fault, int releases, httplib::Response& res) {
  if (!fault) return false;
  if (fault->delay.count() > 0) {
    std::unique_lock lock(mu_);
    // Wakes on stop, on any release since recording, or after the delay; in every case the fault's
    // status is applied next.
    stop_cv_.wait_for(lock, fault->delay, [&] { return stopping_ || releases_ != releases; });
  }
  // With status 0 the fault only delays or alters the answer; the handler goes on and reads the
  // fault's other fields itself.
  if (fault->status != 0) {
    res.status = fault->status;
    // An empty content type sets the body directly, so no Content-Type is added for it here.
    if (fault->content_type.empty()) {
      res.body = fault->body;
    } else {
      res.set_content(fault->body, fault->content_type.c_str());
    }
    return true;
  }
  return false;
}

// A success answer whose connection is cut after the head.
static void answer_cut(httplib::Response& res) {
  // Promises 1000 bytes, writes 7, then returns false so httplib abandons the connection, and the
  // client sees a head followed by a short body.
  res.set_content_provider(
      1000, "application/json",
      [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("[{\"part", 7);
        return false;
      },
      nullptr);
}

int UploadService::record(const httplib::Request& req, bool keep_body) {
  Recorded r;
  r.method = req.method;
  r.target = req.target;
  r.path = req.path;
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.body_size = req.body.size();
  if (keep_body) r.body = req.body;
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
  // releases_ is read under the same lock as the push. A caller that sees this request in
  // requests() and then calls release() is therefore sure to change the count this handler
  // captured.
  return releases_;
}

void UploadService::on_create(const httplib::Request& req, httplib::Response& res) {
  const int releases = record(req, true);
  auto fault = next_fault(Endpoint::kCreate);
  if (apply_fault(fault, releases, res)) return;
  // Parsing without exceptions turns a malformed body into a discarded value; fileSize then stays
  // 0.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  std::string id;
  std::uint64_t part_size;
  {
    std::lock_guard lock(mu_);
    // With the default prefix the first session is "rec-1", answered with key
    // "recordings/rec-1.ogg" and uploadId "upload-rec-1".
    id = prefix_ + std::to_string(next_session_++);
    // part_size is read under the lock, so the answer matches the stored session even if
    // set_part_size runs at the same time.
    part_size = part_size_;
    Session s;
    s.part_size = part_size;
    // A negative or fractional fileSize is not unsigned and leaves file_size at 0.
    if (body.is_object() && body.contains("fileSize") && body["fileSize"].is_number_unsigned()) {
      s.file_size = body["fileSize"].get<std::uint64_t>();
    }
    sessions_[id] = s;
  }
  // The session already exists here, so a cut or replaced answer still counts in
  // sessions_created().
  if (fault && fault->cut) return answer_cut(res);
  nlohmann::ordered_json out = {{"recordingId", id}, {"key", "recordings/" + id + ".ogg"},
                                {"uploadId", "upload-" + id}, {"partSize", part_size}};
  res.status = 201;
  res.set_content(fault && fault->json ? *fault->json : out.dump(), "application/json");
}

void UploadService::on_part_urls(const httplib::Request& req, httplib::Response& res) {
  const int releases = record(req, true);
  auto fault = next_fault(Endpoint::kPartUrls);
  if (apply_fault(fault, releases, res)) return;
  std::string session = req.matches[1];
  {
    std::lock_guard lock(mu_);
    // The unknown-session check comes before any cut, so a cut fault never hides a 404.
    if (!sessions_.count(session)) {
      res.status = 404;
      res.set_content("{\"error\":\"no such upload\"}", "application/json");
      return;
    }
  }
  if (fault && fault->cut) return answer_cut(res);
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("partNumbers") || !body["partNumbers"].is_array()) {
    res.status = 400;
    res.set_content("{\"error\":\"partNumbers required\"}", "application/json");
    return;
  }
  std::vector<std::uint32_t> numbers;
  for (auto& n : body["partNumbers"]) {
    auto v = n.get<std::uint32_t>();
    // Omit skips a number, repeat adds it again right after itself, and invent appends at the end:
    // [1,2,3] with omit {2}, repeat {3} and invent {9} gives [1,3,3,9].
    if (fault && fault->omit.count(v)) continue;
    numbers.push_back(v);
    if (fault && fault->repeat.count(v)) numbers.push_back(v);
  }
  if (fault) numbers.insert(numbers.end(), fault->invent.begin(), fault->invent.end());
  std::string encoded;
  // Keeps letters, digits, '-' and '_', and turns every other byte into %XX with upper-case hex,
  // so "rec 1" becomes "rec%201" and stays one path segment.
  for (char c : session) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      encoded.push_back(c);
    } else {
      // Four bytes hold '%', two hex digits and the terminating NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      encoded += buf;
    }
  }
  nlohmann::json out = nlohmann::json::array();
  for (auto n : numbers) {
    out.push_back({{"partNumber", n},
                   {"url", base() + "/parts/" + encoded + "/" + std::to_string(n) +
                               "?X-Signature=presigned-secret-" + std::to_string(n)}});
  }
  res.set_content(fault && fault->json ? *fault->json : out.dump(), "application/json");
}

void UploadService::on_part(const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& read) {
  std::string session = req.matches[1];
  auto n = static_cast<std::uint32_t>(std::stoul(req.matches[2]));
  // The body is digested as it arrives; a short one is also kept for the record.
  Digest digest;
  std::string head;
  std::size_t size = 0;
  read([&](const char* data, size_t len) {
    digest.update(data, len);
    // Keeps only the first 4096 bytes: chunks of 3000 and 3000 add 3000 and then 1096.
    if (head.size() < 4096) head.append(data, std::min(len, 4096 - head.size()));
    size += len;
    return true;
  });
  const auto hash = digest.value();
  int releases = 0;
  {
    Recorded r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body_size = size;
    // The body is kept only when all of it fit in head; a larger part leaves body empty with
    // body_size set.
    if (size <= 4096) r.body = head;
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    releases = releases_;
  }
  auto fault = next_fault(Endpoint::kPart);
  if (apply_fault(fault, releases, res)) return;
  // Part 2 whose digest low half ends in 123456 gets "\"etag-2-123456\""; different bytes for the
  // same number usually give a different tag.
  std::string etag = "\"etag-" + std::to_string(n) + "-" + std::to_string(hash.first % 1000000) + "\"";
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    // Unknown sessions are answered 404 only after the body was read and the fault consumed.
    if (it == sessions_.end()) {
      res.status = 404;
      return;
    }
    // Stored without the quotes, so a completion matches only an etag sent unquoted. A re-sent
    // part overwrites the entry and raises its count, for example received[3] == 2.
    it->second.parts[n] = Part{etag.substr(1, etag.size() - 2), size, hash};
    it->second.received[n]++;
  }
  if (fault && fault->cut) return answer_cut(res);
  // An etag override changes only the header; the stored tag stays the real one, so a client
  // echoing the override fails completion.
  if (!(fault && fault->no_etag)) res.set_header("ETag", fault && fault->etag ? *fault->etag : etag);
  res.status = 200;
}

// Shares next_session_ with on_create, so ids stay unique across both ways of opening sessions.
std::string UploadService::open_session(std::uint64_t file_size) {
  std::lock_guard lock(mu_);
  std::string id = prefix_ + std::to_string(next_session_++);
  Session s;
  s.part_size = part_size_;
  s.file_size = file_size;
  sessions_[id] = s;
  return id;
}

bool UploadService::verify(const std::string& session,
                           const std::vector<std::pair<std::uint32_t, std::string>>& parts, std::string& why) {
  Session s;
  std::optional<fs::path> original;
  {
    std::lock_guard lock(mu_);
    // The session is copied under the lock and the file is read without it, so long reads do not
    // block other handlers.
    s = sessions_.at(session);
    original = original_;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Numbers must strictly increase, so a duplicate or descending number fails before the tags
    // are checked.
    if (i > 0 && parts[i].first <= parts[i - 1].first) {
      why = "parts out of order";
      return false;
    }
    auto it = s.parts.find(parts[i].first);
    if (it == s.parts.end() || it->second.etag != parts[i].second) {
      why = "etag mismatch for part " + std::to_string(parts[i].first);
      return false;
    }
  }
  // Count is ceil(file_size / part_size): 12 MiB with 5 MiB parts gives (12+5-1)/5 = 3. A part
  // size of 0 counts as 1, and file size 0 accepts only an empty list.
  std::uint64_t step = s.part_size == 0 ? 1 : s.part_size;
  std::uint64_t count = (s.file_size + step - 1) / step;
  if (parts.size() != count) {
    why = "expected " + std::to_string(count) + " parts";
    return false;
  }
  // With no expected file, only order, tags and count are checked.
  if (!original) return true;
  // Each part against the same range of the original, which must end where
  // the last part ends.
  std::ifstream orig(*original, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  for (const auto& [n, tag] : parts) {
    const Part& part = s.parts.at(n);
    Digest digest;
    // Reads exactly the stored size of each part in 1 MiB chunks, so the parts must cover the file
    // contiguously; individual sizes are not compared with part_size.
    for (std::uint64_t left = part.size; left > 0;) {
      auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size()));
      orig.read(buffer.data(), want);
      // A short read means the file ended first. A file that cannot be opened also fails here as
      // soon as any part is non-empty.
      if (orig.gcount() != want) {
        why = "reassembled file is longer than the original";
        return false;
      }
      digest.update(buffer.data(), static_cast<std::size_t>(want));
      left -= static_cast<std::uint64_t>(want);
    }
    if (digest.value() != part.digest) {
      why = "reassembled bytes differ at part " + std::to_string(n);
      return false;
    }
  }
  // Bytes left after the last part mean the parts cover less than the whole file.
  if (orig.peek() != std::char_traits<char>::eof()) {
    why = "reassembled file is shorter than the original";
    return false;
  }
  return true;
}

void UploadService::on_complete(const httplib::Request& req, httplib::Response& res) {
  const int releases = record(req, true);
  auto fault = next_fault(Endpoint::kComplete);
  if (apply_fault(fault, releases, res)) return;
  std::string session = req.matches[1];
  {
    std::lock_guard lock(mu_);
    if (!sessions_.count(session)) {
      res.status = 404;
      return;
    }
  }
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  std::vector<std::pair<std::uint32_t, std::string>> parts;
  // A missing or malformed parts list gives an empty list; a missing partNumber becomes 0 and a
  // missing etag becomes "".
  if (body.is_object() && body.contains("parts") && body["parts"].is_array()) {
    for (auto& p : body["parts"]) parts.emplace_back(p.value("partNumber", 0u), p.value("etag", std::string()));
  }
  std::string why;
  bool ok = verify(session, parts, why);
  {
    std::lock_guard lock(mu_);
    // Recorded for both outcomes, together with the raw request body.
    completions_.push_back({session, ok, req.body});
  }
  if (!ok) {
    res.status = 400;
    // The messages from verify contain no quotes or backslashes, so this JSON stays well-formed.
    res.set_content("{\"error\":\"" + why + "\"}", "application/json");
    return;
  }
  res.set_content("{\"ok\":true}", "application/json");
}

}  // namespace quorlin::test_support
