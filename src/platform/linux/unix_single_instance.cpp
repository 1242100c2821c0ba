#include "platform/linux/unix_single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/posix_io.h"

namespace quorlin::platform {

namespace {

constexpr std::string_view kMagic = "QLN1";
constexpr char kAck = 0x06;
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

UnixSocketSingleInstance::UnixSocketSingleInstance(std::filesystem::path runtime_dir, std::string name)
    : folder_(std::move(runtime_dir) / name) {}

UnixSocketSingleInstance::~UnixSocketSingleInstance() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    // Only the instance holding the lock removes its socket.
    std::error_code ec;
    std::filesystem::remove(socket_path(), ec);
  }
  close_fd(listen_fd_);
  close_fd(wake_[0]);
  close_fd(wake_[1]);
  close_fd(lock_fd_);
}

std::filesystem::path UnixSocketSingleInstance::default_runtime_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return std::filesystem::temp_directory_path() / fmt::format("quorlin-runtime-{}", ::geteuid());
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

Result<SingleInstance::Role> UnixSocketSingleInstance::claim(const LaunchRequest& launch) {
  if (auto st = prepare_folder(); !st) return fail(st.error());
  const auto lock_path = folder_ / "instance.lock";
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return fail(fmt::format("cannot open {}: {}", lock_path.native(), posix::os_error(errno)));
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    if (auto st = listen(); !st) return fail(st.error());
    return Role::kPrimary;
  }
  int err = errno;
  close_fd(lock_fd_);
  if (err != EWOULDBLOCK) return fail(fmt::format("cannot lock {}: {}", lock_path.native(), posix::os_error(err)));
  runs_elsewhere_ = true;
  return forward(launch);
}

Result<SingleInstance::Role> UnixSocketSingleInstance::forward(const LaunchRequest& launch) {
  const std::string payload = encode(launch);
  if (payload.size() > kMaxMessage) return fail("the launch is too large to hand over");
  auto addr = socket_address(socket_path());
  if (!addr) return fail(addr.error());
  // The running instance may hold the lock but not listen yet.
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("cannot create a socket: {}", posix::os_error(errno)));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) == 0) break;
    err = errno;
    close_fd(fd);
    if (err != ENOENT && err != ECONNREFUSED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (fd < 0) return fail(fmt::format("cannot reach the running instance: {}", posix::os_error(err)));
  auto uid = peer_uid(fd);
  if (!uid || *uid != ::geteuid()) {
    ::close(fd);
    return fail("the running instance belongs to another user");
  }
  set_timeout(fd, std::chrono::seconds(5));
  std::string message(kMagic);
  put_u32(message, static_cast<std::uint32_t>(payload.size()));
  message += payload;
  char ack = 0;
  bool ok = send_all(fd, message) && read_exact(fd, &ack, 1) && ack == kAck;
  err = errno;
  ::close(fd);
  if (!ok) return fail(fmt::format("the running instance did not take the launch: {}", posix::os_error(err)));
  return Role::kForwarded;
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
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    close_fd(listen_fd_);
    return fail(fmt::format("cannot create a pipe: {}", posix::os_error(errno)));
  }
  thread_ = std::thread([this] { serve(); });
  return Status{};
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
  (void)send_all(fd, std::string_view(&kAck, 1));
  handoff_.deliver(std::move(*launch));
}

void UnixSocketSingleInstance::set_handler(Handler handler) {
  handoff_.set_handler(std::move(handler));
}

}  // namespace quorlin::platform
