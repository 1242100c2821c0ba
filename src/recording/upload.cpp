#include "recording/upload.h"

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "recording/audio_reader.h"
#include "recording/meta.h"
#include "recording/os_error.h"
#include "recording/store.h"
#include "recording/upload_messages.h"
#include "recording/upload_response.h"
#include "recording/upload_session.h"

namespace quorlin::recording {

namespace fs = std::filesystem;

PartPlan::PartPlan(std::uint64_t size, std::uint64_t part_size)
    : file_size(size), step(part_size == 0 ? 1 : part_size), count(size / step + (size % step != 0 ? 1 : 0)) {}

std::uint64_t PartPlan::length(std::uint32_t n) const {
  if (n == count) return file_size - (count - 1) * step;
  return step;
}

std::optional<std::string> part_etag(const platform::HttpResponse& reply) {
  const std::string* value = reply.headers.find("etag");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  std::string_view tag = *value;
  while (!tag.empty() && tag.front() == '"') tag.remove_prefix(1);
  while (!tag.empty() && tag.back() == '"') tag.remove_suffix(1);
  if (tag.empty()) return std::nullopt;
  return std::string(tag);
}

namespace {

void emit_upload_progress(const platform::AppHandle& app, const std::string& id, std::uint64_t uploaded,
                          std::uint64_t total) {
  (void)app.emit(std::string(kUploadProgressEvent), upload_progress_payload(id, uploaded, total));
}

// What one part ends with: its entity tag; or the text of its last attempt;
// or, when the part could not be read from the file, the read's message,
// which ends the run without a further attempt.
struct PartOutcome {
  Result<std::string> tag;
  bool unreadable = false;
};

// One part, read from the audio file while it is sent, up to three attempts.
PartOutcome upload_part(const platform::AppHandle& app, platform::HttpSession& client, const std::string& address,
                        const AudioReader& audio, std::uint64_t offset, std::uint64_t length) {
  std::string error;
  for (int attempt = 1; attempt <= kPartAttempts; ++attempt) {
    std::optional<std::string> read_error;
    platform::HttpRequest put;
    put.method = "PUT";
    put.url = address;
    put.body = platform::HttpBodyReader{
        length, [&](std::uint64_t pos, char* buffer, std::size_t size) -> Result<std::size_t> {
          auto got = audio.read(offset + pos, buffer, size);
          if (!got) read_error = got.error();
          return got;
        }};
    auto reply = client.send(put);
    if (read_error) return {fail(std::move(*read_error)), true};
    if (!reply) {
      error = "part upload failed: " + reply.error();
    } else if (reply->status < 200 || reply->status > 299) {
      error = "part upload failed with status " + platform::http_status_text(reply->status);
    } else if (auto tag = part_etag(*reply)) {
      return {std::move(*tag)};
    } else {
      error = "part upload response missing ETag header";
    }
    if (attempt < kPartAttempts) {
      // 1000 ms after the first attempt, 2000 ms after the second.
      if (!app.runtime().sleep(std::chrono::milliseconds(500) * (1 << attempt))) break;
    }
  }
  return {fail(std::move(error))};
}

// The save of meta.json after an accepted part and the progress event that
// follows it, done on the blocking pool while the next request goes out. At
// most one is in flight; wait() answers its save's outcome.
class ProgressSave {
 public:
  ProgressSave(const platform::AppHandle& app, fs::path folder, std::string id)
      : app_(app), folder_(std::move(folder)), id_(std::move(id)) {}
  ~ProgressSave() { (void)wait(); }
  ProgressSave(const ProgressSave&) = delete;
  ProgressSave& operator=(const ProgressSave&) = delete;

  // Waits for the save in flight, then starts this one: save, and then,
  // when the save worked, the event.
  Status start(RecordingMeta meta, std::uint64_t uploaded, std::uint64_t total) {
    if (auto previous = wait(); !previous) return previous;
    platform::AppHandle app = app_;
    in_flight_.emplace(app_.runtime().spawn_blocking(
        [app, folder = folder_, id = id_, meta = std::move(meta), uploaded, total]() -> Status {
          if (auto saved = save_meta(folder, meta); !saved) return saved;
          emit_upload_progress(app, id, uploaded, total);
          return ok_status();
        }));
    return ok_status();
  }

  Status wait() {
    if (!in_flight_) return ok_status();
    auto done = in_flight_->wait();
    in_flight_.reset();
    if (!done) return fail(done.error());
    return std::move(done).value();
  }

 private:
  platform::AppHandle app_;
  fs::path folder_;
  std::string id_;
  std::optional<platform::BlockingHandle<Status>> in_flight_;
};

Result<std::vector<PartUrl>> fetch_part_urls(platform::HttpSession& client, const UploadAuth& auth,
                                             const std::string& session_base,
                                             const std::vector<std::uint32_t>& batch) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = session_base + "/part-urls";
  add_service_credentials(request, auth);
  request.headers.add("content-type", "application/json");
  request.body = nlohmann::json{{"partNumbers", batch}}.dump();
  auto reply = client.send(request);
  if (!reply) return fail("part-urls request failed: " + reply.error());
  auto checked = check_response(std::move(reply).value(), "part-urls");
  if (!checked) return fail(checked.error());
  if (!checked->body_complete()) return fail("invalid part-urls response: " + *checked->body_error);
  auto urls = read_part_urls(checked->body);
  if (!urls) return fail(std::string("invalid part-urls response: error decoding response body"));
  return std::move(urls).value();
}

Status complete_upload(platform::HttpSession& client, const UploadAuth& auth, const std::string& session_base,
                       const RecordingMeta& meta) {
  std::vector<CompletedPart> sorted = meta.completed_parts;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const CompletedPart& a, const CompletedPart& b) { return a.part_number < b.part_number; });
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& p : sorted) parts.push_back({{"etag", p.etag}, {"partNumber", p.part_number}});
  nlohmann::json body = {{"parts", std::move(parts)}};
  if (meta.duration_ms >= 1000) body["durationSeconds"] = meta.duration_ms / 1000;

  platform::HttpRequest request;
  request.method = "POST";
  request.url = session_base + "/complete";
  add_service_credentials(request, auth);
  request.headers.add("content-type", "application/json");
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto reply = client.send(request);
  if (!reply) return fail("complete request failed: " + reply.error());
  auto checked = check_response(std::move(reply).value(), "complete");
  if (!checked) return fail(checked.error());
  return ok_status();
}

// What one run ends with: done (success or a message), or a new session was
// opened and saved and the upload starts over.
struct RunOutcome {
  Status status;
  bool restart = false;
  bool uploaded = false;  // the service holds the recording: its folder goes
};

RunOutcome run_once(const platform::AppHandle& app, const fs::path& folder, const std::string& id,
                    const UploadAuth& auth, bool may_recreate) {
  auto loaded = load_meta(folder);
  if (!loaded) return {fail("recording " + id + " not found: " + loaded.error())};
  RecordingMeta meta = std::move(loaded).value();

  if (meta.state == states::kUploaded) return {ok_status()};
  if (meta.state != states::kRecorded && meta.state != states::kUploading && meta.state != states::kUploadFailed) {
    return {fail("recording is not ready for upload (state: " + meta.state + ")")};
  }

  const fs::path audio = folder / kAudioFile;
  const std::uint64_t file_size = audio_file_size(folder);
  if (file_size == 0) return {fail(std::string("recording audio file is missing or empty"))};

  meta.state = std::string(states::kUploading);
  if (auto saved = save_meta(folder, meta); !saved) return {fail(saved.error())};

  auto http = app.try_state<platform::HttpClient>();
  if (!http) return {fail(std::string("failed to build http client: no HTTP client is installed"))};
  platform::HttpClientOptions options;
  options.total_timeout = kUploadRequestTimeout;
  auto built = http->session(options);
  if (!built) return {fail("failed to build http client: " + built.error())};
  platform::HttpSession& client = **built;

  std::string base = auth.api_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  auto open_session = [&]() -> Status {
    auto created = create_upload_session(base, file_size, client, auth, meta, app);
    if (!created) return fail(created.error());
    meta.api_recording_id = created->recording_id;
    meta.part_size = created->part_size;
    return ok_status();
  };

  if (!meta.api_recording_id || !meta.part_size) {
    if (auto opened = open_session(); !opened) return {opened};
    meta.completed_parts.clear();
    meta.uploaded_bytes = 0;
    if (auto saved = save_meta(folder, meta); !saved) return {fail(saved.error())};
  }

  const std::string session_id = *meta.api_recording_id;
  auto segment = session_path_segment(session_id);
  if (!segment) return {fail(segment.error())};
  const std::string session_base = base + "/meeting-recordings/" + *segment;

  const PartPlan plan(file_size, *meta.part_size);
  if (plan.count > std::numeric_limits<std::uint32_t>::max()) {
    return {fail("the recording has too many parts for an upload (" + std::to_string(plan.count) + ")")};
  }
  std::set<std::uint32_t> done;
  std::uint64_t uploaded = 0;
  for (const auto& part : meta.completed_parts) {
    done.insert(part.part_number);
    if (plan.contains(part.part_number)) uploaded += plan.length(part.part_number);
  }
  std::vector<std::uint32_t> pending;
  for (std::uint32_t n = 1; n <= plan.count; ++n) {
    if (!done.count(n)) pending.push_back(n);
  }
  emit_upload_progress(app, id, uploaded, file_size);

  {
    // The file stays open until the last part has been sent. While a part
    // is sent, the save and the progress event of the part before it run;
    // every way out of the walk waits for them, and a failed save is the
    // run's message, since it came first.
    AudioReader reader(audio);
    ProgressSave progress(app, folder, id);
    auto end_walk = [&](Status status) -> RunOutcome {
      if (auto saved = progress.wait(); !saved) return {saved};
      return {std::move(status)};
    };
    for (std::size_t first = 0; first < pending.size(); first += kPartUrlBatch) {
      std::vector<std::uint32_t> batch(
          pending.begin() + static_cast<std::ptrdiff_t>(first),
          pending.begin() + static_cast<std::ptrdiff_t>(std::min(first + kPartUrlBatch, pending.size())));
      auto urls = fetch_part_urls(client, auth, session_base, batch);
      if (!urls) {
        if (!meta.completed_parts.empty() || !may_recreate) return end_walk(fail(urls.error()));
        platform::log::warn(kUploadTarget, "[recording] part-urls failed ({}), recreating upload session",
                            urls.error());
        if (auto opened = open_session(); !opened) return {opened};
        if (auto saved = save_meta(folder, meta); !saved) return {fail(saved.error())};
        return {ok_status(), true};
      }
      for (const PartUrl& part : *urls) {
        const std::uint32_t n = part.part_number;
        if (!plan.contains(n)) {
          return end_walk(fail("the service named part " + std::to_string(n) + ", which this recording of " +
                               std::to_string(plan.count) + " parts does not have"));
        }
        const std::uint64_t offset = plan.offset(n);
        const std::uint64_t length = plan.length(n);
        if (auto readable = reader.check_range(offset, length); !readable) return end_walk(readable);
        auto sent = upload_part(app, client, part.url, reader, offset, length);
        if (!sent.tag) return end_walk(fail(sent.tag.error()));
        uploaded += length;
        meta.completed_parts.push_back(CompletedPart{n, std::move(sent.tag).value()});
        meta.uploaded_bytes = uploaded;
        if (auto saved = progress.start(meta, uploaded, file_size); !saved) return {saved};
      }
    }
    if (auto saved = progress.wait(); !saved) return {saved};
  }

  if (auto completed = complete_upload(client, auth, session_base, meta); !completed) return {completed};

  meta.state = std::string(states::kUploaded);
  if (auto saved = save_meta(folder, meta); !saved) return {fail(saved.error())};
  (void)app.emit(std::string(kUploadCompleteEvent), upload_complete_payload(id, session_id));
  return {ok_status(), false, true};
}

// Removes the folder of an uploaded recording; a failure is only logged.
void remove_uploaded_folder(const fs::path& folder, const std::string& id) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) {
    platform::log::warn(kUploadTarget, "[recording] failed to delete local recording {}: {}", id,
                        os_error_text(ec));
  }
}

}  // namespace

Status upload_recording(const platform::AppHandle& app, const fs::path& folder, const std::string& recording_id,
                        const UploadAuth& auth) {
  // A run that opened a new session starts over, reading meta.json afresh;
  // the number of new sessions is bounded.
  for (int recreations = 0;; ++recreations) {
    RunOutcome outcome = run_once(app, folder, recording_id, auth, recreations < kMaxSessionRecreations);
    if (outcome.restart) continue;
    // After "uploaded" is saved and the completion event is out, the local
    // copy goes before the upload answers.
    if (outcome.uploaded) remove_uploaded_folder(folder, recording_id);
    return outcome.status;
  }
}

}  // namespace quorlin::recording
