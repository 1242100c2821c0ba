// The headless notification area: icons as state in memory. It checks an
// icon's pixels as the system does (width × height × 4 bytes, neither side
// zero), reports every icon and title change, lets tests inject failures,
// and plays the user's part (pointer events on an icon).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/command.h"
#include "platform/tray.h"

namespace quorlin::platform {

class HeadlessTray final : public Tray {
 public:
  struct IconState {
    std::string id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    bool icon_as_template = false;
    bool has_menu = false;
  };

  Result<std::shared_ptr<TrayIcon>> create(TrayIconSpec spec) override;

  // ---- test controls (any thread) ----
  // Makes `op` ("create" or "set_title") fail with `text` until cleared.
  void inject_failure(const std::string& op, const std::string& text);
  void clear_failures();
  // Where icon changes are reported as {"tray": {...}}.
  void set_reporter(std::function<void(const OrderedJson&)> reporter);
  // The live icons, oldest first.
  std::vector<IconState> icons() const;
  // Delivers a pointer event to the oldest live icon (its id is filled in);
  // fails when there is none. Call it on the main thread.
  Status user_event(TrayIconEvent event);

 private:
  class Icon;
  friend class Icon;
  Status check(const std::string& op) const;  // caller holds mu_
  void report(OrderedJson what) const;

  mutable std::mutex mu_;
  std::map<std::string, std::string> failures_;
  std::vector<std::weak_ptr<Icon>> icons_;
  std::uint64_t next_id_ = 1;
  std::function<void(const OrderedJson&)> reporter_;
};

}  // namespace quorlin::platform
