// Deep links: the URL schemes the application owns and the current link (the
// last link the application was started or woken with), under one lock. The
// system registration of the schemes is the installation's business (on
// Linux the desktop entry names x-scheme-handler/quorlin).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace quorlin::platform {

// The event through which new links reach the application.
inline constexpr const char* kNewUrlEvent = "deep-link://new-url";

class DeepLinks {
 public:
  explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

  // The configured desktop schemes, lower-case ("quorlin").
  const std::vector<std::string>& schemes() const { return schemes_; }
  bool owns_scheme(std::string_view scheme) const;

  // The current link: absent, or a list of URLs.
  std::optional<std::vector<std::string>> current() const;
  // Replaces the current link, then runs `while_locked` (may be empty) before
  // the lock is released.
  void replace_current(std::vector<std::string> urls, const std::function<void()>& while_locked = {});

  // Reads a first launch's command line (program first): every argument that
  // is an absolute URL of an owned scheme, in order, becomes the current link
  // in its parsed form. Nothing changes when there is none.
  void take_launch_links(const std::vector<std::string>& args);

  // The open-URL subscription: `handler` receives the payload of every
  // deep-link://new-url event.
  static ListenerId on_open_url(const AppHandle& app, std::function<void(const OrderedJson&)> handler);

 private:
  const std::vector<std::string> schemes_;
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> current_;
};

}  // namespace quorlin::platform
