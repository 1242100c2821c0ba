/*
 * Keeps the starter's open-file limit and the variables set aside in one static record guarded by
 * a mutex. starter_environment copies the current environment and puts the given variables back
 * into it.
 */
#include "platform/linux/starter_settings.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

extern char** environ;

namespace quorlin::platform {

namespace {

struct Starter {
  std::mutex mu;
  std::optional<rlimit> files;
  std::vector<std::pair<std::string, std::string>> variables;
};

Starter& starter() {
  // A function-local static is built on first use, so calls made during static initialisation
  // still find it.
  static Starter s;
  return s;
}

}  // namespace

void note_starter_open_file_limit(const rlimit& limit) {
  std::lock_guard lock(starter().mu);
  // Later notes are ignored, so a limit raised after the first note is never stored as the
  // starter's.
  if (!starter().files) starter().files = limit;
}

std::optional<rlimit> starter_open_file_limit() {
  std::lock_guard lock(starter().mu);
  return starter().files;
}

std::optional<std::string> set_aside_starter_variable(const std::string& name) {
  std::lock_guard lock(starter().mu);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string kept = value;
  ::unsetenv(name.c_str());
  auto& vars = starter().variables;
  // Setting a name aside again replaces its earlier entry and moves it to the end.
  std::erase_if(vars, [&](const auto& v) { return v.first == name; });
  vars.emplace_back(name, kept);
  return kept;
}

std::vector<std::pair<std::string, std::string>> starter_variables() {
  std::lock_guard lock(starter().mu);
  return starter().variables;
}

std::vector<std::string> starter_environment(const std::vector<std::pair<std::string, std::string>>& restored) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(restored.begin(), restored.end(), [&](const auto& r) {
      // Only an exact "NAME=" prefix matches: for a restored "PATH", "PATHX=1" is kept and
      // "PATH=/bin" is dropped.
      return entry.size() > r.first.size() && entry.starts_with(r.first) && entry[r.first.size()] == '=';
    });
    if (!replaced) out.emplace_back(entry);
  }
  // The restored values are appended after the kept entries, in the order given.
  for (const auto& [name, value] : restored) out.push_back(name + "=" + value);
  return out;
}

}  // namespace quorlin::platform
