// UTF-8 decoding and validation, Unicode white space, truncation.
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include <sstream>

#include <string>
#include <vector>

#include "util/bounded_line.h"
#include "util/text.h"

namespace quorlin::text {
namespace {

TEST(Utf8, ValidationTable) {
  struct Case {
    std::string s;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ASCII \x7f", true},
      {std::string("nul\0inside", 10), true},
      {"\xC2\x80\xDF\xBF", true},                  // U+0080, U+07FF
      {"\xE0\xA0\x80\xEF\xBF\xBF", true},          // U+0800, U+FFFF
      {"\xED\x9F\xBF\xEE\x80\x80", true},          // U+D7FF, U+E000
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},  // U+10000, U+10FFFF
      {"\x80", false},                             // stray continuation
      {"\xC0\x80", false},                         // overlong NUL
      {"\xC1\xBF", false},                         // overlong
      {"\xE0\x9F\xBF", false},                     // overlong
      {"\xED\xA0\x80", false},                     // surrogate U+D800
      {"\xED\xBF\xBF", false},                     // surrogate U+DFFF
      {"\xF0\x8F\xBF\xBF", false},                 // overlong
      {"\xF4\x90\x80\x80", false},                 // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xC3", false},                             // truncated
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"a\xC3(", false},
  };
  // Each case goes to both the validator and the decoder, so the two must agree on every input.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.s));
    EXPECT_EQ(is_valid_utf8(c.s), c.valid);
    EXPECT_EQ(decode_utf8(c.s).has_value(), c.valid);
  }
}

TEST(Utf8, DecodeAndEncodeRoundTrip) {
  // One code point at each end of every encoded length, plus the edges around the surrogate range.
  const std::u32string cps = {U'a', 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
  std::string encoded;
  for (char32_t cp : cps) append_utf8(encoded, cp);
  EXPECT_EQ(decode_utf8(encoded), cps);
  std::string replaced;
  // A surrogate and a value above the range each append the same three bytes instead of failing.
  append_utf8(replaced, 0xD800);
  append_utf8(replaced, 0x110000);
  EXPECT_EQ(replaced, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(UnicodeWhitespace, MatchesTheWhiteSpaceProperty) {
  const std::vector<char32_t> listed = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                                        0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009,
                                        0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::vector<char32_t> found;
  // Checks all 1,114,112 code points, so the predicate must give exactly the listed ones and
  // nothing more.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_unicode_whitespace(cp)) found.push_back(cp);
  }
  EXPECT_EQ(found, listed);
}

TEST(UnicodeWhitespace, Trim) {
  EXPECT_EQ(trim_unicode_whitespace(""), "");
  EXPECT_EQ(trim_unicode_whitespace(" \t\n"), "");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80 a b\xC2\xA0\xE2\x80\xA9"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\xC2\x85x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // U+200B is no White_Space
  EXPECT_EQ(trim_unicode_whitespace("\xFF x \xFF"), "\xFF x \xFF");            // stops at ill-formed bytes
  // A lone continuation byte between spaces is kept while the spaces around it are trimmed.
  EXPECT_EQ(trim_unicode_whitespace(" \x80 "), "\x80");
}

TEST(Chars, CountAndTruncateByCodePoints) {
  const std::string s = "h\xC3\xA9llo\xF0\x9F\x98\x80!";  // hé llo 😀 !
  // The count is 7: h, é, l, l, o, the emoji and '!'.
  EXPECT_EQ(count_chars(s), 7u);
  EXPECT_EQ(truncate_chars(s, 0), "");
  // Cutting to 2 keeps 'h' and the whole two-byte é, 3 bytes in all; cutting to 6 drops only '!'.
  EXPECT_EQ(truncate_chars(s, 2), "h\xC3\xA9");
  EXPECT_EQ(truncate_chars(s, 6), "h\xC3\xA9llo\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_chars(s, 100), s);
  // Ill-formed bytes count one each and are never split from their neighbours.
  EXPECT_EQ(count_chars("a\xFF\xC3"), 3u);
  // The first two units are the lone 0xFF byte and the two-byte sequence after it, so 'z' is
  // dropped.
  EXPECT_EQ(truncate_chars("\xFF\xC3\xA9z", 2), "\xFF\xC3\xA9");
}

// Lines longer than the bound are read past and reported, never kept (only
// their start, for the caller to name what it refuses); lines split across
// blocks read whole.
TEST(BoundedLine, LongLinesAreSkippedAndTheNextLineReads) {
  const std::string big(600 * 1024, 'b');  // several blocks
  const std::string input = "abcd\nabcde\n\nxyz\n" + big + "\n" + big.substr(0, 8) + "\ntail";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Writes in 70000-byte pieces so lines arrive split across reads; closing the write end gives
  // the reader its end of input.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fds[1], input.data() + done, std::min<std::size_t>(input.size() - done, 70000));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  // With 8 as the second argument, the 8-byte line "bbbbbbbb" reads as a Line while the
  // 614400-byte line is TooLong with an empty line.
  LineReader reader(fds[0], 8);
  std::string line;
  const std::pair<LineRead, std::string> expected[] = {
      {LineRead::Line, "abcd"},    {LineRead::Line, "abcde"},   {LineRead::Line, ""},  {LineRead::Line, "xyz"},
      {LineRead::TooLong, ""},     {LineRead::Line, "bbbbbbbb"}, {LineRead::Line, "tail"}, {LineRead::End, ""},
      {LineRead::End, ""},
  };
  for (const auto& [read, text] : expected) {
    EXPECT_EQ(reader.next(line), read) << text;
    EXPECT_EQ(line, text);
    if (read == LineRead::TooLong) {
      // Only the start of the refused line, kHeadBytes long, is available for the caller to name
      // it.
      EXPECT_EQ(reader.head(), big.substr(0, LineReader::kHeadBytes));
    }
  }
  writer.join();
  ::close(fds[0]);
}

}  // namespace
}  // namespace quorlin::text
