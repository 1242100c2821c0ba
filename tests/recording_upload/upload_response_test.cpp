/*
 * Tests check_response and the web_encoding label table and decoder. check_response passes any
 * reply with a status from 200 through 299 on unchanged. Any other status becomes the text "<step>
 * failed (<code> <reason>): <body>". The body is decoded by byte-order mark first, then by the
 * Content-Type charset, else as UTF-8, and cut to 300 characters.
 */
#include <gtest/gtest.h>

#include "recording/upload_response.h"
#include "util/web_encoding.h"

namespace quorlin::recording {
namespace {

// Builds a reply with an optional Content-Type; without one, only a byte-order mark or UTF-8
// decides how the body is read.
platform::HttpResponse reply(int status, std::string body, const char* content_type = nullptr) {
  platform::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  if (content_type) r.headers.add("Content-Type", content_type);
  return r;
}

TEST(CheckResponse, SuccessRangePassesUnchanged) {
  for (int status : {200, 204, 299}) {
    auto r = check_response(reply(status, "x"), "complete");
    ASSERT_TRUE(r.ok()) << status;
    EXPECT_EQ(r->body, "x");
  }
  // 199 and 300 bound the success range on either side, and 304 fails like any other status
  // outside it.
  for (int status : {199, 300, 304, 401, 500}) EXPECT_FALSE(check_response(reply(status, ""), "complete").ok());
}

TEST(CheckResponse, ErrorTexts) {
  struct Case {
    int status;
    std::string body;
    const char* content_type;
    std::string expected;
  };
  // 1000 ASCII bytes are cut to 300. 300 two-byte characters (600 bytes) stay whole, while 301 of
  // them lose the last, so the limit counts characters, not bytes.
  std::string long_body(1000, 'a');
  std::string two_byte;
  for (int i = 0; i < 300; ++i) two_byte += "\xC3\xA9";  // é
  // A byte-order mark wins over any declared charset: UTF-16 marks under latin1, and a UTF-8 mark
  // under utf-16le. A charset may be quoted or in any case. An unknown label, or a Content-Type
  // that does not parse as a media type, leaves UTF-8 with the bad byte replaced. Quotes and
  // newlines in the body are kept as they are.
  const Case cases[] = {
      {500, "abc", nullptr, "create session failed (500 Internal Server Error): abc"},
      {404, "", nullptr, "create session failed (404 Not Found): "},
      {599, "x", nullptr, "create session failed (599 <unknown status code>): x"},
      {500, long_body, nullptr, "create session failed (500 Internal Server Error): " + std::string(300, 'a')},
      {500, two_byte, "text/plain", "create session failed (500 Internal Server Error): " + two_byte},
      {500, two_byte + "z", nullptr, "create session failed (500 Internal Server Error): " + two_byte},
      {500, std::string("\xFF\xFEh\0i\0", 6), nullptr, "create session failed (500 Internal Server Error): hi"},
      {500, std::string("\xFE\xFF\0h\0i", 6), "text/plain; charset=latin1",
       "create session failed (500 Internal Server Error): hi"},
      {500, "\xEF\xBB\xBFok", "text/plain; charset=utf-16le", "create session failed (500 Internal Server Error): ok"},
      {500, "caf\xE9 \x80", "text/plain; charset=latin1",
       "create session failed (500 Internal Server Error): caf\xC3\xA9 \xE2\x82\xAC"},
      {500, "caf\xE9", "text/plain; charset=\"ISO-8859-1\"",
       "create session failed (500 Internal Server Error): caf\xC3\xA9"},
      {500, "caf\xE9", "text/plain; charset=no-such-thing",
       "create session failed (500 Internal Server Error): caf\xEF\xBF\xBD"},
      {500, "caf\xE9", "not a media type; charset=latin1",
       "create session failed (500 Internal Server Error): caf\xEF\xBF\xBD"},
      {500, "\x82\xA0", "text/html; charset=Shift_JIS",
       "create session failed (500 Internal Server Error): \xE3\x81\x82"},
      {503, "a\"b\nc", nullptr, "create session failed (503 Service Unavailable): a\"b\nc"},
  };
  for (const auto& c : cases) {
    auto r = check_response(reply(c.status, c.body, c.content_type), "create session");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected) << c.body;
  }
}

// A body whose reading failed is dropped even though some bytes arrived, leaving nothing after the
// colon.
TEST(CheckResponse, UnreadableBodyCountsAsEmpty) {
  auto r = reply(502, "partial");
  r.body_error = "Operation timed out";
  auto checked = check_response(std::move(r), "part-urls");
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "part-urls failed (502 Bad Gateway): ");
}

// Every label must resolve to an encoding name and decode "ok"; ASCII-compatible encodings give it
// back unchanged.
TEST(WebEncoding, EveryLabelOfTheTableDecodes) {
  const char* labels[] = {"utf8", "cp866", "latin2", "iso-8859-3", "l4", "cyrillic", "arabic", "greek", "hebrew",
                          "logical", "latin6", "iso885913", "iso-8859-14", "l9", "iso-8859-16", "koi8-r", "koi8-u",
                          "mac", "tis-620", "cp1250", "cp1251", "ascii", "cp1253", "latin5", "cp1255", "cp1256",
                          "cp1257", "cp1258", "x-mac-cyrillic", "gbk", "gb18030", "big5", "euc-jp", "iso-2022-jp",
                          "sjis", "euc-kr", "utf-16be", "utf-16"};
  for (const char* label : labels) {
    EXPECT_FALSE(web_encoding::encoding_for_label(label).empty()) << label;
    std::string label_text = label;
    // "ok" is one UTF-16 code unit.
    std::string expected = label_text.starts_with("utf-16") ? (label_text == "utf-16be" ? "\xE6\xBD\xAB" : "\xE6\xAD\xAF") : "ok";
    // utf-16 and utf-16be read the same two bytes in opposite orders, so they yield different
    // characters.
    EXPECT_EQ(web_encoding::decode("ok", label), expected) << label;
  }
  // Labels are trimmed of surrounding whitespace and matched without regard to case, and latin1
  // names windows-1252.
  EXPECT_EQ(web_encoding::encoding_for_label(" Latin1\t"), "windows-1252");
  // A label missing from the table gives an empty name rather than a fallback.
  EXPECT_EQ(web_encoding::encoding_for_label("utf-7"), "");
  // iso-2022-kr is a label of the standard's replacement encoding, which turns any non-empty input
  // into one replacement character.
  EXPECT_EQ(web_encoding::decode("abc", "iso-2022-kr"), "\xEF\xBF\xBD");
  // x-user-defined keeps ASCII bytes and maps 0x80 to a character outside ASCII.
  EXPECT_EQ(web_encoding::decode("a\x80", "x-user-defined"), "a\xEF\x9E\x80");
  EXPECT_EQ(web_encoding::decode("\xA4\xBA", "iso-8859-16"), "\xE2\x82\xAC\xC8\x99");
}

}  // namespace
}  // namespace quorlin::recording
