// Minisign keys and signatures made at test time with libsodium, in the
// forms the update settings and manifests carry (Base64 of the whole file).
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::testing {

inline std::string to_base64(const void* data, std::size_t len) {
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), len,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
inline std::string to_base64(std::string_view s) { return to_base64(s.data(), s.size()); }

struct TestKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  TestKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(key_id.data(), key_id.size());
  }

  // The minisign public-key file text.
  std::string public_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return "untrusted comment: minisign public key\n" + to_base64(raw) + "\n";
  }
  // What the update settings carry: Base64 of the file (152 characters).
  std::string public_setting() const { return to_base64(public_file()); }

  // The signature file text. `prehashed` signs the BLAKE2b-512 digest ("ED"),
  // otherwise the raw bytes ("Ed").
  std::string signature_file(std::string_view data, bool prehashed = true,
                             std::string trusted = "timestamp:1700000000\tfile:update") const {
    std::array<unsigned char, 64> sig{};
    if (prehashed) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
      crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           sk.data());
    }
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    std::vector<unsigned char> global_msg(sig.begin(), sig.end());
    global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_msg.data(), global_msg.size(), sk.data());
    return "untrusted comment: signature from minisign secret key\n" + to_base64(raw) + "\ntrusted comment: " +
           trusted + "\n" + to_base64(global.data(), global.size()) + "\n";
  }
  // What a manifest carries: Base64 of the signature file.
  std::string signature_setting(std::string_view data, bool prehashed = true) const {
    return to_base64(signature_file(data, prehashed));
  }
};

// Bytes that pass as a Windows Installer package.
inline std::string fake_msi(std::size_t size = 4096) {
  std::string out("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  out.reserve(size);
  for (std::size_t i = out.size(); i < size; ++i) out.push_back(static_cast<char>((i * 131) & 0xFF));
  return out;
}

}  // namespace quorlin::testing
