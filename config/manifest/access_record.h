// The access record: which framework commands ("plugin:<facility>|<command>")
// the web interface may call, from which windows and pages, and with which
// scopes. Built once at start, read-only afterwards (safe to read from any
// thread without a lock).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/scopes.h"

namespace quorlin::url {
class Url;
}

namespace quorlin::manifest {

inline constexpr std::string_view kCommandKeyPrefix = "plugin:";

// A window or web-view label pattern: matches when the whole label fits; `*`
// stands for any run of characters (including none).
class LabelPattern {
 public:
  // nullopt for an empty pattern.
  static std::optional<LabelPattern> compile(std::string_view pattern);
  bool matches(std::string_view label) const noexcept;
  const std::string& text() const noexcept { return text_; }

 private:
  explicit LabelPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Kind of page whose calls a grant admits.
enum class PageKind : std::uint8_t {
  kLocal,   // the application's own pages (see app_origin.h)
  kRemote,  // not used by this application
};

struct CommandGrant {
  PageKind page_kind = PageKind::kLocal;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  std::optional<std::uint64_t> scope_number;  // key into numbered_scopes
};

// Why a call was admitted or refused.
enum class AdmissionReason : std::uint8_t {
  kGranted,          // a grant admits the framework command
  kOwnCommand,       // not a framework command, from an own page: the command guard decides
  kNotGranted,       // no grant names the command
  kForeignPage,      // the page is not one of the application's own
  kWindowNotCovered, // no grant covers the calling window
  kRefused,          // an entry of refused_commands matches
};

struct Admission {
  AdmissionReason reason = AdmissionReason::kNotGranted;
  // For an admitted framework command: its facility ("fs", "opener", ...) and
  // the numbered scopes carried by the admitting grants (ascending, unique).
  std::string facility;
  std::vector<std::uint64_t> scope_numbers;

  bool admitted() const noexcept {
    return reason == AdmissionReason::kGranted || reason == AdmissionReason::kOwnCommand;
  }
  explicit operator bool() const noexcept { return admitted(); }
};

struct AccessRecord {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> granted_commands;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> refused_commands;
  std::map<std::uint64_t, AccessScope> numbered_scopes;
  std::map<std::string, AccessScope, std::less<>> facility_scopes;
  bool own_commands_gated = false;

  // Decides a framework command (`command_key` is the full "plugin:..."
  // name). `webview_label` defaults to the window label.
  Admission check(std::string_view command_key, std::string_view window_label,
                  std::string_view page_url, std::optional<std::string_view> webview_label = {}) const;
  // The same for a page address already parsed (nullptr: not a URL).
  Admission check(std::string_view command_key, std::string_view window_label, const url::Url* page,
                  std::optional<std::string_view> webview_label = {}) const;
  bool is_granted(std::string_view command_key, std::string_view window_label,
                  std::string_view page_url) const {
    return check(command_key, window_label, page_url).reason == AdmissionReason::kGranted;
  }

  // Decides any call as the command router sees it: a "plugin:" name by the
  // grants; any other name (the application's own commands) passes on from an
  // own page to the command guard (kOwnCommand) and is refused elsewhere.
  Admission admit(std::string_view command_name, std::string_view window_label,
                  std::string_view page_url) const;

  // The scopes an admitted framework command runs with: its facility's scope
  // (if any) followed by the numbered scopes of the admitting grants.
  std::vector<const AccessScope*> scopes_for(const Admission& admission) const;
  const AccessScope* facility_scope(std::string_view facility) const;
};

// Splits "plugin:<facility>|<command>"; nullopt when `key` is not of that form.
struct CommandKeyParts {
  std::string_view facility;
  std::string_view command;
};
std::optional<CommandKeyParts> split_command_key(std::string_view key) noexcept;

// "Command {} not allowed by ACL".
std::string acl_refusal_message(std::string_view command);

// The application's access record. Throws std::runtime_error if a label
// pattern does not compile (a build fault, fatal at start).
AccessRecord build_access_record();

}  // namespace quorlin::manifest
