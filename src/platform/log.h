// The application's logger: one process-wide facility used from any thread.
//
// Records can be made at any time. Until `start` runs they are kept in memory
// (the newest kBufferLimit of them) and written when it runs, so nothing that
// happens early in the start-up is lost. Once started, each record at or above
// the configured level becomes one line
//
//   [2026-01-31][09:05:07][app_lib][INFO] message
//
// (UTC), written with a single write to standard output (when enabled), to the
// log file (when configured) and handed to every sink. Only one log file is
// kept: a file that has reached the size limit when logging starts is deleted
// and begun anew, and a record that would take a non-empty file past the limit
// first deletes the file and begins a new one. A new file replaces the old one
// in one rename, so where it cannot be made the old file stays whole (and the
// line reaches only standard output and the sinks; the next record tries
// again). A line the disk takes only part of is cut off again.
#pragma once

#include <fmt/core.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace quorlin::platform::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::chrono::system_clock::time_point time;
};

// The line of a record without its trailing newline.
std::string format_line(const Record& record);

// Records kept before `start`; older ones are dropped beyond this.
inline constexpr std::size_t kBufferLimit = 10'000;

struct LogConfig {
  Level level = Level::Info;
  bool to_stdout = true;
  // The log file (folder + "<product name>.log"); empty: no file.
  std::filesystem::path file;
  std::uint64_t size_limit = 40'000;
  // Source of the records' times; empty: the system clock. Called under the
  // logger's lock, so it must not log.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
};

// Starts writing with `config`: creates the file's folder, applies the size
// rule to an existing file, opens it for appending, then writes the records
// kept so far that pass the level. Starting again replaces the running
// configuration. Fails (and leaves logging not started) when the file cannot
// be opened.
Status start(LogConfig config);

// Closes the file and forgets the clock; later records are kept in memory
// again until the next start. Call before the clock given to `start` goes away.
void stop();

bool started();

// Whether a record at `level` would be kept: before `start` every level is.
bool enabled(Level level);

void record(Level level, std::string_view target, std::string message);

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level)) record(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Trace, target, format, std::forward<Args>(args)...);
}

// Sinks receive every record that is written (at or above the level, once
// logging has started; the kept early records when it starts), in the order
// they are written, with the line as written (without the newline). They are
// called under the logger's lock: a sink must not call remove_sink, and
// records it makes itself are dropped. After remove_sink returns, the sink is
// not running and is not called again.
using SinkId = std::uint64_t;
using Sink = std::function<void(const Record& record, std::string_view line)>;
SinkId add_sink(Sink sink);
void remove_sink(SinkId id);

// Back to the state of a fresh process: stopped, no kept records, no sinks.
void reset_for_tests();

}  // namespace quorlin::platform::log
