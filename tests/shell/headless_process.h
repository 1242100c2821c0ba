// Drives a quorlin-headless process over its standard input and output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorlin::testing {

class HeadlessProcess {
 public:
  // `extra` arguments follow "--data-root DIR". The ending signals (SIGTERM,
  // SIGHUP, SIGINT) are started with their default disposition, whatever
  // this process has (a test run as a background job ignores SIGINT), but
  // those in `ignored`, which the process is started ignoring (as nohup
  // starts a program). `env` ("NAME=VALUE") is set in its environment, over
  // what it inherits.
  explicit HeadlessProcess(const std::string& binary, const std::vector<std::string>& extra = {},
                           const std::vector<int>& ignored = {}, const std::vector<std::string>& env = {}) {
    static int n = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("quorlin-headless-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(root_);
    // The argument list is built before fork(): the child only calls
    // async-signal-safe functions.
    std::vector<std::string> args = {binary, "--data-root", root_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view name = std::string_view(*e).substr(0, std::string_view(*e).find('=') + 1);
      if (std::none_of(env.begin(), env.end(), [&](const std::string& set) { return set.starts_with(name); })) {
        environment.emplace_back(*e);
      }
    }
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    // A test's input may hold megabytes sent at once: a large pipe lets it
    // arrive in a few reads, so that what the process has read when it
    // answers depends little on how the two processes are scheduled (the
    // largest size this user may set; the default where none is allowed).
    for (int size : {8 << 20, 4 << 20, 2 << 20, 1 << 20}) {
      if (::fcntl(in[1], F_SETPIPE_SZ, size) >= 0) break;
    }
    const int ending[] = {SIGTERM, SIGHUP, SIGINT};
    bool ignore[3];
    for (int i = 0; i < 3; ++i) ignore[i] = std::find(ignored.begin(), ignored.end(), ending[i]) != ignored.end();
    pid_ = ::fork();
    if (pid_ == 0) {
      for (int i = 0; i < 3; ++i) ::signal(ending[i], ignore[i] ? SIG_IGN : SIG_DFL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execve(binary.c_str(), argv.data(), envp.data());
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;

  // Ends the input and waits for the process; answers its exit status.
  int finish() {
    if (to_ != nullptr) {
      std::fclose(to_);
      to_ = nullptr;
      while (auto line = read_line()) seen_.push_back(std::move(*line));
      std::fclose(from_);
      from_ = nullptr;
      ::waitpid(pid_, &status_, 0);
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  ~HeadlessProcess() {
    finish();
    std::filesystem::remove_all(root_);
  }

  void send(const nlohmann::json& request) { send_text(request.dump()); }
  // Sends one line as it is (a request too deep or too odd to build as a value).
  void send_text(const std::string& line) {
    // Written as it is (a line of tens of MiB is not copied to end it).
    std::fwrite(line.data(), 1, line.size(), to_);
    std::fputc('\n', to_);
    std::fflush(to_);
  }
  // Sends a call and waits for its answer; lines read meanwhile are kept.
  nlohmann::ordered_json call(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
                              const std::string& window = "main") {
    int id = next_id_++;
    send({{"id", id}, {"invoke", name}, {"window", window}, {"args", args}});
    while (auto line = read_line()) {
      if (line->contains("id") && (*line)["id"] == id && line->contains("ok")) return *line;
      seen_.push_back(std::move(*line));
    }
    return nullptr;
  }
  // Reads until a line for which `match` holds and answers it (null at the
  // end of the output); lines read before it are kept.
  template <class F>
  nlohmann::ordered_json read_until(F match) {
    while (auto line = read_line()) {
      seen_.push_back(*line);
      if (match(*line)) return *line;
    }
    return nullptr;
  }
  // The next line with the member `key`: first among the lines kept since
  // the last line this answered, then from the output (null at its end).
  nlohmann::ordered_json wait_for(const std::string& key) {
    for (; scan_ < seen_.size(); ++scan_) {
      if (seen_[scan_].contains(key)) return seen_[scan_++];
    }
    while (auto line = read_line()) {
      seen_.push_back(*line);
      scan_ = seen_.size();
      if (line->contains(key)) return *line;
    }
    return nullptr;
  }
  // Sends any call request (an "invoke" object without "id") and waits for
  // its answer.
  nlohmann::ordered_json call_request(nlohmann::json request) {
    int id = next_id_++;
    request["id"] = id;
    send(request);
    while (auto line = read_line()) {
      if (line->contains("id") && (*line)["id"] == id && line->contains("ok")) return *line;
      seen_.push_back(std::move(*line));
    }
    return nullptr;
  }
  // Every line read so far that was not the answer of call().
  const std::vector<nlohmann::ordered_json>& seen() const { return seen_; }
  const std::filesystem::path& root() const { return root_; }
  pid_t pid() const { return pid_; }

 // The next output line as written, a piece of a large answer
  // (`"more": true`) as it is; call() and the readers above join the pieces
  // into the whole answer instead.
  std::optional<nlohmann::ordered_json> read_written_line() {
    if (!ahead_.empty()) {
      raw_ = std::move(ahead_.front());
      ahead_.pop_front();
    } else if (!read_raw_line(raw_)) {
      return std::nullopt;
    }
    return nlohmann::ordered_json::parse(raw_);
  }
  // Reads output lines ahead as their text, without parsing them, until
  // `enough` says so of the one just read (or the output ends); every
  // reader above takes them from here first. For a test that must take the
  // process's output as fast as it comes (its answers hold memory until
  // they are read) and look at it afterwards.
  template <class F>
  void read_ahead(F enough) {
    std::string line;
    while (read_raw_line(line)) {
      const bool stop = enough(line);
      ahead_.push_back(std::move(line));
      if (stop) return;
    }
  }
  // The next output line as its text, without its newline; false at the end.
  bool read_raw_line(std::string& line) {
    char* text = nullptr;
    std::size_t room = 0;
    const ssize_t n = ::getline(&text, &room, from_);
    std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    if (n <= 0) return false;
    line.assign(text, static_cast<std::size_t>(n));
    if (line.back() == '\n') line.pop_back();
    return true;
  }

 private:
  // The next output line, with the pieces of a large byte or text answer
  // joined into one answer line: its "bytes" or "value" is the pieces' text
  // in order (base64 pieces are whole groups of three bytes), without
  // "more". An error line after pieces is the answer, the pieces dropped.
  std::optional<nlohmann::ordered_json> read_line() {
    while (auto line = read_written_line()) {
      if (!line->contains("id") || !line->contains("ok")) return line;
      const std::string id = (*line)["id"].dump();
      const bool more = line->contains("more") && (*line)["more"] == true;
      auto partial = pieces_.find(id);
      if (!more && partial == pieces_.end()) return line;
      if ((*line)["ok"] != true) {
        if (partial != pieces_.end()) pieces_.erase(partial);
        return line;
      }
      const char* member = line->contains("bytes") ? "bytes" : "value";
      std::string& piece = (*line)[member].get_ref<std::string&>();
      if (more) {
        pieces_[id] += piece;
        continue;
      }
      piece.insert(0, partial->second);
      pieces_.erase(partial);
      return line;
    }
    return std::nullopt;
  }

  std::filesystem::path root_;
  pid_t pid_ = -1;
  int status_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int next_id_ = 1;
  std::size_t scan_ = 0;  // wait_for() has looked at seen_ up to here
  std::vector<nlohmann::ordered_json> seen_;
  std::map<std::string, std::string> pieces_;
  std::string raw_;                 // the text of the line read last
  std::deque<std::string> ahead_;  // lines read ahead, not yet parsed
};

// Starts a headless process whose memory the test measures. Under
// AddressSanitizer freed memory waits in a quarantine (256 MiB by default)
// that would hide what the process keeps, so this child gets a small one;
// the test's own environment is left as it was.
inline HeadlessProcess measured_headless_process(const std::string& binary) {
#ifdef __SANITIZE_ADDRESS__
  const char* inherited = std::getenv("ASAN_OPTIONS");
  const std::string restore = inherited ? inherited : "";
  ::setenv("ASAN_OPTIONS", (restore + (restore.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(), 1);
  struct Restore {
    const std::string& value;
    ~Restore() { ::setenv("ASAN_OPTIONS", value.c_str(), 1); }
  } restore_after_start{restore};
#endif
  return HeadlessProcess(binary);
}

}  // namespace quorlin::testing
