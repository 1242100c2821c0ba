#include "lib/facilities/sql_pragma.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>

#include "lib/facilities/sql_guard.h"

namespace quorlin::shell::facilities {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// A number argument as SQLite reads it for busy_timeout and synchronous: a
// 32-bit integer, decimal or hexadecimal, and 0 when it is none.
std::int64_t read_int32(std::string_view z) {
  bool negative = false;
  if (!z.empty() && (z[0] == '-' || z[0] == '+')) {
    negative = z[0] == '-';
    z.remove_prefix(1);
  } else if (z.size() > 2 && z[0] == '0' && (z[1] == 'x' || z[1] == 'X') && std::isxdigit(static_cast<unsigned char>(z[2]))) {
    z.remove_prefix(2);
    while (!z.empty() && z[0] == '0') z.remove_prefix(1);
    std::uint32_t u = 0;
    std::size_t i = 0;
    for (; i < 8 && i < z.size() && std::isxdigit(static_cast<unsigned char>(z[i])); ++i) {
      u = u * 16 + static_cast<std::uint32_t>(digit(z[i]) ? z[i] - '0' : lower(z[i]) - 'a' + 10);
    }
    const bool more = i < z.size() && std::isxdigit(static_cast<unsigned char>(z[i]));
    return (u & 0x80000000u) == 0 && !more ? static_cast<std::int64_t>(u) : 0;
  }
  if (z.empty() || !digit(z[0])) return 0;
  while (!z.empty() && z[0] == '0') z.remove_prefix(1);
  std::int64_t v = 0;
  std::size_t i = 0;
  for (; i < 11 && i < z.size() && digit(z[i]); ++i) v = v * 10 + (z[i] - '0');
  if (i > 10 || v - (negative ? 1 : 0) > INT_MAX) return 0;
  return negative ? -v : v;
}

// A 64-bit argument as SQLite reads it for mmap_size: hexadecimal (wrapping)
// or decimal (saturating), its leading part.
std::int64_t read_int64(std::string_view z) {
  if (z.size() >= 2 && z[0] == '0' && (z[1] == 'x' || z[1] == 'X')) {
    std::uint64_t u = 0;
    for (std::size_t k = 2; k < z.size() && std::isxdigit(static_cast<unsigned char>(z[k])); ++k) {
      u = u * 16 + static_cast<std::uint64_t>(digit(z[k]) ? z[k] - '0' : lower(z[k]) - 'a' + 10);
    }
    return static_cast<std::int64_t>(u);
  }
  std::size_t i = 0;
  while (i < z.size() && std::isspace(static_cast<unsigned char>(z[i]))) ++i;
  bool negative = false;
  if (i < z.size() && (z[i] == '-' || z[i] == '+')) negative = z[i++] == '-';
  std::uint64_t v = 0;
  bool saturated = false;
  for (; i < z.size() && digit(z[i]); ++i) {
    if (v > (UINT64_MAX - 9) / 10) saturated = true;
    if (!saturated) v = v * 10 + static_cast<std::uint64_t>(z[i] - '0');
  }
  if (negative) return saturated || v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MIN : -static_cast<std::int64_t>(v);
  return saturated || v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

// The journal mode SQLite picks for an argument: the first mode whose name
// starts with it, in SQLite's order; none is a query.
std::string_view journal_mode(std::string_view argument) {
  constexpr std::array<std::string_view, 6> kModes{"delete", "persist", "off", "truncate", "memory", "wal"};
  for (std::string_view mode : kModes) {
    if (argument.size() <= mode.size() && same_name(argument, mode.substr(0, argument.size()))) return mode;
  }
  return {};
}

// Whether SQLite turns `synchronous` off for an argument: a number is taken
// modulo 256, plus one, modulo 8, and 0 or 1 stand for OFF; a word is one of
// on/no/off/false/yes/true/extra/full, anything else NORMAL.
bool synchronous_off(std::string_view argument) {
  int level = 1;
  if (!argument.empty() && digit(argument[0])) {
    level = static_cast<std::uint8_t>(read_int32(argument));
  } else {
    struct Word {
      std::string_view text;
      int level;
    };
    constexpr std::array<Word, 8> kWords{{{"on", 1}, {"no", 0}, {"off", 0}, {"false", 0},
                                          {"yes", 1}, {"true", 1}, {"extra", 3}, {"full", 2}}};
    for (const Word& w : kWords) {
      if (same_name(w.text, argument)) {
        level = w.level;
        break;
      }
    }
  }
  const int setting = (level + 1) & 0x07;
  return setting <= 1;
}

// Refused in every form: they name folders outside the database's file.
constexpr std::array<std::string_view, 2> kOutside{"temp_store_directory", "data_store_directory"};
// Refused with an argument: settings of the whole process, or threads of
// SQLite's own beyond the application's.
constexpr std::array<std::string_view, 3> kProcess{"hard_heap_limit", "soft_heap_limit", "threads"};
// Refused with an argument: what keeps a page from damaging its file.
constexpr std::array<std::string_view, 3> kGuards{"writable_schema", "trusted_schema", "schema_version"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [name](std::string_view n) { return same_name(n, name); });
}

}  // namespace

std::optional<std::string> pragma_refusal(std::string_view name, const char* argument) {
  if (listed(kOutside, name)) {
    return fmt::format("PRAGMA {} is not permitted: a page's database cannot reach other files", name);
  }
  if (argument == nullptr) return std::nullopt;  // reading a setting or a list
  const std::string_view arg(argument);
  if (listed(kProcess, name)) {
    return fmt::format("PRAGMA {} with an argument is not permitted: it changes the whole process", name);
  }
  if (listed(kGuards, name)) {
    return fmt::format("PRAGMA {} with an argument is not permitted: it switches off a guard of the database", name);
  }
  if (same_name(name, "journal_mode")) {
    const std::string_view mode = journal_mode(arg);
    if (mode == "off" || mode == "memory") {
      return fmt::format("PRAGMA journal_mode = {} is not permitted: it gives up crash safety", arg);
    }
  } else if (same_name(name, "synchronous")) {
    if (synchronous_off(arg)) return fmt::format("PRAGMA synchronous = {} is not permitted: it gives up crash safety", arg);
  } else if (same_name(name, "busy_timeout")) {
    if (read_int32(arg) > kMaxSqlBusyTimeoutMs) {
      return fmt::format("PRAGMA busy_timeout may be at most {} (milliseconds)", kMaxSqlBusyTimeoutMs);
    }
  } else if (same_name(name, "mmap_size")) {
    if (read_int64(arg) > kMaxSqlMmapBytes) return fmt::format("PRAGMA mmap_size may be at most {} (bytes)", kMaxSqlMmapBytes);
  }
  return std::nullopt;
}

}  // namespace quorlin::shell::facilities
