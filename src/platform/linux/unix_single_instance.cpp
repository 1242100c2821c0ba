#include "platform/linux/unix_single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/posix_io.h"

namespace quorlin::platform {

namespace {

constexpr std::string_view kMagic = "QLN1";
constexpr char kAck = 0x06;
// The answer of an instance whose end has begun: wait for the next one.
constexpr char kEnding = 0x15;
// How long the lock may be held by an instance that does not listen yet.
constexpr std::chrono::seconds kListenWait{5};
// How long a launch waits for the running instance's answer.
constexpr std::chrono::seconds kAnswerWait{10};
constexpr std::chrono::milliseconds kRetry{100};
constexpr std::string_view kTarget = "app_lib";

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool get_text(std::string_view& in, std::string& out) {
  std::uint32_t n = 0;
  if (!get_u32(in, n) || in.size() < n) return false;
  out.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The user id of the process at the other end of a connected socket.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

void set_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool read_exact(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Writes all of `data` to a socket; a peer that went away is an error, never
// a SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return fail(fmt::format("socket path too long: {}", p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

}  // namespace

namespace {

// Taken as the program starts, before main() and any thread of it.
std::optional<UnixSocketSingleInstance::HandedOver> handed_over_at_start() {
  const char* value = std::getenv(UnixSocketSingleInstance::kHandedOverVariable);
  std::optional<UnixSocketSingleInstance::HandedOver> handed;
  if (value != nullptr) handed = UnixSocketSingleInstance::parse_handed_over(value);
  ::unsetenv(UnixSocketSingleInstance::kHandedOverVariable);
  return handed;
}
const std::optional<UnixSocketSingleInstance::HandedOver> g_handed_over = handed_over_at_start();
std::atomic<bool> g_handed_over_taken{false};

}  // namespace

UnixSocketSingleInstance::UnixSocketSingleInstance(std::filesystem::path runtime_dir, std::string name,
                                                   std::optional<HandedOver> handed_over)
    : folder_(std::move(runtime_dir) / name), handed_over_(handed_over) {}

UnixSocketSingleInstance::~UnixSocketSingleInstance() {
  stop_serving();
  // Handed over: the descriptors are the next program's now.
  if (kept_across_exec_) return;
  if (listen_fd_ >= 0) {
    // Only the instance holding the lock removes its socket.
    std::error_code ec;
    std::filesystem::remove(socket_path(), ec);
  }
  close_fd(listen_fd_);
  close_fd(lock_fd_);
}

std::optional<UnixSocketSingleInstance::HandedOver> UnixSocketSingleInstance::parse_handed_over(
    std::string_view value) {
  auto number = [](std::string_view text) -> std::optional<int> {
    int n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
  };
  const auto comma = value.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto lock = number(value.substr(0, comma)), listen = number(value.substr(comma + 1));
  // Never standard input, output or error.
  if (!lock || !listen || *lock <= STDERR_FILENO || *listen <= STDERR_FILENO || *lock == *listen) return std::nullopt;
  return HandedOver{*lock, *listen};
}

std::optional<UnixSocketSingleInstance::HandedOver> UnixSocketSingleInstance::take_handed_over() {
  if (g_handed_over_taken.exchange(true)) return std::nullopt;
  return g_handed_over;
}

std::filesystem::path UnixSocketSingleInstance::default_runtime_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return platform::temp_dir() / fmt::format("quorlin-runtime-{}", ::geteuid());
}

std::string UnixSocketSingleInstance::encode(const LaunchRequest& launch) {
  std::string payload;
  put_u32(payload, static_cast<std::uint32_t>(launch.args.size()));
  for (const std::string& a : launch.args) {
    put_u32(payload, static_cast<std::uint32_t>(a.size()));
    payload += a;
  }
  put_u32(payload, static_cast<std::uint32_t>(launch.cwd.size()));
  payload += launch.cwd;
  return payload;
}

std::optional<LaunchRequest> UnixSocketSingleInstance::decode(std::string_view payload) {
  LaunchRequest launch;
  std::uint32_t count = 0;
  if (!get_u32(payload, count) || count > payload.size() / 4) return std::nullopt;
  launch.args.resize(count);
  for (std::string& a : launch.args) {
    if (!get_text(payload, a)) return std::nullopt;
  }
  if (!get_text(payload, launch.cwd) || !payload.empty()) return std::nullopt;
  return launch;
}

// The folder must be a real folder (not a link) of this user that nobody
// else may enter. A missing folder (and a missing runtime folder) is created
// so; an existing one is never loosened or taken over.
Status UnixSocketSingleInstance::prepare_folder() {
  std::error_code ec;
  const auto parent = folder_.parent_path();
  if (!std::filesystem::exists(parent, ec)) {
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(fmt::format("cannot create {}: {}", parent.native(), posix::os_error(errno)));
    }
  }
  // Nobody else may be able to move the folder away: the runtime folder is
  // this user's (or root's), and open to others only with the sticky bit.
  struct stat up {};
  if (::stat(parent.c_str(), &up) != 0) {
    return fail(fmt::format("cannot inspect {}: {}", parent.native(), posix::os_error(errno)));
  }
  if ((up.st_uid != ::geteuid() && up.st_uid != 0) || ((up.st_mode & 022) != 0 && (up.st_mode & S_ISVTX) == 0)) {
    return fail(fmt::format("{} is not a private runtime folder", parent.native()));
  }
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("cannot create {}: {}", folder_.native(), posix::os_error(errno)));
  }
  int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", folder_.native(), posix::os_error(errno)));
  struct stat st {};
  int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0) return fail(fmt::format("cannot inspect {}: {}", folder_.native(), posix::os_error(errno)));
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} belongs to another user (uid {})", folder_.native(), st.st_uid));
  }
  if ((st.st_mode & 077) != 0) {
    return fail(fmt::format("{} is open to other users (mode {:04o})", folder_.native(), st.st_mode & 07777));
  }
  return Status{};
}

// The descriptors a relaunch handed over count only as this folder's lock
// file, locked by this process, and its socket, listening. A descriptor that
// is not one of them is left alone: it may be anything of this program's.
bool UnixSocketSingleInstance::take_over(const HandedOver& handed) {
  const auto lock_path = folder_ / "instance.lock";
  struct stat held {}, named {};
  if (::fstat(handed.lock_fd, &held) != 0 || !S_ISREG(held.st_mode) ||
      ::lstat(lock_path.c_str(), &named) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino ||
      ::flock(handed.lock_fd, LOCK_EX | LOCK_NB) != 0) {
    return false;
  }
  (void)::fcntl(handed.lock_fd, F_SETFD, FD_CLOEXEC);
  lock_fd_ = handed.lock_fd;
  int listening = 0;
  socklen_t len = sizeof listening;
  sockaddr_un name{};
  socklen_t name_len = sizeof name;
  if (::getsockopt(handed.listen_fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0 &&
      ::getsockname(handed.listen_fd, reinterpret_cast<sockaddr*>(&name), &name_len) == 0 &&
      name.sun_family == AF_UNIX && std::string_view(name.sun_path) == socket_path().native()) {
    (void)::fcntl(handed.listen_fd, F_SETFD, FD_CLOEXEC);
    listen_fd_ = handed.listen_fd;
  }
  return true;
}

Result<SingleInstance::Role> UnixSocketSingleInstance::claim(const LaunchRequest& launch) {
  if (auto st = prepare_folder(); !st) return fail(st.error());
  // A relaunch's instance goes on: nobody else could claim it meanwhile.
  if (auto handed = std::exchange(handed_over_, std::nullopt); handed && take_over(*handed)) {
    if (listen_fd_ < 0) {
      if (auto st = listen(); !st) return fail(st.error());
    } else if (auto st = start_serving(); !st) {
      return fail(st.error());
    }
    return Role::kPrimary;
  }
  const std::string payload = encode(launch);
  std::string message(kMagic);
  put_u32(message, static_cast<std::uint32_t>(payload.size()));
  message += payload;
  const auto lock_path = folder_ / "instance.lock";
  const auto start = std::chrono::steady_clock::now();
  bool ending_seen = false;
  for (;;) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("cannot open {}: {}", lock_path.native(), posix::os_error(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock_fd_ = fd;
      runs_elsewhere_ = false;
      if (auto st = listen(); !st) return fail(st.error());
      return Role::kPrimary;
    }
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) return fail(fmt::format("cannot lock {}: {}", lock_path.native(), posix::os_error(err)));
    runs_elsewhere_ = true;
    if (payload.size() > kMaxMessage) return fail("the launch is too large to hand over");
    std::string why;
    switch (hand_over(message, why)) {
      case HandOver::kTaken:
        return Role::kForwarded;
      case HandOver::kFailed:
        return fail(why);
      case HandOver::kEnding:
        ending_seen = true;
        break;
      case HandOver::kUnreachable:
        // The running instance holds the lock but does not listen yet, or
        // it has just ended: the lock is tried again.
        break;
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (ending_seen && waited >= kNextInstanceWait) {
      return fail(fmt::format("the running instance is ending and no instance followed it within {} s",
                              kNextInstanceWait.count()));
    }
    if (!ending_seen && waited >= kListenWait) return fail(why);
    std::this_thread::sleep_for(kRetry);
  }
}

UnixSocketSingleInstance::HandOver UnixSocketSingleInstance::hand_over(const std::string& message, std::string& why) {
  auto addr = socket_address(socket_path());
  if (!addr) {
    why = addr.error();
    return HandOver::kFailed;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = fmt::format("cannot create a socket: {}", posix::os_error(errno));
    return HandOver::kFailed;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) != 0) {
    const int err = errno;
    ::close(fd);
    why = fmt::format("cannot reach the running instance: {}", posix::os_error(err));
    return err == ENOENT || err == ECONNREFUSED ? HandOver::kUnreachable : HandOver::kFailed;
  }
  auto uid = peer_uid(fd);
  if (!uid || *uid != ::geteuid()) {
    ::close(fd);
    why = "the running instance belongs to another user";
    return HandOver::kFailed;
  }
  // Long enough for a relaunched program to take the launch that waited in
  // the socket's queue through its exec and start.
  set_timeout(fd, kAnswerWait);
  char answer = 0;
  errno = 0;
  const bool sent = send_all(fd, message);
  const ssize_t got = sent ? ::read(fd, &answer, 1) : -1;
  const int err = errno;
  ::close(fd);
  if (got == 1 && answer == kAck) return HandOver::kTaken;
  if (got == 1 && answer == kEnding) return HandOver::kEnding;
  why = fmt::format("the running instance did not take the launch: {}", posix::os_error(err));
  // Closed unanswered: an instance that ended with the launch in its queue.
  if (got == 0 || err == ECONNRESET || err == EPIPE) return HandOver::kUnreachable;
  return HandOver::kFailed;
}

Status UnixSocketSingleInstance::listen() {
  const auto path = socket_path();
  auto addr = socket_address(path);
  if (!addr) return fail(addr.error());
  // A socket left behind by an instance that ended without cleaning up.
  ::unlink(path.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fail(fmt::format("cannot create a socket: {}", posix::os_error(errno)));
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(listen_fd_, 16) != 0) {
    int err = errno;
    close_fd(listen_fd_);
    return fail(fmt::format("cannot listen on {}: {}", path.native(), posix::os_error(err)));
  }
  if (auto st = start_serving(); !st) {
    close_fd(listen_fd_);
    return st;
  }
  return Status{};
}

Status UnixSocketSingleInstance::start_serving() {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return fail(fmt::format("cannot create a pipe: {}", posix::os_error(errno)));
  thread_ = std::thread([this] { serve(); });
  return Status{};
}

void UnixSocketSingleInstance::stop_serving() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  close_fd(wake_[0]);
  close_fd(wake_[1]);
}

void UnixSocketSingleInstance::end_begins() {
  std::lock_guard lock(mu_);
  ending_ = true;
}

Result<std::string> UnixSocketSingleInstance::keep_across_exec() {
  if (lock_fd_ < 0 || listen_fd_ < 0) return fail("this process does not hold the single instance");
  end_begins();
  // Launches that come from here on wait in the socket's queue.
  stop_serving();
  if (::fcntl(lock_fd_, F_SETFD, 0) != 0 || ::fcntl(listen_fd_, F_SETFD, 0) != 0) {
    return fail(fmt::format("cannot keep the single instance across the exec: {}", posix::os_error(errno)));
  }
  kept_across_exec_ = true;
  return fmt::format("{},{}", lock_fd_, listen_fd_);
}

void UnixSocketSingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_one(fd);
    ::close(fd);
  }
}

void UnixSocketSingleInstance::serve_one(int fd) {
  auto uid = peer_uid(fd);
  if (!uid || *uid != ::geteuid()) {
    log::warn(kTarget, "Refused a launch handed over by another user (uid {})",
              uid ? std::to_string(*uid) : std::string("unknown"));
    return;
  }
  set_timeout(fd, std::chrono::seconds(2));
  char header[8];
  if (!read_exact(fd, header, sizeof header) || std::string_view(header, 4) != kMagic) return;
  std::string_view rest(header + 4, 4);
  std::uint32_t size = 0;
  get_u32(rest, size);
  if (size > kMaxMessage) {
    log::warn(kTarget, "Refused a launch of {} bytes (limit {})", size, kMaxMessage);
    return;
  }
  std::string payload(size, '\0');
  if (!read_exact(fd, payload.data(), size)) return;
  auto launch = decode(payload);
  if (!launch) return;
  // Once the end has begun no launch is taken: it would reach no page.
  std::lock_guard lock(mu_);
  if (ending_) {
    (void)send_all(fd, std::string_view(&kEnding, 1));
    return;
  }
  if (send_all(fd, std::string_view(&kAck, 1))) handoff_.deliver(std::move(*launch));
}

void UnixSocketSingleInstance::set_handler(Handler handler) {
  handoff_.set_handler(std::move(handler));
}

}  // namespace quorlin::platform
