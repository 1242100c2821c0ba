#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/posix_io.h"
#include "platform/replace_file.h"

namespace quorlin::platform::log {

namespace {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Level value that lets everything through (before start).
constexpr int kAll = static_cast<int>(Level::Trace);

using posix::os_error;
using posix::write_all;

class Logger {
 public:
  Status start(LogConfig config) {
    std::lock_guard lock(mu_);
    close_file();
    started_ = false;
    config_ = std::move(config);
    if (!config_.file.empty()) {
      // Empty files a rotation cut short left beside the log.
      remove_stale_temporaries(config_.file);
      if (auto opened = open_file(); !opened) {
        config_ = LogConfig{};
        level_.store(kAll, std::memory_order_relaxed);
        return opened;
      }
    }
    started_ = true;
    level_.store(static_cast<int>(config_.level), std::memory_order_relaxed);
    std::deque<Record> early;
    early.swap(early_);
    for (const Record& r : early) {
      if (passes(r.level)) emit(r);
    }
    return {};
  }

  void stop() {
    std::lock_guard lock(mu_);
    close_file();
    started_ = false;
    config_ = LogConfig{};
    level_.store(kAll, std::memory_order_relaxed);
  }

  bool started() {
    std::lock_guard lock(mu_);
    return started_;
  }

  bool enabled(Level level) const { return passes(level); }

  void record(Level level, std::string_view target, std::string message) {
    if (in_sink_) return;  // a sink logging would deadlock
    std::lock_guard lock(mu_);
    Record r{level, std::string(target), std::move(message), now()};
    if (!started_) {
      if (early_.size() >= kBufferLimit) early_.pop_front();
      early_.push_back(std::move(r));
      return;
    }
    if (passes(level)) emit(r);
  }

  SinkId add_sink(Sink sink) {
    std::lock_guard lock(mu_);
    const SinkId id = next_sink_++;
    sinks_.emplace(id, std::move(sink));
    return id;
  }

  void remove_sink(SinkId id) {
    std::lock_guard lock(mu_);
    sinks_.erase(id);
  }

  void reset() {
    std::lock_guard lock(mu_);
    close_file();
    started_ = false;
    config_ = LogConfig{};
    level_.store(kAll, std::memory_order_relaxed);
    early_.clear();
    sinks_.clear();
  }

 private:
  bool passes(Level level) const {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }

  std::chrono::system_clock::time_point now() const {
    return started_ && config_.wall_clock ? config_.wall_clock() : std::chrono::system_clock::now();
  }

  // Opens the configured file, beginning a new one first when `fresh` or
  // when it has already reached the limit.
  Status open_file(bool fresh = false) {
    const std::filesystem::path& path = config_.file;
    if (path.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return fail(fmt::format("cannot create log folder {}: {}", path.parent_path().string(), ec.message()));
    }
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= config_.size_limit) fresh = true;
    if (fresh && exists) {
      // An empty file, with the old one's permissions, renamed over it: when
      // the new file cannot be made, the old one stays as it was. Nothing is
      // flushed: a power cut that brings the old file back loses nothing
      // worth keeping.
      ReplaceOptions options;
      options.mode = st.st_mode & 07777;
      options.durable = false;
      if (auto begun = replace_file(path, {}, options); !begun) {
        return fail(fmt::format("cannot begin a new log file {}: {}", path.string(), begun.error().text()));
      }
    }
    const int fd = posix::open_file(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fail(fmt::format("cannot open log file {}: {}", path.string(), os_error(errno)));
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("cannot open log file {}: {}", path.string(), os_error(err)));
    }
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return {};
  }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
  }

  void emit(const Record& r) {
    std::string line = format_line(r);
    line.push_back('\n');
    if (config_.to_stdout) write_all(STDOUT_FILENO, line);
    write_file(line);
    if (sinks_.empty()) return;
    const std::string_view bare(line.data(), line.size() - 1);
    in_sink_ = true;
    for (const auto& [id, sink] : sinks_) sink(r, bare);
    in_sink_ = false;
  }

  void write_file(std::string_view line) {
    if (config_.file.empty()) return;
    // When the file cannot be (re)opened, the line still reaches stdout and
    // the sinks, and the next record tries again.
    if (fd_ < 0 && !open_file()) return;
    if (size_ > 0 && size_ + line.size() > config_.size_limit) {
      close_file();
      if (!open_file(/*fresh=*/true)) return;
    }
    if (write_all(fd_, line)) {
      size_ += line.size();
    } else {
      // Cut off what part of the line was written, so the next record does
      // not continue a broken line (where the cut fails too, the part stays).
      [[maybe_unused]] const int cut = ::ftruncate(fd_, static_cast<off_t>(size_));
      close_file();
    }
  }

  mutable std::mutex mu_;
  std::atomic<int> level_{kAll};
  bool started_ = false;
  LogConfig config_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::deque<Record> early_;
  std::map<SinkId, Sink> sinks_;
  SinkId next_sink_ = 1;
  static thread_local bool in_sink_;
};

thread_local bool Logger::in_sink_ = false;

// Never destroyed: records may be made from any thread until the process ends.
Logger& logger() {
  static Logger* instance = new Logger();
  return *instance;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

std::string format_line(const Record& record) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(record.time);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), record.target, level_name(record.level),
                     record.message);
}

Status start(LogConfig config) { return logger().start(std::move(config)); }
void stop() { logger().stop(); }
bool started() { return logger().started(); }
bool enabled(Level level) { return logger().enabled(level); }
void record(Level level, std::string_view target, std::string message) {
  logger().record(level, target, std::move(message));
}
SinkId add_sink(Sink sink) { return logger().add_sink(std::move(sink)); }
void remove_sink(SinkId id) { logger().remove_sink(id); }
void reset_for_tests() { logger().reset(); }

}  // namespace quorlin::platform::log
