#include "platform/bridge_bounds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command.h"
#include "util/encoding.h"

namespace quorlin::platform {
namespace {

std::string repeat(const std::string& text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

// The echo keeps at most 64 bytes and never cuts a character: one, two,
// three and four bytes wide, at 64 bytes and one past, and a text that is
// not UTF-8 at all (a page's header) comes out no longer.
TEST(BridgeBounds, TheEchoCutsBetweenCharactersAt64Bytes) {
  const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC", face = "\xF0\x9F\x98\x80", more = "\u2026";
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), std::string(64, 'x') + more},
      {repeat(e, 32), repeat(e, 32)},
      {repeat(e, 32) + "x", repeat(e, 32) + more},
      {"x" + repeat(e, 32), "x" + repeat(e, 31) + more},
      {repeat(e, 200), repeat(e, 32) + more},
      {repeat(euro, 21) + "x", repeat(euro, 21) + "x"},
      {repeat(euro, 22), repeat(euro, 21) + more},
      {repeat(face, 16), repeat(face, 16)},
      {repeat(face, 17), repeat(face, 16) + more},
      {"x" + repeat(face, 16), "x" + repeat(face, 15) + more},
      {std::string(70, '\x80'), more},
  };
  for (const Case& c : cases) EXPECT_EQ(echo(c.text), c.expected) << c.text;
  EXPECT_EQ(command_not_found(repeat(e, 200)), "Command " + repeat(e, 32) + more + " not found");
  EXPECT_EQ(command_not_allowed("plugin:app|version"), "Command plugin:app|version not allowed by ACL");
}

// The native readers count bytes of UTF-8: arguments of three-byte
// characters at kArgsMaxBytes are read, one byte more is refused unread.
// The base64 bound by length refuses no text that could decode to a body
// within the bound.
TEST(BridgeBounds, ReadersCountBytesAtTheBound) {
  const std::string euro = "\xE2\x82\xAC";
  const std::size_t room = kArgsMaxBytes - std::string_view("{\"a\":\"\"}").size();
  std::string text = "{\"a\":\"" + repeat(euro, room / 3) + std::string(room % 3, 'x') + "\"}";
  ASSERT_EQ(text.size(), kArgsMaxBytes);
  auto read = read_args("cmd", text);
  EXPECT_TRUE(read) << read.error();
  text.insert(6, "x");
  read = read_args("cmd", text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "the arguments of cmd are larger than 67108864 bytes");
  EXPECT_EQ(args_too_large("cmd", kMessageArgsMaxBytes), "the arguments of cmd are larger than 1048576 bytes");

  // The longest body's base64, padded, is the longest text admitted.
  EXPECT_EQ(encoding::base64_encode(std::string(kByteBodyMaxBytes, 'b')).size(), kBase64MaxChars);
  EXPECT_GT(encoding::base64_decoded_size(std::string(kBase64MaxChars + 2, 'A')), kByteBodyMaxBytes);
}

}  // namespace
}  // namespace quorlin::platform
