// Headless forms of the desktop-integration facilities: single instance,
// global shortcuts, the opener and the file-open dialog. Each records what it
// was asked, lets a test (or the headless application) play the user's part,
// and can be told to fail.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/command.h"
#include "platform/headless/recent_records.h"
#include "platform/event_loop.h"
#include "platform/file_picker.h"
#include "platform/global_shortcut.h"
#include "platform/launch_handoff.h"
#include "platform/opener.h"
#include "platform/runtime.h"
#include "platform/single_instance.h"

namespace quorlin::platform {

using ReportFn = std::function<void(const OrderedJson&)>;

// Always the running instance; later launches are simulated.
class HeadlessSingleInstance final : public SingleInstance {
 public:
  Result<Role> claim(const LaunchRequest& launch) override;
  void set_handler(Handler handler) override;
  // A later launch: handed to the handler on the calling thread (kept until
  // a handler is set).
  void second_launch(const LaunchRequest& launch);
  std::optional<LaunchRequest> first_launch() const;

 private:
  mutable std::mutex mu_;
  std::optional<LaunchRequest> first_;
  LaunchHandoff handoff_;
};

class HeadlessGlobalShortcuts final : public GlobalShortcuts {
 public:
  Status add() override;
  bool is_registered(const Shortcut& shortcut) const override;
  Status register_shortcut(const Shortcut& shortcut, Handler handler) override;

  // Failure injection: adding fails with `why`; `shortcut` is held by
  // another program.
  void fail_add(std::string why);
  void hold_elsewhere(const Shortcut& shortcut);
  // The user presses or releases a registered shortcut: its handler runs on
  // the calling thread. False when no handler holds it.
  bool key(const Shortcut& shortcut, KeyState state);

 private:
  mutable std::mutex mu_;
  bool added_ = false;
  std::optional<std::string> add_failure_;
  std::vector<Shortcut> elsewhere_;
  std::vector<std::pair<Shortcut, Handler>> registered_;
};

// Reports each opening as {"opened": TARGET} and keeps the recent ones.
class HeadlessOpener final : public Opener {
 public:
  explicit HeadlessOpener(ReportFn report) : report_(std::move(report)) {}
  Status open(const std::string& target) override;
  std::vector<std::string> opened() const;
  void fail_next(std::string why);

 private:
  ReportFn report_;
  mutable std::mutex mu_;
  RecentRecords<std::string> opened_;
  std::optional<std::string> failure_;
};

// Shows nothing; reports {"file_picker": {"title", "owner", "multiple"}} (with
// "mode", "default_path" and "filters" when the dialog uses them) for each
// dialog, prepared on the main thread, and answers it with the next
// scripted answer, on a thread of its own.
class HeadlessFilePicker final : public FilePicker {
 public:
  // The user's part: picked entries, cancel, or a dialog whose callback the
  // facility drops without calling it.
  struct Drop {};
  using Answer = std::variant<std::vector<PickedEntry>, std::nullopt_t, Drop>;

  // `runtime` (optional) counts an answer busy until its callback returned,
  // so that waiting for the application to settle covers it.
  HeadlessFilePicker(EventLoop& loop, Runtime* runtime, ReportFn report)
      : loop_(loop), runtime_(runtime), report_(std::move(report)) {}
  ~HeadlessFilePicker() override;

  void pick_files(FilePickRequest request, Callback done) override;
  // Answers the oldest open dialog, or the next one to open.
  void answer(Answer answer);
  std::vector<FilePickRequest> shown() const;
  std::size_t open_dialogs() const;
  // Closes every open dialog without an answer (their callbacks are
  // dropped), as the application's end does; dialogs asked for later are
  // dropped as well.
  void close_all();

 private:
  void deliver(Callback done, Answer answer);
  EventLoop& loop_;
  Runtime* runtime_;
  ReportFn report_;
  mutable std::mutex mu_;
  RecentRecords<FilePickRequest> shown_;
  bool closed_ = false;
  std::deque<Callback> open_;
  std::deque<Answer> scripted_;
  std::vector<std::thread> threads_;
};

}  // namespace quorlin::platform
