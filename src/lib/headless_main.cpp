// The whole application on the headless backend, driven over standard input
// and output, one JSON object per line. See docs/headless-protocol.md.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets/web_assets.h"
#include "icons/icon_assets.h"
#include "lib/context.h"
#include "lib/entry.h"
#include "lib/headless/session.h"
#include "util/bounded_line.h"
#include "util/turn_queue.h"
#include "lib/launch.h"
#include "lib/run.h"
#include "lib/setup.h"
#include "manifest/app_config.h"
#include "platform/credstore/memory_credential_store.h"
#include "platform/headless/headless_platform.h"
#include "platform/linux/end_at_once.h"
#include "platform/linux/end_signals.h"
#include "platform/linux/ending_signal_set.h"
#include "platform/linux/launcher_variable.h"
#include "platform/log.h"
#include "platform/memory_trim.h"
#include "platform/origin.h"
#include "util/encoding.h"
#include "util/text.h"

using namespace quorlin;
using platform::OrderedJson;
using headless::emit_line;

// SIGTERM, SIGHUP and SIGINT wait from the program's first step for the
// watch main() starts first.
QUORLIN_HOLD_END_SIGNALS_FROM_EXEC;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quorlin-headless --data-root DIR [--real-clock] [--http-timeout-ms N]\n"
               "       [--updater-endpoint URL]... [--updater-pubkey KEY]   (development builds only)\n"
               "       [--single-instance] [-- ARG...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The ending signals are watched from here on; one that comes before the
  // input is read is acted on once it is (attach below).
  // Its launcher's name is for a relaunch, which this program leaves to its
  // client: nothing it starts inherits it.
  ::unsetenv(QUORLIN_LAUNCHER_VARIABLE);
  auto signals = platform::EndSignals::start();
  if (!signals) std::fprintf(stderr, "%s\n", signals.error().c_str());
  shell::raise_open_file_limit();
  // What pages made the process hold goes back to the system once they let go.
  platform::trim_memory_when_let_go();
  std::string root;
  bool virtual_clock = true;
  bool real_single_instance = false;
  // The launch's own command line: the program, then what follows "--".
  platform::LaunchRequest launch;
  launch.args.emplace_back(argv[0]);
  {
    std::error_code ec;
    launch.cwd = std::filesystem::current_path(ec).native();
  }
  long http_timeout_ms = 0;
  // Update settings of a development build (tests against a local service).
  std::vector<std::string> updater_endpoints;
  std::optional<std::string> updater_pubkey;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      launch.args.insert(launch.args.end(), argv + i + 1, argv + argc);
      break;
    }
    if (std::strcmp(argv[i], "--single-instance") == 0) {
      real_single_instance = true;
      continue;
    }
    if (std::strcmp(argv[i], "--data-root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else if (std::strcmp(argv[i], "--real-clock") == 0) {
      virtual_clock = false;
    } else if (std::strcmp(argv[i], "--virtual-clock") == 0) {
      virtual_clock = true;
    } else if (std::strcmp(argv[i], "--http-timeout-ms") == 0 && i + 1 < argc) {
      // Caps the HTTP client's total time-out per request (tests).
      char* end = nullptr;
      http_timeout_ms = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || http_timeout_ms <= 0) return usage();
    } else if (std::strcmp(argv[i], "--updater-endpoint") == 0 && i + 1 < argc) {
      updater_endpoints.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--updater-pubkey") == 0 && i + 1 < argc) {
      updater_pubkey = argv[++i];
    } else {
      return usage();
    }
  }
  if (root.empty()) return usage();

  auto context = shell::build_on_context_thread([]() -> std::shared_ptr<const shell::ApplicationContext> {
    auto built = shell::build_application_context(&assets::web_assets(), &assets::icon_assets());
#ifdef QUORLIN_HEADLESS_IDENTIFIER
    // The development build of the headless application (quorlin-headless-dev).
    auto dev = std::make_shared<shell::ApplicationContext>(*built);
    dev->config.identifier = QUORLIN_HEADLESS_IDENTIFIER;
    return dev;
#else
    return built;
#endif
  });
  if (context && (!updater_endpoints.empty() || updater_pubkey)) {
    // Never in a build with the production identifier.
    if (manifest::is_production_identifier(context.value()->config.identifier)) {
      std::fprintf(stderr, "--updater-endpoint and --updater-pubkey need a development build\n");
      return 2;
    }
    auto changed = std::make_shared<shell::ApplicationContext>(*context.value());
    changed->config.updater.endpoints = updater_endpoints;
    if (updater_pubkey) changed->config.updater.pubkey = *updater_pubkey;
    context = std::shared_ptr<const shell::ApplicationContext>(std::move(changed));
  }
  if (!context) return shell::context_failed(context.error());

  platform::log::add_sink([](const platform::log::Record&, std::string_view line) {
    OrderedJson out;
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    out["log"] = text;
    emit_line(out);
  });

  int exit_code = 0;
  platform::HeadlessPlatform* platform_ptr = nullptr;
  platform::HeadlessPlatform::Options options;
  options.app.info = {context.value()->config.identifier, context.value()->config.product_name,
                      context.value()->config.version};
  options.app.dirs = platform::AppDirs::under_root(root);
  options.app.log_to_stdout = false;
  options.virtual_clock = virtual_clock;
  options.own_main_thread = false;
  options.observer.on_emit = [](const std::string& event, const std::optional<std::string>& target,
                                const OrderedJson& payload) {
    OrderedJson out;
    out["event"] = event;
    out["target"] = target ? OrderedJson(*target) : OrderedJson(nullptr);
    out["payload"] = payload;
    emit_line(out);
  };
  options.on_report = [](const OrderedJson& line) { emit_line(line); };
  if (http_timeout_ms > 0) options.http.max_total_timeout = std::chrono::milliseconds(http_timeout_ms);
  // An exit request (the last window closed, `process|exit`, an update's
  // restart) is reported at once. The lines still waiting are then dropped
  // but those of the windows whose calls wait for memory: the dispatcher
  // goes on with those until every such call has been made (the main thread
  // runs it before it quits) or refused, then ends the loop, as at the end
  // of the input.
  std::atomic<text::TurnQueue*> lines = nullptr;
  std::atomic<bool> exiting = false;
  options.observer.on_exit = [&exit_code, &platform_ptr, &lines, &exiting](int code, bool restart) {
    exit_code = code;
    // Later launches wait for the instance that runs next.
    if (platform_ptr) {
      if (auto single = platform_ptr->app().try_state<platform::SingleInstance>()) single->end_begins();
    }
    OrderedJson out;
    out["exit"] = code;
    out["restart"] = restart;
    emit_line(out);
    exiting = true;
    if (text::TurnQueue* queue = lines.load(); queue != nullptr) {
      queue->end_keeping_held();
    } else if (platform_ptr) {
      platform_ptr->loop().quit();
    }
  };
  platform::HeadlessPlatform platform(std::move(options));
  platform_ptr = &platform;
  platform::AppHandle app = platform.app();
  if (real_single_instance) {
    shell::install_user_single_instance(app, context.value()->config.identifier);
  }
  shell::assemble_application(app, context.value(), std::make_shared<platform::MemoryCredentialStore>());
  if (auto role = shell::claim_launch(app, launch); !role && shell::launch_refused(app)) {
    headless::emit_error(shell::refused_launch_message(role.error()));
    platform.stop();
    headless::drain_output(std::chrono::seconds(5));
    std::_Exit(shell::kRefusedLaunchStatus);
  } else if (!role) {
    headless::emit_error("single instance unavailable, running alone: " + role.error());
  } else if (*role == platform::SingleInstance::Role::kForwarded) {
    emit_line(OrderedJson{{"forwarded", true}});
    platform.stop();
    headless::drain_output(std::chrono::seconds(5));
    std::_Exit(0);
  }

  bool setup_failed = false;
  shell::post_setup_step(app, platform.loop(), setup_failed);

  headless::Session session{platform, app};
  // Lines are read as they come and wait in queues until handled: a
  // window's calls in that window's queue, the windows taking turns, every
  // other line in its place among them all (text::TurnQueue). So a window
  // that sends a flood of calls delays another window's next call by a few
  // calls, not by the flood.
  text::TurnQueue queue({headless::kWindowQueueBytes, headless::kQueueBytes, headless::kQueuedLineMaxBytes});
  session.queue = &queue;
  lines = &queue;
  // SIGTERM, SIGHUP and SIGINT end the input: the lines already in the
  // queue are handled, held calls answered, then the program ends as at the
  // end of its input; another of them meanwhile joins that end, and the
  // same signal again ends the program at once once the writes under way
  // are made.
  if (signals) {
    signals.value()->attach([&queue](int event) {
      platform::log::info("app", "{}: the input ends here", platform::EndSignals::received(event));
      queue.close();
    });
  }
  // A document's calls all handed over is reported on the main thread,
  // after those calls; a window's document going is noted where the input
  // stands then.
  session.ends = std::make_shared<headless::DocumentEnds>(
      queue, [&platform](const std::string& label, std::uint64_t document) {
        (void)platform.loop().post([&platform, label, document] { platform.windows().calls_handed_over(label, document); });
      });
  app.on_window_event([ends = std::weak_ptr<headless::DocumentEnds>(session.ends), &platform](
                          const platform::Window& window, const platform::WindowEvent& e) {
    using Kind = platform::WindowEvent::Kind;
    if (e.kind != Kind::PageGone && e.kind != Kind::Destroyed) return;
    auto noted = ends.lock();
    if (!noted) return;
    std::optional<headless::DocumentEnds::Sent> next;
    if (e.kind == Kind::PageGone) {
      if (auto shown = platform.windows().shown_document(window.label())) next = {shown->document, shown->url};
    }
    noted->went(window.label(), e.document, std::move(next));
  });
  enum : std::uint8_t { kRequestLine = 0, kTooLong = 1 };
  std::thread reader([&] {
    std::string line;
    text::LineReader input(STDIN_FILENO, headless::kRequestMaxBytes);
    for (;;) {
      const text::LineRead read = input.next(line);
      if (read == text::LineRead::End) break;
      text::TurnQueue::Put put = text::TurnQueue::Put::kQueued;
      if (read == text::LineRead::TooLong) {
        // Refused in its place: the line's id is what is kept of it.
        put = queue.put(headless::leading_id(input.head()).dump(), std::nullopt, kTooLong);
      } else if (!line.empty()) {
        headless::LineRoute route = headless::route_line(line);
        std::optional<std::string> window = route.window;
        if (line.size() > headless::kQueuedLineMaxBytes) {
          // A large line's memory is the queue's alone: the reader keeps no
          // copy of it while it waits.
          put = queue.put(std::move(line), std::move(route.window), kRequestLine, route.waits_for_held);
          line = std::string();
        } else {
          put = queue.put(std::string(line), std::move(route.window), kRequestLine, route.waits_for_held);
        }
        if (put == text::TurnQueue::Put::kSenderFull) {
          headless::emit_error(fmt::format("the calls of window {} waiting to be handled hold more than {} bytes; "
                                           "try again when they have been answered",
                                           *window, headless::kWindowQueueBytes),
                               route.id);
        }
      }
      if (put == text::TurnQueue::Put::kStopped) return;
    }
    queue.close();
  });
  std::thread dispatcher([&] {
    while (auto item = queue.take()) {
      if (platform.loop().stopped()) {
        queue.done(*item);
        break;
      }
      if (item->tag == kTooLong) {
        headless::emit_error(fmt::format("a request line is longer than {} bytes", headless::kRequestMaxBytes),
                             OrderedJson::parse(item->line));
      } else {
        session.ends->handling(item->serial);
        session.serial = item->serial;
        headless::handle_line(session, item->line);
      }
      // A large line's memory goes before its room is given back.
      std::string().swap(item->line);
      queue.done(*item);
      // A call line done: the ends of its window's documents that waited
      // for it are looked at again.
      if (item->sender) session.ends->settle(*item->sender);
    }
    // Nothing more is handled: a reader waiting for room goes, and later
    // launches wait for the instance that runs next.
    queue.stop();
    if (auto single = app.try_state<platform::SingleInstance>()) single->end_begins();
    platform::QueueEventLoop& loop = platform.loop();
    if (exiting) {
      // After the calls handed over: they are run, not dropped.
      if (!loop.post([&loop] { loop.quit(); })) loop.quit();
    } else {
      platform.settle(std::chrono::seconds(5));
      loop.quit();
    }
  });
  platform.run_main_loop();
  platform.stop();
  queue.stop();
  // The reader may still wait on standard input after an exit request, and
  // the dispatcher on the end of a request.
  if (reader.joinable()) reader.detach();
  if (dispatcher.joinable()) dispatcher.detach();
  // A repeated signal that came during the end ends the program itself.
  platform::yield_to_end_at_once();
  // Ended before the setup step ran (a signal during start-up): what was
  // logged reaches the output all the same.
  if (!platform::log::started()) (void)shell::start_logging(app);
  // Every line given to the output goes out before the program ends.
  headless::drain_output(std::chrono::seconds(5));
  std::_Exit(setup_failed ? 1 : exit_code);
}
