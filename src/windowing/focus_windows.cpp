/*
 * Opens and restores focus windows: standard windows labelled "focus-n", each showing one internal
 * page through its popup URL. open_focus_window reuses an open window for the same path. Otherwise
 * it takes a free label from FOCUS_WINDOW_COUNTER, saves the record before creating the window,
 * and saves again with the real bounds. restore_focus_windows recreates each saved window that is
 * not open and keeps its label in RESTORING_FOCUS_WINDOWS for 2 seconds. It also raises the
 * counter past the largest saved number.
 */
#include "windowing/focus_windows.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/log.h"
#include "windowing/internal_path.h"
#include "windowing/service.h"
#include "windowing/window_conventions.h"

namespace quorlin::windowing {

// The next number for a new focus label; fetch_add in open_focus_window takes it, and
// restore_focus_windows sets it.
std::atomic<std::uint32_t> FOCUS_WINDOW_COUNTER{0};
RestoringFocusWindows RESTORING_FOCUS_WINDOWS;

namespace {

constexpr std::string_view kTarget = "app_lib";
constexpr std::string_view kPrefix = "focus-";

// Shared shape of every focus window: title "<title> - Quorlin", 1000x800 inner size, never
// smaller than 700x500.
StandardWindow focus_window(std::string label, std::string page, const std::string& title) {
  StandardWindow w;
  w.label = std::move(label);
  w.page = std::move(page);
  w.title = fmt::format("{} - Quorlin", title);
  w.inner_size = {1000, 800};
  w.min_inner_size = platform::LogicalSize{700, 500};
  return w;
}

}  // namespace

void RestoringFocusWindows::add(const std::string& label) {
  std::lock_guard lock(mu_);
  labels_.insert(label);
}

void RestoringFocusWindows::remove(const std::string& label) {
  std::lock_guard lock(mu_);
  labels_.erase(label);
}

bool RestoringFocusWindows::contains(const std::string& label) const {
  std::lock_guard lock(mu_);
  return labels_.count(label) != 0;
}

// Parsed digit by digit: "focus-+7" and "focus-007" both give 7, while "focus-", "focus-+" and
// "focus-4294967296" give none. The bound is checked after each digit, so n stays far inside
// uint64.
std::optional<std::uint32_t> focus_label_number(std::string_view label) {
  if (label.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = label.substr(kPrefix.size());
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

bool is_reserved_window_label(std::string_view label) {
  for (std::string_view fixed : {"main", "settings", "about", "tray-popover", "nubbo-companion"}) {
    if (label == fixed) return true;
  }
  for (std::string_view prefix : {"main-", "popup-", "external-popup-", "workspace-"}) {
    if (label.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

Result<std::string> open_focus_window(const platform::AppHandle& app, const std::string& path,
                                      const std::string& title) {
  // The path is validated first, so an invalid path fails before any store access.
  auto popup_url = build_popup_url(path);
  if (!popup_url) return fail(popup_url.error());

  auto stored = load_focus_windows(app);
  // Only the first stored record with this path is checked. An open window is focused and its id
  // returned; otherwise a new window is made.
  for (const auto& entry : stored.value()) {
    if (entry.path != path) continue;
    if (auto open = app.get_window(entry.id)) {
      (void)open->set_focus();
      (void)open->unminimize();
      return entry.id;
    }
    break;
  }

  // A restore may have lowered the counter below the number of a window that
  // is still open: take numbers until the label is free.
  std::string label;
  do {
    label = fmt::format("focus-{}", FOCUS_WINDOW_COUNTER.fetch_add(1));
  } while (app.get_window(label));

  // The record is saved before the window exists, with no position and the 1000x800 default size.
  FocusWindowConfig config{label, path, title, std::nullopt, std::nullopt, 1000u, 800u};
  if (auto st = upsert_focus_window(app, config); !st) return fail(st.error());

  auto built = create_window(app, standard_window_spec(app, focus_window(label, *popup_url, title)), "focus window", true);
  if (!built) return fail(built.error());

  auto position = built->outer_position();
  // Size is read only after a successful position read. The bounds are saved only when both reads
  // succeed, and a failure of that save is ignored.
  auto size = position ? built->inner_size() : Result<platform::PhysicalSize>(fail("not read"));
  if (position && size) {
    config.x = position->x;
    config.y = position->y;
    config.width = size->width;
    config.height = size->height;
    (void)upsert_focus_window(app, config);
  }
  return label;
}

// Returns how many windows were created. Every entry with a numbered label raises `next`, even if
// it is skipped or already open, so new labels start above all stored numbers.
Result<std::uint32_t> restore_focus_windows(const platform::AppHandle& app) {
  using namespace std::chrono_literals;
  auto stored = load_focus_windows(app);
  std::uint32_t next = 0;
  std::uint32_t count = 0;
  for (const auto& entry : stored.value()) {
    if (auto n = focus_label_number(entry.id)) {
      // A saved 4294967295 leaves the counter there rather than wrapping to 0.
      next = std::max(next, *n == UINT32_MAX ? *n : *n + 1);
    }
    if (is_reserved_window_label(entry.id)) {
      platform::log::warn(kTarget, "Skipped a saved focus window with a reserved label: {}", entry.id);
      continue;
    }
    // An entry whose window is already open is not recreated, so a second call does not duplicate
    // windows.
    if (app.get_window(entry.id)) continue;
    auto popup_url = build_popup_url(entry.path);
    if (!popup_url) {
      platform::log::warn(kTarget, "Skipped a saved focus window with an invalid app path");
      continue;
    }
    StandardWindow w = focus_window(entry.id, *popup_url, entry.title);
    // Saved size and position go into the spec as logical values and are applied again after
    // creation as physical values.
    w.inner_size = {static_cast<double>(entry.width.value_or(1000)), static_cast<double>(entry.height.value_or(800))};
    if (entry.x && entry.y) w.position = platform::LogicalPosition{static_cast<double>(*entry.x), static_cast<double>(*entry.y)};
    // The label is in the restoring set before the window exists, so the
    // moves and resizes of its creation and placement are never saved.
    RESTORING_FOCUS_WINDOWS.add(entry.id);
    auto built = create_window(app, standard_window_spec(app, w), "focus window", true);
    if (!built) {
      RESTORING_FOCUS_WINDOWS.remove(entry.id);
      continue;
    }
    if (entry.x && entry.y) (void)built->set_position(platform::PhysicalPosition{*entry.x, *entry.y});
    if (entry.width && entry.height) (void)built->set_size(platform::PhysicalSize{*entry.width, *entry.height});
    // After 2 seconds the label leaves the restoring set, and later moves and resizes are saved
    // again.
    app.runtime().spawn_after(2s, [label = entry.id] { RESTORING_FOCUS_WINDOWS.remove(label); });
    ++count;
  }
  // The counter is set to `next` even if it was higher; when no stored label has a number it is
  // left unchanged.
  if (next != 0) FOCUS_WINDOW_COUNTER.exchange(next);
  return count;
}

}  // namespace quorlin::windowing
