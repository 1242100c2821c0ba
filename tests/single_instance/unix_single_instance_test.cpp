// The Unix socket single instance within one process: two claimants share a
// folder, the way two launches of the program do.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/unix_single_instance.h"
#include "platform/log.h"

namespace quorlin::platform {
namespace {

// Collects the launches a running instance receives.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<LaunchRequest> launches;

  SingleInstance::Handler handler() {
    return [this](const LaunchRequest& l) {
      std::lock_guard lock(mu);
      launches.push_back(l);
      cv.notify_all();
    };
  }
  // Waits until `n` launches have arrived (at most 10 s).
  std::vector<LaunchRequest> wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= n; });
    return launches;
  }
};

class UnixSingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorlin-si-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(runtime_); }
  std::unique_ptr<UnixSocketSingleInstance> make() {
    return std::make_unique<UnixSocketSingleInstance>(runtime_, "com.quorlin.test");
  }
  std::filesystem::path folder() const { return runtime_ / "com.quorlin.test"; }

  // Sends raw bytes to the running instance; answers whether it acknowledged.
  bool send_raw(const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (folder() / "instance.sock").c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    bool acked = ::read(fd, &ack, 1) == 1;
    ::close(fd);
    return acked;
  }
  static std::string framed(const std::string& payload) {
    std::string out = "QLN1";
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return out + payload;
  }

  std::filesystem::path runtime_;
};

TEST_F(UnixSingleInstanceTest, LaterLaunchIsHandedToTheRunningInstance) {
  auto first = make();
  Received received;
  auto role = first->claim({{"quorlin"}, "/"});
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(*role, SingleInstance::Role::kPrimary);

  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(first->socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A launch that arrives before the handler is set waits for it.
  const LaunchRequest launch{{"quorlin", "quorlin://auth/cb?code=1", std::string("bytes \xff\x00 kept", 14)}, "/w d"};
  auto second = make();
  auto forwarded = second->claim(launch);
  ASSERT_TRUE(forwarded) << forwarded.error();
  EXPECT_EQ(*forwarded, SingleInstance::Role::kForwarded);
  first->set_handler(received.handler());
  auto got = received.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, launch.args);
  EXPECT_EQ(got[0].cwd, launch.cwd);

  // Once the running instance ends, the next launch runs.
  first.reset();
  auto third = make();
  auto role3 = third->claim({{"quorlin"}, "/"});
  ASSERT_TRUE(role3);
  EXPECT_EQ(*role3, SingleInstance::Role::kPrimary);
}

TEST_F(UnixSingleInstanceTest, FolderOpenToOthersOrNotAFolderIsRefused) {
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
  auto role = make()->claim({{"quorlin"}, "/"});
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error(), folder().native() + " is open to other users (mode 0777)");
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);  // left as found
  EXPECT_FALSE(std::filesystem::exists(folder() / "instance.lock"));

  std::filesystem::remove(folder());
  std::filesystem::create_directory_symlink(runtime_, folder());
  EXPECT_FALSE(make()->claim({{"quorlin"}, "/"}));
}

TEST_F(UnixSingleInstanceTest, FolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
  auto role = make()->claim({{"quorlin"}, "/"});
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error(), folder().native() + " belongs to another user (uid 65534)");
}

TEST_F(UnixSingleInstanceTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto first = make();
  Received received;
  ASSERT_TRUE(first->claim({{"quorlin"}, "/"}));
  first->set_handler(received.handler());
  std::vector<std::string> warnings;
  std::mutex log_mu;
  log::reset_for_tests();
  log::LogConfig config;
  config.to_stdout = false;
  ASSERT_TRUE(log::start(config));
  auto sink = log::add_sink([&](const log::Record& r, std::string_view) {
    std::lock_guard lock(log_mu);
    warnings.push_back(r.message);
  });
  // Let another user reach the socket, as a careless folder mode would.
  ASSERT_EQ(::chmod(runtime_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(first->socket_path().c_str(), 0666), 0);
  const std::string message = framed(UnixSocketSingleInstance::encode({{"quorlin", "quorlin://evil"}, "/"}));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, first->socket_path().c_str());
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    char ack = 0;
    ::_exit(::read(fd, &ack, 1) == 1 ? 1 : 0);  // 0: connected, and refused without an answer
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The next launch of this user is the first the handler sees.
  ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
  ASSERT_TRUE(make()->claim({{"quorlin", "quorlin://mine"}, "/"}));
  auto got = received.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args[1], "quorlin://mine");
  log::remove_sink(sink);
  log::reset_for_tests();
  std::lock_guard lock(log_mu);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Refused a launch handed over by another user (uid 65534)"),
            warnings.end());
}

TEST_F(UnixSingleInstanceTest, MessagesAreLimitedAndChecked) {
  auto first = make();
  Received received;
  ASSERT_TRUE(first->claim({{"quorlin"}, "/"}));
  first->set_handler(received.handler());

  // Too large for the sender, too large for the listener, malformed.
  LaunchRequest huge{{"quorlin", std::string(UnixSocketSingleInstance::kMaxMessage, 'x')}, "/"};
  auto role = make()->claim(huge);
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error(), "the launch is too large to hand over");
  std::string oversized = "QLN1";
  oversized += std::string("\x01\x00\x01\x00", 4);  // 65537 bytes announced
  EXPECT_FALSE(send_raw(oversized));
  EXPECT_FALSE(send_raw("XXXX" + std::string(4, '\0')));
  EXPECT_FALSE(send_raw(framed(std::string("\x05\x00\x00\x00", 4))));  // five arguments, none there

  ASSERT_TRUE(make()->claim({{"quorlin", "quorlin://ok"}, "/"}));
  auto got = received.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args[1], "quorlin://ok");
}

// A launch that another instance did not take is told apart from a launch
// that found no usable instance folder: only the latter may run alone.
TEST_F(UnixSingleInstanceTest, AFailedHandOverIsToldApartFromAnUnusableFolder) {
  auto first = make();
  ASSERT_TRUE(first->claim({{"quorlin"}, "/"}));
  EXPECT_FALSE(first->runs_elsewhere());
  auto second = make();
  ASSERT_FALSE(second->claim({{"quorlin", std::string(UnixSocketSingleInstance::kMaxMessage, 'x')}, "/"}));
  EXPECT_TRUE(second->runs_elsewhere());
  first.reset();

  ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
  auto alone = make();
  ASSERT_FALSE(alone->claim({{"quorlin"}, "/"}));
  EXPECT_FALSE(alone->runs_elsewhere());
}

// Once the running instance's end has begun it takes no launch: a later
// launch waits, takes nothing to the ending instance, and becomes the next
// instance once that one has ended.
TEST_F(UnixSingleInstanceTest, ALaunchDuringTheEndWaitsToBeTheNextInstance) {
  auto first = make();
  Received received;
  ASSERT_TRUE(first->claim({{"quorlin"}, "/"}));
  first->set_handler(received.handler());
  first->end_begins();
  auto second = make();
  auto claimed = std::async(std::launch::async, [&] { return second->claim({{"quorlin", "quorlin://next"}, "/"}); });
  EXPECT_EQ(claimed.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  first.reset();
  ASSERT_EQ(claimed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto role = claimed.get();
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(*role, SingleInstance::Role::kPrimary);
  EXPECT_FALSE(second->runs_elsewhere());
  std::lock_guard lock(received.mu);
  EXPECT_TRUE(received.launches.empty());
}

// A relaunch hands the instance over across its exec (here: to another
// object of this process, on the same descriptors): nobody can claim it in
// between, a launch that comes meanwhile waits for the new holder, and the
// new holder takes over the same lock and socket.
TEST_F(UnixSingleInstanceTest, ARelaunchHandsTheInstanceOverToTheNextProgram) {
  auto first = make();
  ASSERT_TRUE(first->claim({{"quorlin"}, "/"}));
  struct stat socket_before {};
  ASSERT_EQ(::stat(first->socket_path().c_str(), &socket_before), 0);
  auto kept = first->keep_across_exec();
  ASSERT_TRUE(kept) << kept.error();
  auto handed = UnixSocketSingleInstance::parse_handed_over(*kept);
  ASSERT_TRUE(handed);
  for (int fd : {handed->lock_fd, handed->listen_fd}) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  first.reset();  // the old image is gone; its descriptors live on

  auto waiting = make();
  auto claimed = std::async(std::launch::async, [&] { return waiting->claim({{"quorlin", "quorlin://meanwhile"}, "/"}); });
  EXPECT_EQ(claimed.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);

  auto next = std::make_unique<UnixSocketSingleInstance>(runtime_, "com.quorlin.test", handed);
  auto role = next->claim({{"quorlin"}, "/"});
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(*role, SingleInstance::Role::kPrimary);
  for (int fd : {handed->lock_fd, handed->listen_fd}) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  Received received;
  next->set_handler(received.handler());
  ASSERT_EQ(claimed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto forwarded = claimed.get();
  ASSERT_TRUE(forwarded) << forwarded.error();
  EXPECT_EQ(*forwarded, SingleInstance::Role::kForwarded);
  auto got = received.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args[1], "quorlin://meanwhile");
  struct stat socket_after {};
  ASSERT_EQ(::stat(next->socket_path().c_str(), &socket_after), 0);
  EXPECT_EQ(socket_after.st_ino, socket_before.st_ino);
}

// Descriptors named in the variable that are not this folder's lock and
// socket are not taken over, nor closed: the program claims anew.
TEST_F(UnixSingleInstanceTest, DescriptorsThatAreNotTheInstanceAreLeftAlone) {
  const std::filesystem::path other = runtime_ / "other";
  int file = ::open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  auto instance = std::make_unique<UnixSocketSingleInstance>(runtime_, "com.quorlin.test",
                                                             UnixSocketSingleInstance::HandedOver{file, sock});
  auto role = instance->claim({{"quorlin"}, "/"});
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(*role, SingleInstance::Role::kPrimary);
  instance.reset();
  EXPECT_GE(::fcntl(file, F_GETFD), 0);
  EXPECT_GE(::fcntl(sock, F_GETFD), 0);
  ::close(file);
  ::close(sock);

  struct Case {
    const char* value;
    bool ok;
  };
  for (const Case& c : {Case{"5,6", true}, Case{"17,3", true}, Case{"", false}, Case{"5", false}, Case{"5,", false},
                        Case{"2,6", false}, Case{"5,5", false}, Case{"-5,6", false}, Case{"a,6", false},
                        Case{"5,6,7", false}, Case{" 5,6", false}}) {
    EXPECT_EQ(UnixSocketSingleInstance::parse_handed_over(c.value).has_value(), c.ok) << c.value;
  }
}

TEST(LaunchWireForm, ReadsOnlyWellFormedPayloads) {
  const LaunchRequest launch{{"a", "", "c\n"}, "/cwd"};
  auto back = UnixSocketSingleInstance::decode(UnixSocketSingleInstance::encode(launch));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, launch.args);
  EXPECT_EQ(back->cwd, launch.cwd);
  const std::string good = UnixSocketSingleInstance::encode(launch);
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(UnixSocketSingleInstance::decode(good.substr(0, cut))) << cut;
  }
  EXPECT_FALSE(UnixSocketSingleInstance::decode(good + "x"));
  EXPECT_FALSE(UnixSocketSingleInstance::decode(std::string("\xff\xff\xff\xff", 4)));
}

}  // namespace
}  // namespace quorlin::platform
