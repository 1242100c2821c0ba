// Minisign verification: both algorithms, key ids, the trusted comment, and
// failing closed on anything malformed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/minisign.h"
#include "test_signing.h"

namespace quorlin::platform {
namespace {

using quorlin::testing::TestKey;
using quorlin::testing::to_base64;

// Views the string's characters as unsigned bytes without copying, so the span is only valid while
// `s`'s storage lives; callers pass named strings that outlive each verify call.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads a whole fixture from the directory named by QUORLIN_UPDATE_FIXTURES in binary mode, so
// line endings and trailing newlines reach the parser unchanged.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(QUORLIN_UPDATE_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Minisign, BothAlgorithmsVerifyAndAnyChangeFails) {
  TestKey key;
  const std::string data = "installer bytes \x01\x02\x03";
  // Every check runs once for the prehashed form and once for the legacy form; SCOPED_TRACE names
  // the iteration in any failure.
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    const std::string sig = key.signature_setting(data, prehashed);
    EXPECT_TRUE(minisign::verify(key.public_setting(), sig, bytes(data)));
    // Raw file texts are taken too.
    EXPECT_TRUE(minisign::verify(key.public_file(), key.signature_file(data, prehashed), bytes(data)));

    std::string flipped = data;
    // Flipping the lowest bit of one byte keeps the payload's length, so only its content differs
    // from what was signed.
    flipped[3] ^= 0x01;
    auto st = minisign::verify(key.public_setting(), sig, bytes(flipped));
    // ASSERT_FALSE stops the iteration here, so error() is only read on a failed result.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "the update signature does not match the downloaded file");
  }
}

TEST(Minisign, KeyIdTrustedCommentAndForeignKeys) {
  TestKey key, other;
  const std::string data = "payload";
  // Another key with the same id: the signature does not verify.
  other.key_id = key.key_id;
  // With the same id, the key-id check passes, so the refusal comes from the signature check with
  // `other`'s different public key.
  EXPECT_EQ(minisign::verify(other.public_setting(), key.signature_setting(data), bytes(data)).error(),
            "the update signature does not match the downloaded file");
  // Another key id: refused before any check.
  TestKey third;
  // `third` draws its own random 8-byte id, so it differs from `key`'s except by a negligible
  // chance.
  EXPECT_EQ(minisign::verify(third.public_setting(), key.signature_setting(data), bytes(data)).error(),
            "the update signature was made with a different key");
  // A changed trusted comment breaks the global signature.
  std::string file = key.signature_file(data, true, "timestamp:1\tfile:a");
  // Both texts are six characters long, so only the signed trusted comment changes; the file is
  // then wrapped in Base64 as a manifest carries it.
  file.replace(file.find("file:a"), 6, "file:b");
  EXPECT_EQ(minisign::verify(key.public_setting(), to_base64(file), bytes(data)).error(),
            "the update signature's trusted comment is not signed by the update key");
}

TEST(Minisign, MalformedTextsFailClosed) {
  TestKey key;
  const std::string data = "payload";
  const std::string good_sig = key.signature_setting(data);
  std::string sig_file = key.signature_file(data);
  std::string short_line = sig_file;
  // The decoded signature line is 2 algorithm bytes, 8 id bytes and 64 signature bytes; four
  // Base64 characters are three bytes, giving 71.
  short_line.replace(short_line.find('\n') + 1, 4, "");  // the 74-byte line loses 3 bytes
  // The hand-built keys isolate one check each: a 42-byte key (2 + 8 + 32) with a foreign
  // algorithm tag, and a 41-byte key with the right tag.
  struct Case {
    const char* what;
    std::string key;
    std::string sig;
  } cases[] = {
      {"empty key", "", good_sig},
      {"key not base64", "%%%%", good_sig},
      {"key of the wrong algorithm", to_base64("untrusted comment: x\n" + to_base64(std::string("Xx") + std::string(40, 'a')) + "\n"), good_sig},
      {"key too short", to_base64("untrusted comment: x\n" + to_base64(std::string("Ed") + std::string(39, 'a')) + "\n"), good_sig},
      {"empty signature", key.public_setting(), ""},
      {"signature without trusted comment", key.public_setting(),
       to_base64(sig_file.substr(0, sig_file.find("trusted comment:")))},
      {"signature line of the wrong length", key.public_setting(), to_base64(short_line)},
      {"signature with a wrong algorithm", key.public_setting(), [&] {
         std::string f = sig_file;
         auto at = f.find('\n') + 1;
         // Two Base64 characters carry 12 bits, so this changes the first tag byte and half the
         // second while the line keeps its length.
         f.replace(at, 2, "AA");  // base64 "RU" ("ED") becomes "AA"
         return to_base64(f);
       }()},
  };
  // Every case must be refused; streaming `c.what` names the case in the failure.
  for (const auto& c : cases) {
    EXPECT_FALSE(minisign::verify(c.key, c.sig, bytes(data))) << c.what;
  }
}

TEST(Minisign, SignaturesOfTheMinisignCommand) {
  // Made once with Debian's minisign command: catches drift of the format.
  const std::string key = to_base64(read_fixture("cli-key.pub"));
  // An unread fixture would give an empty string here, so this also shows the key file was found.
  ASSERT_EQ(key.size(), 152u);
  const std::string artifact = read_fixture("cli-artifact.msi");
  for (const char* sig : {"cli-artifact.msi.minisig", "cli-artifact.msi.legacy.minisig"}) {
    SCOPED_TRACE(sig);
    const std::string text = to_base64(read_fixture(sig));
    EXPECT_TRUE(minisign::verify(key, text, bytes(artifact)));
    std::string changed = artifact;
    // Flipping one bit of the last byte keeps the size, so only the signature can reject it.
    changed.back() ^= 0x20;
    EXPECT_FALSE(minisign::verify(key, text, bytes(changed)));
  }
  // parse_signature takes the raw file text, not Base64; the trusted comment comes back without
  // its "trusted comment: " prefix.
  auto parsed = minisign::parse_signature(read_fixture("cli-artifact.msi.legacy.minisig"));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->prehashed);
  EXPECT_EQ(parsed->trusted_comment, "quorlin test artifact (legacy)");
}

}  // namespace
}  // namespace quorlin::platform
