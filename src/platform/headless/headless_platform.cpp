/*
 * Builds the headless platform: it picks a virtual or real clock, creates the application core
 * over that clock, the main-thread queue loop and the window backend, then registers the headless
 * services with the application under their interface types. A single reporter lambda routes what
 * each service shows to Options::on_report. settle() and advance() let a caller drive the loop and
 * the virtual clock. stop() runs the teardown once, whether it is called directly or from the
 * destructor.
 */
#include "platform/headless/headless_platform.h"

namespace quorlin::platform {

HeadlessPlatform::HeadlessPlatform(Options options) : on_report_(std::move(options.on_report)) {
  if (options.virtual_clock) {
    auto vc = std::make_unique<VirtualClock>();
    // The raw pointer is taken before ownership moves into clock_. It stays null on the real
    // clock, so advance() and the settle hook skip it.
    virtual_ = vc.get();
    clock_ = std::move(vc);
  } else {
    clock_ = std::make_unique<RealClock>();
  }
  core_ = AppCore::create(std::move(options.app), *clock_, loop_, backend_, std::move(options.observer));
  app_ = core_->handle();
  app_.manage<HttpClient>(std::make_shared<CurlHttpClient>(std::move(options.http)));
  app_.manage<AudioInput>(audio_input_);
  // Every service gets this lambda rather than on_report_ itself, so each report passes through
  // report(), which does nothing when no on_report was given.
  auto report = [this](const OrderedJson& what) { this->report(what); };
  dialogs_ = std::make_shared<HeadlessDialogs>(loop_, app_.runtime(), report);
  app_.manage<Dialogs>(dialogs_);
  installer_ = std::make_shared<HeadlessInstallerLauncher>(report);
  app_.manage<InstallerLauncher>(installer_);
  // The desktop services, installed under their interfaces.
  backend_.set_reporter(report);
  tray_->set_reporter(report);
  notifier_->set_reporter(report);
  app_.manage<Tray>(tray_);
  app_.manage<Notifier>(notifier_);
  // The virtual clock calls settle() through this hook. stop() clears it first, so no settle can
  // start while the core shuts down.
  if (virtual_) virtual_->set_settle_hook([this] { settle(); });
  single_instance_ = std::make_shared<HeadlessSingleInstance>();
  shortcuts_ = std::make_shared<HeadlessGlobalShortcuts>();
  opener_ = std::make_shared<HeadlessOpener>(report);
  file_picker_ = std::make_shared<HeadlessFilePicker>(loop_, &app_.runtime(), report);
  app_.manage<SingleInstance>(single_instance_);
  app_.manage<GlobalShortcuts>(shortcuts_);
  app_.manage<Opener>(opener_);
  app_.manage<FilePicker>(file_picker_);
  // Otherwise the loop only runs once the embedding program calls run_main_loop().
  if (options.own_main_thread) loop_.start_thread();
}

HeadlessPlatform::~HeadlessPlatform() { stop(); }

bool HeadlessPlatform::settle(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Work moves between the main thread and the runtime; both must be quiet
  // at the same time, twice in a row, before everything has run.
  int quiet = 0;
  while (quiet < 2) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    bool runtime_idle = app_.runtime().wait_idle(left);
    bool loop_idle = loop_.wait_idle(left);
    // Both waits must succeed and a fresh is_idle() check on each side must agree. For example, if
    // the loop runs a task that posts new work to the runtime, the next reading is busy and the
    // count drops back to 0.
    quiet = (runtime_idle && loop_idle && app_.runtime().is_idle() && loop_.is_idle()) ? quiet + 1 : 0;
  }
  return true;
}

void HeadlessPlatform::advance(Duration d) {
  if (virtual_) virtual_->advance(d);
}

void HeadlessPlatform::stop() {
  // The destructor calls stop() again after an explicit stop; this flag makes that second call do
  // nothing.
  if (stopped_) return;
  stopped_ = true;
  if (virtual_) virtual_->set_settle_hook(nullptr);
  // File pickers are closed before the core shuts down. The loop quits only after that.
  file_picker_->close_all();
  core_->shutdown();
  loop_.quit();
}

}  // namespace quorlin::platform
