/*
 * Parses minisign public keys and signatures and checks downloaded bytes against them with
 * libsodium. Each text is first brought to the plain minisign file by file_text, whether it
 * arrives raw or Base64-wrapped, then split into lines, and each Base64 payload line is decoded
 * and cut into fixed-size fields by byte offset. verify first requires the key ids to match, then
 * checks the detached Ed25519 signature over the data or its BLAKE2b digest, then the global
 * signature over the signature bytes followed by the trusted comment. Every entry point first
 * requires sodium_init to have succeeded.
 */
#include "platform/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace quorlin::platform::minisign {

namespace {

// sodium_init runs once, on first use, through the static initializer; a failure is remembered,
// and every later parse or verify fails with it.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Decodes standard Base64 (with padding); the whole text must be consumed.
std::optional<std::vector<std::uint8_t>> base64(std::string_view text, std::size_t max_len) {
  // Room for max_len + 1 bytes, so anything longer than max_len is rejected: either libsodium runs
  // out of room and fails, or it decodes and the len > max_len check catches it. With no ignore
  // set, whitespace or any stray character stops decoding early and leaves end short of the text's
  // end.
  std::vector<std::uint8_t> out(max_len + 1);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || len > max_len) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// A \r before each \n is dropped, so CRLF files parse the same, and trailing empty lines are
// removed: "a\nb\n\n" gives {"a", "b"}.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The minisign file text: `text` itself when it already is one, otherwise
// its Base64 decoding.
std::optional<std::string> file_text(std::string_view text, std::size_t max_len) {
  text = trim_ascii(text);
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto bytes = base64(text, max_len);
  if (!bytes) return std::nullopt;
  std::string out(bytes->begin(), bytes->end());
  // A decoding that does not begin with the untrusted comment header is rejected here, before any
  // line is counted.
  if (!out.starts_with(kUntrusted)) return std::nullopt;
  return out;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  if (!sodium_ready()) return fail("the cryptography library could not start");
  auto file = file_text(text, 4096);
  if (!file) return fail("the update public key is not a Base64-encoded minisign public key");
  auto lines = split_lines(*file);
  // A public key file is exactly two lines: the untrusted comment and the Base64 key.
  if (lines.size() != 2) return fail("the update public key is not a minisign public key");
  // 42 bytes: 2 algorithm bytes, then the 8-byte key id at offset 2 and the 32-byte key at offset
  // 10 (2 + 8 + 32 = 42).
  auto raw = base64(lines[1], 42);
  if (!raw || raw->size() != 42) return fail("the update public key has the wrong length");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("the update public key uses an unsupported algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  if (!sodium_ready()) return fail("the cryptography library could not start");
  auto file = file_text(text, 1 << 16);
  if (!file) return fail("the update signature is not a Base64-encoded minisign signature");
  auto lines = split_lines(*file);
  // Four lines: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4) return fail("the update signature is not a minisign signature");
  // 74 bytes: 2 algorithm bytes, the 8-byte key id at offset 2 and the 64-byte signature at offset
  // 10.
  auto raw = base64(lines[1], 74);
  if (!raw || raw->size() != 74) return fail("the update signature has the wrong length");
  Signature sig;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return fail("the update signature uses an unsupported algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  if (!lines[2].starts_with(kTrusted)) return fail("the update signature has no trusted comment");
  // Kept without its prefix; the global signature is checked over exactly these bytes, so any
  // change to the comment fails verify.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64(lines[3], 64);
  if (!global || global->size() != 64) return fail("the update signature's global signature has the wrong length");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Status verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return fail("the cryptography library could not start");
  // A constant-time comparison; a different key id is reported before any signature work is done.
  if (sodium_memcmp(key.key_id.data(), sig.key_id.data(), 8) != 0) {
    return fail("the update signature was made with a different key");
  }
  int verified;
  if (sig.prehashed) {
    // For a prehashed signature the signed message is the 64-byte unkeyed BLAKE2b digest of the
    // data, not the data itself.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return fail("the update signature does not match the downloaded file");
  // The global message is the 64 signature bytes followed by the trusted comment, which binds the
  // comment to this exact signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return fail("the update signature's trusted comment is not signed by the update key");
  }
  return ok_status();
}

// A parse error passes through with its own message, and nothing is verified unless both texts
// parse.
Status verify(std::string_view public_key_text, std::string_view signature_text, std::span<const std::uint8_t> data) {
  auto key = parse_public_key(public_key_text);
  if (!key) return fail(key.error());
  auto sig = parse_signature(signature_text);
  if (!sig) return fail(sig.error());
  return verify(*key, *sig, data);
}

}  // namespace quorlin::platform::minisign
