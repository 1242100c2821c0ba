// The single running instance on Linux: a per-user Unix socket in a private
// folder (mode 0700, owned by the user) below the user's runtime folder. The
// first launch holds a lock file in that folder and listens; a later launch
// finds the lock taken, connects, hands over its command line and working
// folder, and ends. Both sides check that the other end belongs to the same
// user, and a message has a size limit.
//
// Once the program's end has begun, the instance takes no more launches: a
// later launch is told so and waits (a bounded time) for the instance that
// runs next. A relaunch hands the instance over across its exec: the lock
// file's and the socket's descriptors stay open into the new program, which
// takes them over instead of claiming anew, so no other launch can claim
// the instance in between, and launches that came meanwhile wait in the
// socket's queue for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/launch_handoff.h"
#include "platform/single_instance.h"

namespace quorlin::platform {

class UnixSocketSingleInstance final : public SingleInstance {
 public:
  // Largest message a launch may hand over.
  static constexpr std::size_t kMaxMessage = 64 * 1024;
  // How long a later launch waits for an instance that is ending to be
  // followed by the next one (its windows' last writes, a relaunch's start).
  static constexpr std::chrono::seconds kNextInstanceWait{30};
  // The variable that names the descriptors a relaunch hands over to the
  // new program ("LOCK,SOCKET"); taken out of the environment as the
  // program starts, before main().
  static constexpr const char* kHandedOverVariable = "QUORLIN_SINGLE_INSTANCE_FDS";

  // The lock file's and the listening socket's descriptors of an instance
  // handed over across an exec.
  struct HandedOver {
    int lock_fd = -1;
    int listen_fd = -1;
  };
  // Reads kHandedOverVariable's value; nullopt when malformed.
  static std::optional<HandedOver> parse_handed_over(std::string_view value);
  // What this program was handed by the program that exec'd it (once: the
  // first call takes it).
  static std::optional<HandedOver> take_handed_over();

  // `runtime_dir`: the user's runtime folder; `name`: the folder below it
  // that holds "instance.lock" and "instance.sock" (the application
  // identifier). `handed_over`: the instance a relaunch handed over, taken
  // over by claim() once its descriptors prove to be this folder's lock,
  // held, and socket, listening (else claim() claims anew and leaves them).
  UnixSocketSingleInstance(std::filesystem::path runtime_dir, std::string name,
                           std::optional<HandedOver> handed_over = std::nullopt);
  ~UnixSocketSingleInstance() override;

  // $XDG_RUNTIME_DIR when it is set and absolute, else the temporary folder.
  static std::filesystem::path default_runtime_dir();

  Result<Role> claim(const LaunchRequest& launch) override;
  void set_handler(Handler handler) override;
  bool runs_elsewhere() const override { return runs_elsewhere_; }
  void end_begins() override;

  // Just before the program execs its relaunch: stops taking launches (they
  // wait in the socket's queue for the new program), lets the lock file's
  // and the socket's descriptors stay open across the exec, and answers the
  // value of kHandedOverVariable that names them. An error when this
  // process does not hold the instance.
  Result<std::string> keep_across_exec();

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path socket_path() const { return folder_ / "instance.sock"; }

  // The wire form of a launch, and its reading (nullopt when malformed).
  static std::string encode(const LaunchRequest& launch);
  static std::optional<LaunchRequest> decode(std::string_view payload);

 private:
  Status prepare_folder();
  bool take_over(const HandedOver& handed);
  enum class HandOver { kTaken, kEnding, kUnreachable, kFailed };
  HandOver hand_over(const std::string& message, std::string& why);
  Status listen();
  Status start_serving();
  void stop_serving();
  void serve();
  void serve_one(int fd);

  std::filesystem::path folder_;
  std::optional<HandedOver> handed_over_;
  int lock_fd_ = -1;
  bool runs_elsewhere_ = false;  // another process holds the lock
  int listen_fd_ = -1;
  bool kept_across_exec_ = false;
  std::mutex mu_;
  bool ending_ = false;  // under mu_
  int wake_[2] = {-1, -1};
  std::thread thread_;

  LaunchHandoff handoff_;
};

}  // namespace quorlin::platform
