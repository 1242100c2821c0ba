// Base64, hex and SHA-256.
#include <gtest/gtest.h>

#include <string>

#include "util/encoding.h"

namespace quorlin::encoding {
namespace {

// Each pair is checked in both directions; inputs of 0 to 6 bytes cover no padding, one '=' and
// two '='.
TEST(Base64, StandardVectorsRoundTrip) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Round-trips prefixes of all 256 byte values at lengths 0, 37, 74, 111, 148, 185 and 222; the
  // next step, 259, passes 256.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const std::string part = all.substr(0, len);
    EXPECT_EQ(base64_decode(base64_encode(part)), part);
  }
}

TEST(Base64, StrictDecodeRefusesOtherForms) {
  // Decoding is strict: missing, extra or misplaced padding, a second group after padding, any
  // whitespace, URL-safe characters and a NUL all give nullopt.
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Zh==", "Zm9=", "Z===", "====", "=Zm9", "Zg==Zg==", "Zm9v\n",
                          "Zm 9v", " Zm9v", "Zm9v====", "Zm-_"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(base64_decode(bad), std::nullopt);
  }
  // The explicit length 5 keeps the NUL inside the string, which a C string would drop.
  EXPECT_EQ(base64_decode(std::string("Zm9v\0", 5)), std::nullopt);
}

TEST(Hex, LowerCase) {
  EXPECT_EQ(hex_encode(""), "");
  // Two lower-case digits per byte, with leading zeros kept.
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_encode(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base64_encode(sha256("abc")), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

}  // namespace
}  // namespace quorlin::encoding
