// A byte buffer for secrets: every copy it owns is overwritten with zeros
// before its memory is released (on destruction, reassignment and growth).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorlin::platform {

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void wipe_memory(void* data, std::size_t size) noexcept;

class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const void* data, std::size_t size);
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.data(), bytes.size()) {}
  explicit SecretBytes(std::string_view text) : SecretBytes(text.data(), text.size()) {}
  SecretBytes(const SecretBytes& other) : SecretBytes(other.data(), other.size()) {}
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  const std::uint8_t* data() const noexcept { return data_; }
  std::uint8_t* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

  // Makes room for `capacity` bytes without leaving an unwiped old buffer.
  void reserve(std::size_t capacity);
  void append(const void* data, std::size_t size);
  void append(std::span<const std::uint8_t> bytes) { append(bytes.data(), bytes.size()); }
  // Wipes the content and frees the buffer.
  void clear() noexcept;

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Byte-for-byte comparison of two buffers (lengths included).
bool bytes_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

}  // namespace quorlin::platform
