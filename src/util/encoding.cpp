#include "util/encoding.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace quorlin::encoding {

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (!bytes.empty()) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
  }
  return out;
}

namespace {

constexpr int base64_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

namespace {

// The values of base64's characters, -1 for any other byte.
struct Base64Table {
  signed char value[256];
  constexpr Base64Table() : value{} {
    for (int c = 0; c < 256; ++c) value[c] = static_cast<signed char>(base64_value(static_cast<char>(c)));
  }
};
constexpr Base64Table kBase64;

// Decodes `text` into `out` (resized to fit), which any container of bytes
// may be; false when the text is not in base64_encode()'s form.
template <class Bytes>
bool decode_base64(std::string_view text, Bytes& out) {
  // OpenSSL's block decoder skips white space and keeps the padding's zero
  // bytes, so the form is checked here first and the padding cut after.
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;
  const auto* chars = reinterpret_cast<const unsigned char*>(text.data());
  int all = 0;  // any byte outside the alphabet makes this negative
  for (std::size_t i = 0; i < data_chars; ++i) all |= kBase64.value[chars[i]];
  if (all < 0) return false;
  if (padding > 0) {
    // The unused low bits of the last data character must be zero.
    const int last = base64_value(text[data_chars - 1]);
    if ((padding == 1 && (last & 0x3) != 0) || (padding == 2 && (last & 0xF) != 0)) return false;
  }
  out.resize(text.size() / 4 * 3);
  if (text.empty()) return true;
  // In blocks, so that no length passes what EVP_DecodeBlock takes.
  constexpr std::size_t kBlock = std::size_t{1} << 28;  // characters, a multiple of four
  std::size_t written = 0;
  for (std::size_t at = 0; at < text.size(); at += kBlock) {
    const std::size_t chunk = std::min(kBlock, text.size() - at);
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()) + written, chars + at,
                                  static_cast<int>(chunk));
    if (n < 0 || static_cast<std::size_t>(n) != chunk / 4 * 3) return false;
    written += static_cast<std::size_t>(n);
  }
  out.resize(out.size() - padding);
  return true;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  if (!decode_base64(text, out)) return std::nullopt;
  return out;
}

bool base64_decode_into(std::string_view text, std::vector<std::uint8_t>& out) { return decode_base64(text, out); }

bool base64_decode_to(std::string_view text, std::uint8_t* out, std::size_t room, std::size_t& written) {
  // A fixed buffer seen as a container: resized within its room only.
  struct Window {
    std::uint8_t* at;
    std::size_t room;
    std::size_t used = 0;
    void resize(std::size_t n) { used = n; }
    std::uint8_t* data() { return at; }
    std::size_t size() const { return used; }
  } window{out, room};
  written = 0;
  if (text.size() / 4 * 3 > room) return false;
  if (!decode_base64(text, window)) return false;
  written = window.used;
  return true;
}

std::size_t base64_decoded_size(std::string_view text) {
  // Text of another length is not decoded at all; four characters carry
  // three bytes, less one for each '=' that ends the text.
  std::size_t size = (text.size() + 3) / 4 * 3;
  if (text.size() % 4 == 0 && !text.empty() && text.back() == '=') size -= text[text.size() - 2] == '=' ? 2 : 1;
  return size;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(),
                 nullptr) != 1 ||
      len != 32) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return out;
}

}  // namespace quorlin::encoding
