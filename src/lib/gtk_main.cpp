// The application on the user's desktop: the same assembly, setup step and
// start-up tasks as the headless application, on the GTK + WebKitGTK window
// system, with the credential store on the desktop's Secret Service.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "assets/web_assets.h"
#include "icons/icon_assets.h"
#include "lib/context.h"
#include "lib/entry.h"
#include "lib/launch.h"
#include "lib/run.h"
#include "lib/setup.h"
#include "platform/credstore/libsecret_credential_store.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/linux/end_at_once.h"
#include "platform/linux/end_signals.h"
#include "platform/linux/ending_signal_set.h"
#include "platform/linux/exec_leftovers.h"
#include "platform/linux/relaunch_program.h"
#include "platform/linux/starter_settings.h"
#include "platform/log.h"
#include "platform/memory_trim.h"

using namespace quorlin;

// SIGTERM, SIGHUP and SIGINT wait from the program's first step for the
// watch main() starts first.
QUORLIN_HOLD_END_SIGNALS_FROM_EXEC;

namespace {

int usage() {
  std::fprintf(stderr, "usage: quorlin [--data-root DIR] [LINK...]\n");
  return 2;
}

std::string window_icon_png() {
  for (const char* key : {"/128x128.png", "/32x32.png"}) {
    if (auto png = assets::icon_assets().get(key)) return std::string(png->begin(), png->end());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // After a relaunch: what the previous image left running ends now, and
  // is reaped.
  platform::reap_previous_image_children();
  // The ending signals and the session bus's loss are watched from here on;
  // one that comes before the application exists is acted on once it does
  // (attach below).
  auto signals = platform::EndSignals::start({.session_bus = true});
  if (!signals) std::fprintf(stderr, "quorlin: %s\n", signals.error().c_str());
  shell::raise_open_file_limit();
  // What pages made the process hold goes back to the system once they let go.
  platform::trim_memory_when_let_go();
  std::string root;
  // The launch's own command line: the program, then its links.
  platform::LaunchRequest launch;
  // A relaunch's command line: this one without its links, which the
  // program had already taken.
  std::vector<char*> relaunch_args{argv[0]};
  launch.args.emplace_back(argv[0]);
  {
    std::error_code ec;
    launch.cwd = std::filesystem::current_path(ec).native();
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--data-root") == 0 && i + 1 < argc) {
      relaunch_args.insert(relaunch_args.end(), {argv[i], argv[i + 1]});
      root = argv[++i];
    } else if (argv[i][0] == '-') {
      return usage();
    } else {
      // Links (quorlin://...) handed over by the desktop's scheme handler.
      launch.args.emplace_back(argv[i]);
    }
  }

  auto context = shell::build_on_context_thread(
      [] { return shell::build_application_context(&assets::web_assets(), &assets::icon_assets()); });
  if (!context) return shell::context_failed(context.error());
  const auto& config = context.value()->config;

  // One instance per user, claimed before the display is opened: a later
  // launch hands its links to the running instance and ends, with or
  // without a display of its own.
  const auto single = shell::user_single_instance(config.identifier);
  const auto role = single->claim(launch);
  if (!role && single->runs_elsewhere()) {
    std::fprintf(stderr, "quorlin: %s\n", shell::refused_launch_message(role.error()).c_str());
    std::fflush(stdout);
    std::_Exit(shell::kRefusedLaunchStatus);
  } else if (!role) {
    std::fprintf(stderr, "quorlin: single instance unavailable, running alone: %s\n", role.error().c_str());
  } else if (*role == platform::SingleInstance::Role::kForwarded) {
    std::fflush(stdout);
    std::_Exit(0);
  }

  int exit_code = 0;
  bool restart = false;
  // The first request to end decides how the program ends: the windows it
  // closes report the last one gone, which asks for an exit again.
  std::atomic<bool> ending{false};
  platform::GtkPlatform* platform_ptr = nullptr;
  platform::GtkPlatform::Options options;
  options.app.info = {config.identifier, config.product_name, config.version};
  options.app.dirs = root.empty() ? platform::AppDirs::for_user(config.identifier) : platform::AppDirs::under_root(root);
  options.app.log_to_stdout = true;
  options.window_icon_png = window_icon_png();
  options.observer.on_exit = [&](int code, bool again) {
    if (again && !ending.load()) {
      // A relaunch that could not start leaves the program running.
      if (auto startable = platform::relaunch_startable(); !startable) {
        platform::log::error("app", "the relaunch cannot start {}: the application goes on running",
                             startable.error());
        return;
      }
    }
    if (ending.exchange(true)) return;
    // Later launches wait for the instance that runs next.
    single->end_begins();
    exit_code = code;
    restart = again;
    if (platform_ptr) platform_ptr->quit();
  };
  auto opened = platform::GtkPlatform::open(std::move(options));
  if (!opened) {
    const int status = shell::application_failed(opened.error());
    std::fprintf(stderr, "quorlin: without a display, start the headless application (quorlin-headless).\n");
    return status;
  }
  auto& platform = *opened.value();
  platform_ptr = &platform;
  platform::AppHandle app = platform.app();
  app.manage<platform::SingleInstance>(single);
  shell::assemble_application(app, context.value(), std::make_shared<platform::LibsecretCredentialStore>());
  if (role) shell::take_launch_links(app, launch);

  // SIGTERM, SIGHUP and SIGINT, and the session bus gone, end the
  // application as the menu's Quit does (every window closes as its user
  // closes it, then the writes run and the web processes end); another of
  // them meanwhile joins that end, and the same signal again ends the
  // program at once once the writes under way are made. Attached before
  // the setup step is posted: an end asked for before runs first, and no
  // window is opened.
  if (signals) {
    signals.value()->attach([app](int event) {
      platform::log::info("app", "{}: the application ends as at Quit", platform::EndSignals::received(event));
      app.exit(0);
    });
  }

  bool setup_failed = false;
  shell::post_setup_step(app, platform.loop(), setup_failed);
  platform.run_main_loop();
  platform.stop();
  // A relaunch: an end event taken during its end gave it up (the program
  // ends, status 0); from here on, an ending signal is kept for the new
  // program, which ends in order from its first step.
  if (restart && signals) {
    if (const std::optional<int> event = signals.value()->keep_for_exec()) {
      restart = false;
      platform::log::info("app", "{}: the relaunch is given up", platform::EndSignals::received(*event));
    }
  }
  // A repeated signal that came during the end ends the program itself.
  platform::yield_to_end_at_once();
  // Ended before the setup step ran (a signal during start-up): what was
  // logged is written all the same.
  if (!platform::log::started()) (void)shell::start_logging(app);
  platform::log::stop();
  std::fflush(stdout);
  if (setup_failed) std::_Exit(1);
  if (restart) {
    // The program a user would start now, with the ending signals held (as
    // keep_for_exec holds them): one sent meanwhile waits for it.
    platform::hold_ending_signals();
    const std::string& program = platform::relaunch_program();
    if (auto startable = platform::relaunch_startable(); !startable) {
      std::fprintf(stderr, "quorlin: the relaunch cannot start %s\n", startable.error().c_str());
      std::_Exit(1);
    }
    // Nothing of this image passes on (its descriptors, its ended
    // children), and the new one gets what the starter gave this one: its
    // environment and open-file limit.
    platform::leave_nothing_for_exec();
    // The single instance goes on in the new program: the lock file's and
    // the socket's descriptors stay open across the exec, named to it, and
    // the launches that come meanwhile wait in the socket's queue for it.
    if (auto kept = single->keep_across_exec()) {
      ::setenv(platform::UnixSocketSingleInstance::kHandedOverVariable, kept->c_str(), 1);
    }
    std::vector<std::string> environment = platform::starter_environment(platform::starter_variables());
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    relaunch_args.push_back(nullptr);
    ::execve(program.c_str(), relaunch_args.data(), envp.data());
    std::fprintf(stderr, "quorlin: the relaunch cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    std::_Exit(1);
  }
  std::_Exit(exit_code);
}
