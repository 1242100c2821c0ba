// The single running instance on Linux: a per-user Unix socket in a private
// folder (mode 0700, owned by the user) below the user's runtime folder. The
// first launch holds a lock file in that folder and listens; a later launch
// finds the lock taken, connects, hands over its command line and working
// folder, and ends. Both sides check that the other end belongs to the same
// user, and a message has a size limit.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/launch_handoff.h"
#include "platform/single_instance.h"

namespace quorlin::platform {

class UnixSocketSingleInstance final : public SingleInstance {
 public:
  // Largest message a launch may hand over.
  static constexpr std::size_t kMaxMessage = 64 * 1024;

  // `runtime_dir`: the user's runtime folder; `name`: the folder below it
  // that holds "instance.lock" and "instance.sock" (the application
  // identifier).
  UnixSocketSingleInstance(std::filesystem::path runtime_dir, std::string name);
  ~UnixSocketSingleInstance() override;

  // $XDG_RUNTIME_DIR when it is set and absolute, else the temporary folder.
  static std::filesystem::path default_runtime_dir();

  Result<Role> claim(const LaunchRequest& launch) override;
  void set_handler(Handler handler) override;
  bool runs_elsewhere() const override { return runs_elsewhere_; }

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path socket_path() const { return folder_ / "instance.sock"; }

  // The wire form of a launch, and its reading (nullopt when malformed).
  static std::string encode(const LaunchRequest& launch);
  static std::optional<LaunchRequest> decode(std::string_view payload);

 private:
  Status prepare_folder();
  Result<Role> forward(const LaunchRequest& launch);
  Status listen();
  void serve();
  void serve_one(int fd);

  std::filesystem::path folder_;
  int lock_fd_ = -1;
  bool runs_elsewhere_ = false;  // another process holds the lock
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;

  LaunchHandoff handoff_;
};

}  // namespace quorlin::platform
