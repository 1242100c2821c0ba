// Everything the application needs from the platform, headless: a clock
// (virtual or real), a main thread running a QueueEventLoop, the headless
// window system and the application core on top of them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/app.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/headless/headless_integration.h"
#include "platform/headless/headless_notifier.h"
#include "platform/headless/headless_tray.h"
#include "platform/headless/headless_audio_input.h"
#include "platform/headless/headless_dialogs.h"
#include "platform/headless/headless_installer.h"
#include "platform/headless/headless_windows.h"
#include "platform/linux/curl_http_client.h"

namespace quorlin::platform {

class HeadlessPlatform {
 public:
  struct Options {
    AppOptions app;
    bool virtual_clock = true;
    // Runs the event loop on a thread of its own (tests). Otherwise the
    // embedding program calls run_main_loop() on the thread it wants.
    bool own_main_thread = true;
    AppObserver observer;
    // Where headless facilities report what a person would see (a dialog, a
    // notification, a tray change): one JSON object each.
    std::function<void(const OrderedJson&)> on_report;
    // The real network client (tests talk to local services).
    CurlHttpClient::Config http;
  };

  explicit HeadlessPlatform(Options options);
  ~HeadlessPlatform();

  AppHandle app() const { return app_; }
  QueueEventLoop& loop() { return loop_; }
  HeadlessWindowBackend& windows() { return backend_; }
  HeadlessTray& tray() { return *tray_; }
  HeadlessNotifier& notifier() { return *notifier_; }
  Clock& clock() { return *clock_; }
  // Null on the real clock.
  VirtualClock* virtual_clock() { return virtual_; }
  // The audio endpoints (managed as platform::AudioInput).
  HeadlessAudioInput& audio_input() { return *audio_input_; }
  // Message dialogs (managed as platform::Dialogs).
  HeadlessDialogs& dialogs() { return *dialogs_; }
  // The installer launcher (managed as platform::InstallerLauncher).
  HeadlessInstallerLauncher& installer() { return *installer_; }

  // Runs `f` on the main thread and waits for it.
  template <class F>
  auto on_main(F f) {
    return loop_.call(std::move(f));
  }
  // Waits until the runtime's tasks and the main thread's queue have run dry.
  bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Moves the virtual clock (settling after each timer that fires).
  void advance(Duration d);

  // Reports one thing a person would see (see Options::on_report).
  void report(const OrderedJson& what) const {
    if (on_report_) on_report_(what);
  }

  // The desktop-integration facilities, also managed by the application
  // under their interface types.
  HeadlessSingleInstance& single_instance() { return *single_instance_; }
  HeadlessGlobalShortcuts& shortcuts() { return *shortcuts_; }
  HeadlessOpener& opener() { return *opener_; }
  HeadlessFilePicker& file_picker() { return *file_picker_; }

  void run_main_loop() { loop_.run(); }
  // Stops the application: the runtime, then the main loop.
  void stop();

 private:
  std::unique_ptr<Clock> clock_;
  VirtualClock* virtual_ = nullptr;
  QueueEventLoop loop_;
  HeadlessWindowBackend backend_;
  std::shared_ptr<AppCore> core_;
  AppHandle app_;
  bool stopped_ = false;
  std::function<void(const OrderedJson&)> on_report_;
  std::shared_ptr<HeadlessSingleInstance> single_instance_;
  std::shared_ptr<HeadlessGlobalShortcuts> shortcuts_;
  std::shared_ptr<HeadlessOpener> opener_;
  std::shared_ptr<HeadlessFilePicker> file_picker_;
  std::shared_ptr<HeadlessTray> tray_ = std::make_shared<HeadlessTray>();
  std::shared_ptr<HeadlessNotifier> notifier_ = std::make_shared<HeadlessNotifier>();
  std::shared_ptr<HeadlessAudioInput> audio_input_ = std::make_shared<HeadlessAudioInput>();
  std::shared_ptr<HeadlessDialogs> dialogs_;
  std::shared_ptr<HeadlessInstallerLauncher> installer_;
};

}  // namespace quorlin::platform
