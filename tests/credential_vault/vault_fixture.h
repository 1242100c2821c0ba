// A vault over the in-memory store with a throwaway application data folder
// and an event recorder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "credential_vault/commands.h"
#include "platform/credstore/memory_credential_store.h"
#include "temp_dir.h"

namespace quorlin::vault::testing {

// kService is the entry service that the loader tests plant into and peek at. kConflict is the
// text that writes return when the expected revision does not match.
inline constexpr std::string_view kIdentifier = "com.quorlin.app";
inline constexpr std::string_view kService = "com.quorlin.app.credentials";
inline constexpr std::string_view kConflict = "Credentials changed in another window; retry the operation";

using test_support::TempDir;

// Defaulted equality lets tests compare recorded event lists as a whole.
struct Event {
  std::string name;
  nlohmann::json payload;
  friend bool operator==(const Event&, const Event&) = default;
};

class VaultFixture {
 public:
  // Without a pointer, commands use the fixture's own memory store. With one (the Secret Service
  // test passes its store), commands go there, while stored_revision and manifest still peek at
  // memory.
  explicit VaultFixture(platform::CredentialStore* store = nullptr) : store_(store ? *store : memory) {}

  // Built afresh for each command, so changes to app_data_available or identifier between calls
  // take effect. The event callback captures this, so the fixture must outlive each env.
  VaultEnv env() {
    return VaultEnv{store_, app_data_available ? std::optional(dir.path()) : std::nullopt, identifier,
                    [this](std::string_view name, const nlohmann::json& payload) {
                      events.push_back({std::string(name), payload});
                    }};
  }

  std::filesystem::path legacy_path() const { return dir.path() / "auth.json"; }
  void write_legacy(const std::string& content) const {
    // Binary mode writes the bytes unchanged, keeping the "\r\n", the byte-order mark and the
    // exact 1 MiB sizes of the legacy cases.
    std::ofstream(legacy_path(), std::ios::binary) << content;
  }

  // Commands, with replies parsed for inspection.
  Result<nlohmann::json> read() { return parsed(credential_store_read(env())); }
  Result<nlohmann::json> write(const std::optional<std::string>& expected, const nlohmann::json& data) {
    return parsed(credential_store_write(env(), expected, data));
  }
  Result<nlohmann::json> begin(const std::optional<std::string>& expected, const std::string& account,
                               const std::optional<std::string>& family, const std::string& operation) {
    return parsed(credential_account_removal_begin(env(), expected, account, family, operation));
  }
  Result<nlohmann::json> complete(const std::string& operation) {
    return parsed(credential_account_removal_complete(env(), operation));
  }

  // The stored revision, read straight from the store.
  std::optional<std::string> stored_revision() {
    auto head = memory.peek(kService, "auth-v2-head");
    if (!head) return std::nullopt;
    std::string text(head->view());
    // Accepts both manifest forms. For example, "v3:R:1" loses its prefix and becomes "R", and
    // "abc:1" becomes "abc". With no colon, find gives npos and the whole text is kept.
    if (text.rfind("v3:", 0) == 0) text.erase(0, 3);
    return text.substr(0, text.find(':'));
  }
  std::string manifest() {
    auto head = memory.peek(kService, "auth-v2-head");
    return head ? std::string(head->view()) : std::string();
  }

  platform::MemoryCredentialStore memory;
  TempDir dir{"quorlin-vault"};
  bool app_data_available = true;
  std::string identifier = std::string(kIdentifier);
  std::vector<Event> events;

 private:
  // A command error passes through as it is. An ok reply is parsed with nlohmann::json::parse,
  // which throws rather than returning an error on malformed text.
  static Result<nlohmann::json> parsed(Result<std::string> reply) {
    if (!reply) return Err{std::move(reply).error()};
    return nlohmann::json::parse(reply.value());
  }

  platform::CredentialStore& store_;
};

}  // namespace quorlin::vault::testing
