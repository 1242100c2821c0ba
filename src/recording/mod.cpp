/*
 * Implements the command channel between the manager and a recording worker, the manager's status
 * and command entry points, the worker thread wrapper, and the JSON records of the start and
 * upload arguments. Sender and receiver share one ChannelState. Each side's close marks itself
 * closed under the mutex, so send fails once the receiver is gone, and recv returns nothing once
 * the sender is gone and the queue is drained. Commands reach a worker only through
 * send_worker_command, with the active-recording lock held.
 */
#include "recording/mod.h"

#include "platform/log.h"

namespace quorlin::recording {

// ---- channel ----

WorkerSender& WorkerSender::operator=(WorkerSender&& other) noexcept {
  if (this != &other) {
    // Closing first tells the old channel's receiver that this sender is gone before the other's
    // state is taken over.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

WorkerSender::~WorkerSender() { close(); }

void WorkerSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->sender_open = false;
  }
  // Waking every waiter lets a recv blocked on an empty queue see sender_open false and return
  // nothing.
  state_->cv.notify_all();
  state_.reset();
}

bool WorkerSender::send(WorkerCommand command) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mu);
    // Checked under the mutex, so no command is queued after the receiver has closed and emptied
    // the queue.
    if (!state_->receiver_open) return false;
    state_->queue.push_back(std::move(command));
  }
  state_->cv.notify_one();
  return true;
}

WorkerReceiver& WorkerReceiver::operator=(WorkerReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

WorkerReceiver::~WorkerReceiver() { close(); }

void WorkerReceiver::close() {
  if (!state_) return;
  // Moving the pointer out leaves this receiver empty, so later calls return at once.
  std::shared_ptr<detail::ChannelState> state = std::move(state_);
  // dropped is declared before the guard, so the discarded commands are destroyed after the mutex
  // is released.
  std::deque<WorkerCommand> dropped;
  std::lock_guard lock(state->mu);
  state->receiver_open = false;
  dropped.swap(state->queue);
}

std::optional<WorkerCommand> WorkerReceiver::recv() const {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mu);
  // Commands still queued are delivered after the sender closes; only an empty queue with a closed
  // sender ends the wait with nothing.
  state_->cv.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_open; });
  if (state_->queue.empty()) return std::nullopt;
  WorkerCommand command = std::move(state_->queue.front());
  state_->queue.pop_front();
  return command;
}

// Never waits, and gives nothing for an empty queue whether or not the sender is still open.
std::optional<WorkerCommand> WorkerReceiver::try_recv() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (state_->queue.empty()) return std::nullopt;
  WorkerCommand command = std::move(state_->queue.front());
  state_->queue.pop_front();
  return command;
}

std::pair<WorkerSender, WorkerReceiver> worker_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {WorkerSender(state), WorkerReceiver(state)};
}

// ---- manager ----

void write_json(json::Writer& w, const RecordingStatus& status) {
  w.begin_object()
      .member("state", status.state)
      .member("recordingId", status.recording_id)
      .member("startedAt", status.started_at)
      .member("durationMs", status.duration_ms)
      .member("moduleType", status.module_type)
      .member("moduleId", status.module_id)
      .member("eventId", status.event_id)
      .end_object();
}

RecordingStatus recording_get_state(RecordingManager& manager) {
  RecordingStatus copy;
  {
    auto status = manager.status->lock();
    copy = *status;
  }
  // The copy is taken and the lock released first; an empty state, as in the default status, then
  // reads "idle".
  if (copy.state.empty()) copy.state = "idle";
  return copy;
}

Status send_worker_command(RecordingManager& manager, WorkerCommand command) {
  auto active = manager.active.lock();
  // The active lock stays held across the send, so the active recording cannot be replaced while
  // its command is handed over.
  if (!active->has_value()) return fail("no active recording");
  // send fails once the worker has closed its receiving end.
  if (!(*active)->worker.send(std::move(command))) return fail("recording worker is not running");
  return {};
}

Status recording_update_link(RecordingManager& manager, std::optional<std::string> module_type,
                             std::optional<std::string> module_id) {
  return send_worker_command(manager, UpdateLink{std::move(module_type), std::move(module_id)});
}

Status recording_update_template(RecordingManager& manager, std::optional<std::string> summary_template) {
  return send_worker_command(manager, UpdateTemplate{std::move(summary_template)});
}

// ---- worker thread ----

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    // Joining first is needed because assigning over a joinable std::thread terminates the
    // process.
    join();
    thread_ = std::move(other.thread_);
    failed_ = std::move(other.failed_);
  }
  return *this;
}

WorkerThread::~WorkerThread() { join(); }

bool WorkerThread::join() {
  if (thread_.joinable()) thread_.join();
  // A default-constructed WorkerThread has no flag and reports false. Repeated calls just reread
  // the flag.
  return failed_ && failed_->load();
}

void join_recording_worker(const std::string& id, WorkerThread thread) {
  if (thread.join()) platform::log::error("app_lib::recording", "[recording] worker thread panicked for {}", id);
}

// ---- argument records ----

const json::Record<StartOptions>& json_record(json::Tag<StartOptions>) {
  static const auto record = json::Record<StartOptions>("StartOptions")
                                 .optional("eventId", &StartOptions::event_id)
                                 .optional("moduleType", &StartOptions::module_type)
                                 .optional("moduleId", &StartOptions::module_id)
                                 .optional("micDeviceId", &StartOptions::mic_device_id)
                                 .optional("eventContext", &StartOptions::event_context)
                                 .optional("summaryTemplate", &StartOptions::summary_template)
                                 .optional("liveCaptions", &StartOptions::live_captions)
                                 .optional("organizationId", &StartOptions::organization_id)
                                 .optional("resumeId", &StartOptions::resume_id);
  return record;
}

const json::Record<UploadAuth>& json_record(json::Tag<UploadAuth>) {
  static const auto record = json::Record<UploadAuth>("UploadAuth")
                                 .required("accessToken", &UploadAuth::access_token)
                                 .required("apiBaseUrl", &UploadAuth::api_base_url)
                                 .optional("organizationId", &UploadAuth::organization_id);
  return record;
}

}  // namespace quorlin::recording
