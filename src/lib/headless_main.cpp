// The whole application on the headless backend, driven over standard input
// and output, one JSON object per line. See docs/headless-protocol.md.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "assets/web_assets.h"
#include "icons/icon_assets.h"
#include "lib/context.h"
#include "lib/run.h"
#include "lib/setup.h"
#include "platform/credstore/memory_credential_store.h"
#include "platform/headless/headless_platform.h"
#include "platform/log.h"
#include "platform/origin.h"
#include "util/encoding.h"
#include "util/text.h"

using namespace quorlin;
using platform::OrderedJson;

namespace {

std::mutex g_out_mu;

void emit_line(const OrderedJson& j) {
  std::string text = j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  std::lock_guard lock(g_out_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void emit_error(const std::string& why) {
  OrderedJson j;
  j["error"] = why;
  emit_line(j);
}

int usage() {
  std::fprintf(stderr, "usage: quorlin-headless --data-root DIR [--real-clock]\n");
  return 2;
}

struct Driver {
  platform::HeadlessPlatform& platform;
  const platform::AppHandle app;

  std::string start_page() const { return platform::asset_host_url("/index.html", true); }

  void invoke(const nlohmann::json& req) {
    OrderedJson id = req.contains("id") ? OrderedJson(req["id"]) : OrderedJson(nullptr);
    if (!req["invoke"].is_string()) return emit_error("`invoke` must be a command name");
    std::string label = req.value("window", std::string("main"));
    std::string url;
    if (req.contains("url")) {
      if (!req["url"].is_string()) return emit_error("`url` must be a string");
      url = req["url"].get<std::string>();
    } else if (auto w = app.get_window(label)) {
      auto current = w->url();
      url = current ? current.value() : start_page();
    } else {
      url = start_page();
    }
    platform::CommandBody body = nlohmann::json::object();
    if (req.contains("bytes")) {
      if (!req["bytes"].is_string()) return emit_error("`bytes` must be base64 text");
      auto decoded = encoding::base64_decode(req["bytes"].get<std::string>());
      if (!decoded) return emit_error("`bytes` is not valid base64");
      body = platform::Bytes(decoded->begin(), decoded->end());
    } else if (req.contains("args")) {
      body = req["args"];
    }
    platform::Responder responder([id](bool ok, OrderedJson value) {
      OrderedJson out;
      out["id"] = id;
      out["ok"] = ok;
      out[ok ? "value" : "error"] = std::move(value);
      emit_line(out);
    });
    app.invoke(platform::CommandCall(req["invoke"].get<std::string>(), platform::WebviewInfo{label, label, url},
                                     std::move(body), std::move(responder)));
  }

  void fetch(const nlohmann::json& req) {
    if (!req["fetch"].is_string()) return emit_error("`fetch` must be a URL");
    std::string url = req["fetch"].get<std::string>();
    auto response = platform.on_main([this, url] { return app.core()->on_asset_request(url); });
    OrderedJson out;
    out["fetch"] = url;
    if (!response) {
      out["error"] = response.error();
      return emit_line(out);
    }
    const auto& r = response.value();
    out["status"] = r.status;
    OrderedJson headers = OrderedJson::object();
    if (!r.mime_type.empty()) headers["Content-Type"] = r.mime_type;
    for (const auto& [name, value] : r.headers) headers[name] = value;
    out["headers"] = std::move(headers);
    out["length"] = r.body.size();
    out["sha256"] = encoding::hex_encode(encoding::sha256(r.body));
    bool text = r.mime_type.rfind("text/", 0) == 0 || r.mime_type.find("json") != std::string::npos ||
                r.mime_type.find("javascript") != std::string::npos || r.mime_type.find("svg") != std::string::npos;
    if (text && text::is_valid_utf8(r.body)) out["body"] = r.body;
    emit_line(out);
  }

  void handle(const std::string& line) {
    nlohmann::json req;
    try {
      req = nlohmann::json::parse(line);
    } catch (const std::exception& e) {
      return emit_error(std::string("not valid JSON: ") + e.what());
    }
    if (!req.is_object()) return emit_error("a request must be a JSON object");
    if (req.contains("invoke")) return invoke(req);
    if (req.contains("fetch")) return fetch(req);
    if (req.contains("advance_ms")) {
      if (!req["advance_ms"].is_number_unsigned() && !req["advance_ms"].is_number_integer()) {
        return emit_error("`advance_ms` must be a whole number of milliseconds");
      }
      if (!platform.virtual_clock()) return emit_error("the clock is real; start with the virtual clock to advance it");
      auto ms = req["advance_ms"].get<std::int64_t>();
      if (ms < 0) return emit_error("`advance_ms` must not be negative");
      platform.advance(std::chrono::milliseconds(ms));
      OrderedJson out;
      out["advanced_ms"] = ms;
      return emit_line(out);
    }
    if (req.contains("settle")) {
      bool ok = platform.settle();
      OrderedJson out;
      out["settled"] = ok;
      return emit_line(out);
    }
    emit_error("unknown request: expected one of invoke, fetch, advance_ms, settle");
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  bool virtual_clock = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--data-root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else if (std::strcmp(argv[i], "--real-clock") == 0) {
      virtual_clock = false;
    } else if (std::strcmp(argv[i], "--virtual-clock") == 0) {
      virtual_clock = true;
    } else {
      return usage();
    }
  }
  if (root.empty()) return usage();

  auto context = shell::build_on_context_thread([] { return shell::build_application_context(&assets::web_assets(), &assets::icon_assets()); });
  if (!context) {
    if (context.error().rfind("unable to create thread", 0) == 0) {
      std::fprintf(stderr, "%s\n", context.error().c_str());
    } else {
      std::fprintf(stderr, "failed to create the generated application context: %s\n", context.error().c_str());
    }
    return shell::kFatalExitStatus;
  }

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
  options.observer.on_exit = [&exit_code, &platform_ptr](int code, bool restart) {
    exit_code = code;
    OrderedJson out;
    out["exit"] = code;
    out["restart"] = restart;
    emit_line(out);
    if (platform_ptr) platform_ptr->loop().quit();
  };
  platform::HeadlessPlatform platform(std::move(options));
  platform_ptr = &platform;
  platform::AppHandle app = platform.app();
  shell::assemble_application(app, context.value(), std::make_shared<platform::MemoryCredentialStore>());

  bool setup_failed = false;
  platform.loop().post([&] {
    if (auto st = shell::setup_application(app); !st) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", st.error().c_str());
      setup_failed = true;
      platform.loop().quit();
    }
  });

  Driver driver{platform, app};
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      if (platform.loop().stopped()) break;
      driver.handle(line);
    }
    platform.settle(std::chrono::seconds(5));
    platform.loop().quit();
  });
  platform.run_main_loop();
  platform.stop();
  // The reader may still wait on standard input after an exit request.
  if (reader.joinable()) reader.detach();
  std::fflush(stdout);
  std::_Exit(setup_failed ? 1 : exit_code);
}
