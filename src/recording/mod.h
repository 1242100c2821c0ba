// The recording manager: the status reported to the web interface and the
// recording that is running, each behind its own lock, and the commands that
// only talk to the running recording's worker.
//
// No recorder exists on this platform, so nothing ever becomes active and the
// status keeps its start values; the manager, its locks and the worker
// contract are shared with the local-recordings, stop and upload commands all
// the same.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/result.h"
#include "util/sync.h"

namespace quorlin::recording {

// ---------------------------------------------------------------------------
// Worker commands, in the order of their kinds.

struct Pause {};
struct Resume {};
struct UpdateLink {
  std::optional<std::string> module_type;
  std::optional<std::string> module_id;
};
struct UpdateTemplate {
  std::optional<std::string> summary_template;
};
struct SetLiveCaptions {
  bool enabled = false;
};
struct Stop {};

using WorkerCommand = std::variant<Pause, Resume, UpdateLink, UpdateTemplate, SetLiveCaptions, Stop>;

namespace detail {
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<WorkerCommand> queue;
  bool receiver_open = true;
  bool sender_open = true;
};
}  // namespace detail

// The sending end of a worker's channel. Sending never waits (the channel
// takes every message) and fails once the receiving end is gone.
class WorkerSender {
 public:
  explicit WorkerSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  WorkerSender(WorkerSender&&) noexcept = default;
  WorkerSender& operator=(WorkerSender&& other) noexcept;
  WorkerSender(const WorkerSender&) = delete;
  WorkerSender& operator=(const WorkerSender&) = delete;
  ~WorkerSender();

  // False (the message dropped) when the worker's end has been closed.
  bool send(WorkerCommand command) const;

 private:
  void close();
  std::shared_ptr<detail::ChannelState> state_;
};

// The worker's end.
class WorkerReceiver {
 public:
  explicit WorkerReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  WorkerReceiver(WorkerReceiver&&) noexcept = default;
  WorkerReceiver& operator=(WorkerReceiver&& other) noexcept;
  WorkerReceiver(const WorkerReceiver&) = delete;
  WorkerReceiver& operator=(const WorkerReceiver&) = delete;
  ~WorkerReceiver();

  // Waits for the next message; none once the sender is gone and the queue
  // is empty.
  std::optional<WorkerCommand> recv() const;
  // The next message if one is queued.
  std::optional<WorkerCommand> try_recv() const;

 private:
  void close();
  std::shared_ptr<detail::ChannelState> state_;
};

std::pair<WorkerSender, WorkerReceiver> worker_channel();

// ---------------------------------------------------------------------------
// The manager

// The status reported by recording_get_state; an empty state means that no
// recording runs.
struct RecordingStatus {
  std::string state;
  std::optional<std::string> recording_id;
  std::optional<std::string> started_at;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> module_type;
  std::optional<std::string> module_id;
  std::optional<std::string> event_id;
};
// {"state","recordingId","startedAt","durationMs","moduleType","moduleId","eventId"}
void write_json(json::Writer& w, const RecordingStatus& status);

// The recording worker's thread. A body that ends by an exception ends the
// thread normally; join() tells that it failed.
class WorkerThread {
 public:
  WorkerThread() = default;
  template <class F>
  explicit WorkerThread(F body) : failed_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = std::thread([failed = failed_, body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
        failed->store(true);
      }
    });
  }
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&& other) noexcept;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread();

  // Waits for the thread to end; true when its body ended by an exception.
  bool join();

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> failed_;
};

// The recording that is running.
struct ActiveRecording {
  WorkerSender worker;
  std::string id;                // also the name of its folder
  std::filesystem::path folder;  // its folder in the recordings folder
  WorkerThread thread;           // the worker's thread, waited for at stop
};

// Managed application state, one per application. The two locks are never
// held together.
struct RecordingManager {
  std::shared_ptr<PoisonMutex<RecordingStatus>> status = std::make_shared<PoisonMutex<RecordingStatus>>();
  PoisonMutex<std::optional<ActiveRecording>> active;
};

// A copy of the status; an empty state reads "idle".
RecordingStatus recording_get_state(RecordingManager& manager);

// Hands `command` to the active recording's worker while holding the
// active-recording lock. Fails with "no active recording" or "recording
// worker is not running".
Status send_worker_command(RecordingManager& manager, WorkerCommand command);
Status recording_update_link(RecordingManager& manager, std::optional<std::string> module_type,
                             std::optional<std::string> module_id);
Status recording_update_template(RecordingManager& manager, std::optional<std::string> summary_template);

// A job for the blocking pool: waits for a stopped recording's worker thread
// and logs "[recording] worker thread panicked for {id}" when it failed.
void join_recording_worker(const std::string& id, WorkerThread thread);

// ---------------------------------------------------------------------------
// Argument records

// The options of recording_start; every field optional.
struct StartOptions {
  std::optional<std::string> event_id;
  std::optional<std::string> module_type;
  std::optional<std::string> module_id;
  std::optional<std::string> mic_device_id;
  std::optional<nlohmann::json> event_context;  // any value but null
  std::optional<std::string> summary_template;
  std::optional<bool> live_captions;
  std::optional<std::string> organization_id;
  std::optional<std::string> resume_id;
};
const json::Record<StartOptions>& json_record(json::Tag<StartOptions>);

// The service credentials and address of recording_upload.
struct UploadAuth {
  std::string access_token;
  std::string api_base_url;
  std::optional<std::string> organization_id;  // null and absent: none
};
const json::Record<UploadAuth>& json_record(json::Tag<UploadAuth>);

}  // namespace quorlin::recording
