/*
 * Keeps credentials in a map guarded by one mutex and lets tests shape what the backend calls see.
 * Each backend call first counts itself, then fails if the store is set locked. It then consumes
 * at most one matching fault rule from take_fault before touching entries_. The peek, put, erase
 * and users helpers reach entries_ directly, with no counts, lock or faults.
 */
#include "platform/credstore/memory_credential_store.h"

namespace quorlin::platform {
namespace {

SecretBytes altered(std::span<const std::uint8_t> bytes) {
  // The result always differs from its input. The lowest bit of the last byte flips, so {0x10,
  // 0x20} becomes {0x10, 0x21}, and an empty secret gains one byte.
  SecretBytes copy(bytes);
  if (copy.empty()) {
    const std::uint8_t extra = 0x5A;
    copy.append(&extra, 1);
  } else {
    copy.data()[copy.size() - 1] ^= 0x01;
  }
  return copy;
}

}  // namespace

void MemoryCredentialStore::inject(CredentialFaultRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

void MemoryCredentialStore::clear_faults() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

void MemoryCredentialStore::set_locked(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
}

CredentialCallCounts MemoryCredentialStore::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

void MemoryCredentialStore::reset_counts() {
  std::lock_guard lock(mutex_);
  counts_ = {};
}

std::optional<SecretBytes> MemoryCredentialStore::peek(std::string_view service, std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(Key{service, user});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::put(std::string_view service, std::string_view user,
                                std::span<const std::uint8_t> secret) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(Key{service, user}, SecretBytes(secret));
}

void MemoryCredentialStore::erase(std::string_view service, std::string_view user) {
  std::lock_guard lock(mutex_);
  entries_.erase(Key{service, user});
}

std::vector<std::string> MemoryCredentialStore::users(std::string_view service) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, value] : entries_) {
    if (key.first == service) out.push_back(key.second);
  }
  return out;
}

std::size_t MemoryCredentialStore::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Called with mutex_ held. Rules are tried in the order injected, the first that applies wins, and
// an empty user matches every user. A rule passes over its first skip matching calls, then fires
// times times and is dropped; the loop returns right after erasing, so the iterator is not used
// again.
std::optional<CredentialFault> MemoryCredentialStore::take_fault(CredentialOp op, std::string_view user) {
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->op != op || (!it->user.empty() && it->user != user) || it->times == 0) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    const CredentialFault fault = it->fault;
    if (--it->times == 0) rules_.erase(it);
    return fault;
  }
  return std::nullopt;
}

Result<std::optional<SecretBytes>, CredentialError> MemoryCredentialStore::read_entry(const CredentialName& name) {
  std::lock_guard lock(mutex_);
  ++counts_.reads;
  // Locked is checked before faults, so calls made while locked consume no rule, though they are
  // still counted.
  if (locked_) return Err{CredentialError::kReadFailed};
  const auto fault = take_fault(CredentialOp::kRead, name.user);
  if (fault == CredentialFault::kFail) return Err{CredentialError::kReadFailed};
  // kMissing hides an entry even when it exists.
  if (fault == CredentialFault::kMissing) return std::optional<SecretBytes>{};
  auto it = entries_.find(Key{name.service, name.user});
  if (it == entries_.end()) return std::optional<SecretBytes>{};
  // kAlter on an absent entry is used up but still answers absent.
  if (fault == CredentialFault::kAlter) return std::optional<SecretBytes>{altered(it->second.bytes())};
  return std::optional<SecretBytes>{it->second};
}

Result<void, CredentialError> MemoryCredentialStore::write_entry(const CredentialName& name,
                                                                 std::span<const std::uint8_t> secret) {
  std::lock_guard lock(mutex_);
  ++counts_.writes;
  if (locked_) return Err{CredentialError::kWriteFailed};
  const auto fault = take_fault(CredentialOp::kWrite, name.user);
  if (fault == CredentialFault::kFail) return Err{CredentialError::kWriteFailed};
  // kMissing reports the write as done while storing nothing.
  if (fault == CredentialFault::kMissing) return {};
  entries_.insert_or_assign(Key{name.service, name.user},
                            fault == CredentialFault::kAlter ? altered(secret) : SecretBytes(secret));
  return {};
}

Result<RemoveOutcome, CredentialError> MemoryCredentialStore::remove_entry(const CredentialName& name) {
  std::lock_guard lock(mutex_);
  ++counts_.removes;
  if (locked_) return Err{CredentialError::kRemoveFailed};
  const auto fault = take_fault(CredentialOp::kRemove, name.user);
  if (fault == CredentialFault::kFail) return Err{CredentialError::kRemoveFailed};
  // kMissing keeps the entry and reports it as absent.
  if (fault == CredentialFault::kMissing) return RemoveOutcome::kNotFound;
  return entries_.erase(Key{name.service, name.user}) != 0 ? RemoveOutcome::kRemoved : RemoveOutcome::kNotFound;
}

}  // namespace quorlin::platform
