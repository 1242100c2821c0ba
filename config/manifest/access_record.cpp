/*
 * Builds and queries the command access record. build_access_record expands a static per-facility
 * table into command keys, each with one grant or two identical ones, that let a fixed set of
 * window patterns call the command from local pages. It gives numbered scope 1 to the second
 * open_url grant and registers facility scopes for fs and opener. AccessRecord::check tests
 * refusals first, then grants, and classifies the outcome by page origin and labels. admit sends
 * prefixed commands, or all commands when own_commands_gated, through check, and scopes_for turns
 * a granted admission into scope pointers.
 */
#include "manifest/access_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "manifest/app_origin.h"
#include "manifest/wildcard.h"
#include "util/url.h"

namespace quorlin::manifest {

namespace {

// Windows that may call the granted framework commands (every grant).
constexpr std::array<std::string_view, 8> kGrantWindows{
    "nubbo-companion", "focus-*", "main", "main-*", "popup-*", "settings", "tray-popover", "workspace-*"};

// Which commands of a facility carry a second, identical grant.
enum class Doubled : std::uint8_t { kNone, kListed, kAllExceptListed };

// With kListed only commands in `listed` get a second grant; with kAllExceptListed only those
// outside it do. So dialog doubles open and save, and event, with an empty list, doubles all four.
struct FacilityGrants {
  std::string_view facility;
  std::vector<std::string_view> commands;
  Doubled doubled;
  std::vector<std::string_view> listed;  // meaning depends on `doubled`
};

// Built once, on the first call, as a function-local static.
const std::vector<FacilityGrants>& grant_table() {
  static const std::vector<FacilityGrants> table{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "framework_version"},
       Doubled::kNone, {}},
      {"deep-link", {"get_current"}, Doubled::kNone, {}},
      {"dialog", {"message", "open", "save"}, Doubled::kListed, {"open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, Doubled::kAllExceptListed, {}},
      {"fs",
       {"exists", "mkdir", "open", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "write", "write_file"},
       Doubled::kListed, {"read_file", "read_text_file_lines_next", "write"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, Doubled::kNone, {}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"},
       Doubled::kNone, {}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "remove_listener",
        "request_permission", "show"},
       Doubled::kListed,
       {"is_permission_granted", "notify", "register_action_types", "register_listener", "request_permission"}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}, Doubled::kListed, {"open_url"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
        "resolve_external_bin"},
       Doubled::kNone, {}},
      {"process", {"exit", "restart"}, Doubled::kNone, {}},
      {"resources", {"close"}, Doubled::kNone, {}},
      {"sql", {"close", "execute", "load", "select"}, Doubled::kNone, {}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_templated",
        "set_icon_with_as_template", "set_menu", "set_native_icon", "set_show_menu_on_left_click",
        "set_show_menu_on_right_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
        "show_menu"},
       Doubled::kNone, {}},
      {"updater", {"check", "download", "download_and_install", "install"}, Doubled::kNone, {}},
      {"webview",
       {"clear_all_browsing_data", "get_all_webviews", "internal_toggle_devtools", "webview_position",
        "webview_size"},
       Doubled::kNone, {}},
      {"window",
       {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "destroy",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
        "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
        "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_effects",
        "set_focus", "set_position", "set_progress_bar", "set_size", "show", "start_dragging", "theme", "title",
        "unminimize"},
       Doubled::kAllExceptListed,
       {"close", "destroy", "set_effects", "set_focus", "set_position", "set_progress_bar", "set_size", "show",
        "start_dragging", "unminimize"}},
  };
  return table;
}

// The one command whose second grant carries a numbered scope.
constexpr std::string_view kScopedKey = "plugin:opener|open_url";
// Links the scoped grant to its numbered_scopes entry; build_access_record uses it on both sides,
// so they always agree.
constexpr std::uint64_t kEditorInstallScope = 1;

bool contains(const std::vector<std::string_view>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Every grant is for local pages and carries window patterns only, with no webview patterns or
// scope. A pattern that fails to compile throws while the record is being built.
CommandGrant make_grant() {
  CommandGrant grant;
  grant.page_kind = PageKind::kLocal;
  for (std::string_view w : kGrantWindows) {
    auto pattern = LabelPattern::compile(w);
    if (!pattern) throw std::runtime_error(fmt::format("invalid window pattern: {}", w));
    grant.window_patterns.push_back(std::move(*pattern));
  }
  return grant;
}

// Either label suffices: the window label is tested against window patterns, the webview label
// against webview patterns.
bool grant_covers(const CommandGrant& grant, std::string_view window_label, std::string_view webview_label) {
  for (const LabelPattern& p : grant.window_patterns) {
    if (p.matches(window_label)) return true;
  }
  for (const LabelPattern& p : grant.webview_patterns) {
    if (p.matches(webview_label)) return true;
  }
  return false;
}

// kLocal grants fit only app pages; every other kind fits only pages that are not app pages.
bool page_fits(PageKind kind, bool local_page) { return kind == PageKind::kLocal ? local_page : !local_page; }

}  // namespace

// Only the empty pattern is refused; the text is not otherwise checked here.
std::optional<LabelPattern> LabelPattern::compile(std::string_view pattern) {
  if (pattern.empty()) return std::nullopt;
  return LabelPattern(std::string(pattern));
}

bool LabelPattern::matches(std::string_view label) const noexcept { return wildcard_match(text_, label); }

// Example: prefix + "fs|read_file" gives {fs, read_file}. A missing bar, an empty facility or an
// empty command fails, and only the first bar splits, so "a|b|c" has command "b|c".
std::optional<CommandKeyParts> split_command_key(std::string_view key) noexcept {
  if (!key.starts_with(kCommandKeyPrefix)) return std::nullopt;
  const std::string_view rest = key.substr(kCommandKeyPrefix.size());
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return CommandKeyParts{rest.substr(0, bar), rest.substr(bar + 1)};
}

std::string acl_refusal_message(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

Admission AccessRecord::check(std::string_view command_key, std::string_view window_label,
                              std::string_view page_url, std::optional<std::string_view> webview_label) const {
  const auto page = url::Url::parse(page_url);
  // An unparsable URL passes a null page, which counts as not local.
  return check(command_key, window_label, page ? &*page : nullptr, webview_label);
}

Admission AccessRecord::check(std::string_view command_key, std::string_view window_label, const url::Url* page,
                              std::optional<std::string_view> webview_label) const {
  // Order matters: an ungranted key is kNotGranted whatever the page, and a fitting refusal wins
  // over any grant. Otherwise the result is kForeignPage when no grant fits the page kind, and
  // kWindowNotCovered when one fits but none covers the labels.
  Admission result;
  const auto granted = granted_commands.find(command_key);
  if (granted == granted_commands.end()) {
    result.reason = AdmissionReason::kNotGranted;
    return result;
  }
  const std::string_view webview = webview_label.value_or(window_label);
  const bool local_page = page != nullptr && is_app_page(*page);

  if (const auto refused = refused_commands.find(command_key); refused != refused_commands.end()) {
    for (const CommandGrant& g : refused->second) {
      if (page_fits(g.page_kind, local_page) && grant_covers(g, window_label, webview)) {
        result.reason = AdmissionReason::kRefused;
        return result;
      }
    }
  }

  bool any_page_fit = false;
  bool admitted = false;
  for (const CommandGrant& g : granted->second) {
    if (!page_fits(g.page_kind, local_page)) continue;
    any_page_fit = true;
    if (!grant_covers(g, window_label, webview)) continue;
    admitted = true;
    // Scope numbers come from every covering grant. For example, open_url from "main" on a local
    // page matches both its grants and yields {1}.
    if (g.scope_number) result.scope_numbers.push_back(*g.scope_number);
  }
  if (!admitted) {
    result.reason = any_page_fit ? AdmissionReason::kWindowNotCovered : AdmissionReason::kForeignPage;
    result.scope_numbers.clear();
    return result;
  }
  std::sort(result.scope_numbers.begin(), result.scope_numbers.end());
  result.scope_numbers.erase(std::unique(result.scope_numbers.begin(), result.scope_numbers.end()),
                             result.scope_numbers.end());
  // Without a splittable key the facility stays empty, and scopes_for then adds no facility scope.
  if (const auto parts = split_command_key(command_key)) result.facility = std::string(parts->facility);
  result.reason = AdmissionReason::kGranted;
  return result;
}

// Unprefixed commands skip the grants unless gated: they are admitted as kOwnCommand on app pages
// and refused as kForeignPage elsewhere.
Admission AccessRecord::admit(std::string_view command_name, std::string_view window_label,
                              std::string_view page_url) const {
  if (command_name.starts_with(kCommandKeyPrefix) || own_commands_gated) {
    return check(command_name, window_label, page_url);
  }
  Admission result;
  result.reason = is_app_page(page_url) ? AdmissionReason::kOwnCommand : AdmissionReason::kForeignPage;
  return result;
}

const AccessScope* AccessRecord::facility_scope(std::string_view facility) const {
  const auto it = facility_scopes.find(facility);
  return it == facility_scopes.end() ? nullptr : &it->second;
}

// The facility scope comes first, then numbered scopes in ascending order. Unknown numbers are
// skipped, and any non-granted admission gives an empty list.
std::vector<const AccessScope*> AccessRecord::scopes_for(const Admission& admission) const {
  std::vector<const AccessScope*> out;
  if (admission.reason != AdmissionReason::kGranted) return out;
  if (const AccessScope* s = facility_scope(admission.facility)) out.push_back(s);
  for (std::uint64_t n : admission.scope_numbers) {
    if (const auto it = numbered_scopes.find(n); it != numbered_scopes.end()) out.push_back(&it->second);
  }
  return out;
}

AccessRecord build_access_record() {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> granted;
  for (const FacilityGrants& row : grant_table()) {
    for (std::string_view command : row.commands) {
      const std::string key = fmt::format("{}{}|{}", kCommandKeyPrefix, row.facility, command);
      // opener lists only open_url under kListed, so it is the only opener command with two grants
      // and the only key where the scope below applies.
      const bool doubled = row.doubled == Doubled::kListed          ? contains(row.listed, command)
                           : row.doubled == Doubled::kAllExceptListed ? !contains(row.listed, command)
                                                                      : false;
      std::vector<CommandGrant> grants;
      grants.push_back(make_grant());
      if (doubled) {
        grants.push_back(make_grant());
        if (key == kScopedKey) grants.back().scope_number = kEditorInstallScope;
      }
      // A key produced twice from the table aborts the build instead of silently keeping the first
      // grants.
      if (!granted.emplace(key, std::move(grants)).second) {
        throw std::runtime_error(fmt::format("duplicate command key: {}", key));
      }
    }
  }

  std::map<std::uint64_t, AccessScope> numbered;
  numbered.emplace(kEditorInstallScope, editor_install_scope());
  std::map<std::string, AccessScope, std::less<>> facility;
  facility.emplace("fs", fs_facility_scope());
  facility.emplace("opener", opener_facility_scope());

  AccessRecord record;
  record.granted_commands = std::move(granted);
  record.numbered_scopes = std::move(numbered);
  record.facility_scopes = std::move(facility);
  // Left ungated, admit lets unprefixed commands through by page origin alone.
  record.own_commands_gated = false;
  return record;
}

}  // namespace quorlin::manifest
