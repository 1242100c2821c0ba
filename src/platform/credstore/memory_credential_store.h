// In-memory credential store for tests and headless runs. It applies the
// same limits as every store (see CredentialStore), is thread-safe, counts
// the calls that reach it and can be told to fail chosen calls.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credstore/credential_store.h"

namespace quorlin::platform {

enum class CredentialOp : std::uint8_t { kRead, kWrite, kRemove };

enum class CredentialFault : std::uint8_t {
  kFail,     // the call fails with its operation's error
  kAlter,    // read: answers the bytes with the last one changed; write: stores them so
  kMissing,  // read: answers "no entry"; write: reports success, stores nothing;
             // remove: answers "not found" and removes nothing
};

// One injected fault. It matches calls of `op` on the entry named `user`
// (any entry, under any service, when `user` is empty), lets the first `skip`
// matching calls pass, and then applies to the next `times` matching calls.
struct CredentialFaultRule {
  static constexpr std::size_t kAlways = static_cast<std::size_t>(-1);
  CredentialFaultRule(CredentialOp op, std::string user, CredentialFault fault, std::size_t skip = 0,
                      std::size_t times = kAlways)
      : op(op), user(std::move(user)), fault(fault), skip(skip), times(times) {}

  CredentialOp op;
  std::string user;
  CredentialFault fault;
  std::size_t skip;
  std::size_t times;
};

struct CredentialCallCounts {
  std::size_t reads = 0;
  std::size_t writes = 0;
  std::size_t removes = 0;
  std::size_t total() const { return reads + writes + removes; }
};

class MemoryCredentialStore final : public CredentialStore {
 public:
  MemoryCredentialStore() = default;

  void inject(CredentialFaultRule rule);
  void clear_faults();
  // While locked every call fails with its operation's error.
  void set_locked(bool locked);

  // Calls that reached the store (past the limits), since construction or reset.
  CredentialCallCounts counts() const;
  void reset_counts();

  // Test access that neither counts nor applies faults or limits.
  std::optional<SecretBytes> peek(std::string_view service, std::string_view user) const;
  void put(std::string_view service, std::string_view user, std::span<const std::uint8_t> secret);
  void erase(std::string_view service, std::string_view user);
  // The user names stored under `service`, in byte order.
  std::vector<std::string> users(std::string_view service) const;
  std::size_t entry_count() const;

 protected:
  Result<std::optional<SecretBytes>, CredentialError> read_entry(const CredentialName& name) override;
  Result<void, CredentialError> write_entry(const CredentialName& name, std::span<const std::uint8_t> secret) override;
  Result<RemoveOutcome, CredentialError> remove_entry(const CredentialName& name) override;

 private:
  using Key = std::pair<std::string, std::string>;  // (service, user)
  // The fault that applies to this call, consuming it; caller holds mutex_.
  std::optional<CredentialFault> take_fault(CredentialOp op, std::string_view user);

  mutable std::mutex mutex_;
  std::map<Key, SecretBytes, std::less<>> entries_;
  std::vector<CredentialFaultRule> rules_;
  CredentialCallCounts counts_;
  bool locked_ = false;
};

}  // namespace quorlin::platform
