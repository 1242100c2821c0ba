/*
 * Headless desktop facilities that share one pattern: each guards its own state with its own
 * mutex, records what it is asked and takes test controls that inject failures or play the user.
 * Handlers and report callbacks are run after that mutex is released. The file picker answers on
 * threads it starts itself and joins in its destructor.
 */
#include "platform/headless/headless_integration.h"

#include <algorithm>

namespace quorlin::platform {

// ---- single instance ----

Result<SingleInstance::Role> HeadlessSingleInstance::claim(const LaunchRequest& launch) {
  // Every claim succeeds as primary and overwrites the stored request, so after repeated claims
  // only the newest is kept.
  std::lock_guard lock(mu_);
  first_ = launch;
  return Role::kPrimary;
}

void HeadlessSingleInstance::set_handler(Handler handler) {
  handoff_.set_handler(std::move(handler));
}

void HeadlessSingleInstance::second_launch(const LaunchRequest& launch) {
  handoff_.deliver(launch);
}

std::optional<LaunchRequest> HeadlessSingleInstance::first_launch() const {
  std::lock_guard lock(mu_);
  return first_;
}

// ---- global shortcuts ----

Status HeadlessGlobalShortcuts::add() {
  std::lock_guard lock(mu_);
  // The failure set by fail_add is never cleared, so every later add fails with it.
  if (add_failure_) return fail(*add_failure_);
  added_ = true;
  return Status{};
}

bool HeadlessGlobalShortcuts::is_registered(const Shortcut& shortcut) const {
  std::lock_guard lock(mu_);
  return std::any_of(registered_.begin(), registered_.end(), [&](const auto& r) { return r.first == shortcut; });
}

Status HeadlessGlobalShortcuts::register_shortcut(const Shortcut& shortcut, Handler handler) {
  std::lock_guard lock(mu_);
  if (!added_) return fail("the global-shortcut facility has not been added");
  // Checks run in order (added, held elsewhere, already registered), so a shortcut that is both
  // held elsewhere and registered here reports the grab.
  if (std::find(elsewhere_.begin(), elsewhere_.end(), shortcut) != elsewhere_.end()) {
    return fail(shortcut.text() + " is grabbed by another program");
  }
  if (std::any_of(registered_.begin(), registered_.end(), [&](const auto& r) { return r.first == shortcut; })) {
    return fail(shortcut.text() + " is already registered");
  }
  registered_.emplace_back(shortcut, std::move(handler));
  return Status{};
}

void HeadlessGlobalShortcuts::fail_add(std::string why) {
  std::lock_guard lock(mu_);
  add_failure_ = std::move(why);
}

void HeadlessGlobalShortcuts::hold_elsewhere(const Shortcut& shortcut) {
  std::lock_guard lock(mu_);
  elsewhere_.push_back(shortcut);
}

bool HeadlessGlobalShortcuts::key(const Shortcut& shortcut, KeyState state) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // The scan does not stop at a match, but register_shortcut refuses duplicates, so at most one
    // entry matches; the handler is copied so it runs outside the lock and may itself register
    // shortcuts.
    for (const auto& r : registered_) {
      if (r.first == shortcut) handler = r.second;
    }
  }
  if (!handler) return false;
  handler(shortcut, state);
  return true;
}

// ---- opener ----

Status HeadlessOpener::open(const std::string& target) {
  {
    std::lock_guard lock(mu_);
    // A one-shot failure: it is reset on use, and the failed target is neither recorded nor
    // reported.
    if (failure_) {
      std::string why = std::move(*failure_);
      failure_.reset();
      return fail(why);
    }
    opened_.add(target, target.size());
  }
  if (report_) report_(OrderedJson{{"opened", target}});
  return Status{};
}

std::vector<std::string> HeadlessOpener::opened() const {
  std::lock_guard lock(mu_);
  return opened_.list();
}

void HeadlessOpener::fail_next(std::string why) {
  std::lock_guard lock(mu_);
  failure_ = std::move(why);
}

// ---- file picker ----

HeadlessFilePicker::~HeadlessFilePicker() {
  // Threads are swapped out under the lock and joined outside it, so a callback still running that
  // calls answer() can take mu_.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void HeadlessFilePicker::pick_files(FilePickRequest request, Callback done) {
  // Prepared on the main thread; when it cannot be scheduled the callback
  // goes with the dropped job.
  loop_.post([this, request = std::move(request), done = std::move(done)]() mutable {
    {
      std::lock_guard lock(mu_);
      // After close_all the request is neither reported nor recorded, and destroying the job
      // destroys the callback without calling it.
      if (closed_) return;  // the callback goes with the job
    }
    if (report_) {
      OrderedJson shown;
      shown["title"] = request.title;
      // A request without an owner is reported with a JSON null owner.
      shown["owner"] = request.owner ? OrderedJson(*request.owner) : OrderedJson(nullptr);
      shown["multiple"] = request.multiple;
      // The members of folder, save and filtered dialogs only where used.
      if (request.mode == PickMode::kFolder) shown["mode"] = "folder";
      if (request.mode == PickMode::kSave) shown["mode"] = "save";
      if (!request.default_path.empty()) shown["default_path"] = request.default_path;
      if (!request.filters.empty()) {
        OrderedJson filters = OrderedJson::array();
        for (const auto& f : request.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
        shown["filters"] = std::move(filters);
      }
      report_(OrderedJson{{"file_picker", shown}});
    }
    // With no scripted answer, the callback waits in open_ for answer(); otherwise the oldest
    // scripted answer is taken and delivered after the lock is released.
    std::unique_lock lock(mu_);
    std::size_t bytes = request.title.size() + request.default_path.size();
    for (const auto& f : request.filters) {
      bytes += f.name.size();
      for (const auto& e : f.extensions) bytes += e.size();
    }
    shown_.add(request, bytes);
    if (scripted_.empty()) {
      open_.push_back(std::move(done));
      return;
    }
    Answer answer = std::move(scripted_.front());
    scripted_.pop_front();
    lock.unlock();
    deliver(std::move(done), std::move(answer));
  });
}

void HeadlessFilePicker::answer(Answer answer) {
  // Answers pair with dialogs first-in, first-out: answers A then B given while nothing is open
  // queue as [A, B], and the next dialog receives A.
  std::unique_lock lock(mu_);
  if (open_.empty()) {
    scripted_.push_back(std::move(answer));
    return;
  }
  Callback done = std::move(open_.front());
  open_.pop_front();
  lock.unlock();
  deliver(std::move(done), std::move(answer));
}

void HeadlessFilePicker::deliver(Callback done, Answer answer) {
  // begin_work comes before the thread starts and end_work after the callback is destroyed (done =
  // nullptr), so the busy span covers both the call and the destruction of the callback's
  // captures.
  if (runtime_) runtime_->begin_work();
  std::thread t([this, done = std::move(done), answer = std::move(answer)]() mutable {
    // Drop destroys the callback uncalled, a nullopt answer calls it with std::nullopt, and picked
    // entries are moved into the call.
    if (std::holds_alternative<Drop>(answer)) {
      done = nullptr;  // discarded without being called
    } else if (auto* picked = std::get_if<std::vector<PickedEntry>>(&answer)) {
      done(std::move(*picked));
    } else {
      done(std::nullopt);
    }
    done = nullptr;
    if (runtime_) runtime_->end_work();
  });
  // The thread is started before it is stored; storing it lets the destructor join it.
  std::lock_guard lock(mu_);
  threads_.push_back(std::move(t));
}

std::vector<FilePickRequest> HeadlessFilePicker::shown() const {
  std::lock_guard lock(mu_);
  return shown_.list();
}

void HeadlessFilePicker::close_all() {
  // The callbacks are moved into a local deque and destroyed at the end of the function, after mu_
  // is released, so their destructors run without the lock.
  std::deque<Callback> open;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open.swap(open_);
  }
}

std::size_t HeadlessFilePicker::open_dialogs() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

}  // namespace quorlin::platform
