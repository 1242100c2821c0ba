/*
 * Implements the secret buffer as one heap block from operator new that is wiped over its whole
 * capacity before it is freed. Construction, copy and append all allocate through reserve.
 * Destruction and move-assignment release through clear. Each path that frees or replaces a block
 * therefore wipes it first. Moves hand over the pointer and leave the source empty, with a null
 * block.
 */
#include "platform/credstore/secret_bytes.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <utility>

namespace quorlin::platform {

void wipe_memory(void* data, std::size_t size) noexcept {
  // Null or empty ranges are skipped, so callers can pass an empty buffer's null data_ directly.
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

SecretBytes::SecretBytes(const void* data, std::size_t size) {
  // An empty source allocates nothing, so data_ stays null and `data` is never read.
  if (size == 0) return;
  reserve(size);
  std::memcpy(data_, data, size);
  size_ = size;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // Copying first and then moving in leaves *this unchanged if the allocation throws.
    SecretBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this guard, clear() would wipe and free the very block about to be taken over.
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  auto* fresh = static_cast<std::uint8_t*>(::operator new(capacity));
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  if (data_ != nullptr) {
    // The whole capacity is wiped, not just size_, so no byte the old block ever held is left
    // behind.
    wipe_memory(data_, capacity_);
    ::operator delete(data_);
  }
  data_ = fresh;
  capacity_ = capacity;
}

void SecretBytes::append(const void* data, std::size_t size) {
  if (size == 0) return;
  if (size_ + size > capacity_) {
    // Growth is at least 64 bytes, then doubling, or exactly the need if that is larger. For
    // example, capacity 64 with size 60 and 200 appended gives grown 128, which is below 260, so
    // it reserves 260.
    std::size_t grown = capacity_ < 64 ? 64 : capacity_ * 2;
    reserve(grown < size_ + size ? size_ + size : grown);
  }
  std::memcpy(data_ + size_, data, size);
  size_ += size;
}

void SecretBytes::clear() noexcept {
  if (data_ != nullptr) {
    wipe_memory(data_, capacity_);
    ::operator delete(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

bool bytes_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  // The empty test keeps memcmp from being given null pointers, as an empty SecretBytes has.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept { return bytes_equal(a.bytes(), b.bytes()); }

}  // namespace quorlin::platform
