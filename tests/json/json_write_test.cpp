// The writer: member order, key order of free-form objects, escaping,
// numbers, the pretty layout and refusal of ill-formed UTF-8.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "util/json.h"

namespace quorlin::json {
namespace {

// Dumps in the default compact style; a failed dump is logged as a test failure and becomes an
// empty string, so the caller's EXPECT still runs and reports the mismatch instead of aborting.
std::string compact(const nlohmann::json& v) {
  auto r = dump(v);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : "";
}

// Checks two orders at once. Members written through Writer keep their call order, while keys of
// an nlohmann object passed to json() come out sorted by raw byte value at every depth. So "Z"
// (0x5A) precedes "a" (0x61), and the multi-byte UTF-8 keys, whose first bytes are above 0x7F,
// follow "\x7F".
TEST(JsonWrite, RecordMembersInWrittenOrderFreeFormKeysInByteOrder) {
  nlohmann::json data;
  // Built in another order; uppercase sorts before lowercase, non-ASCII last.
  data["z"] = 1;
  data["\xC3\xA9"] = 2;  // é
  data["a"] = nlohmann::json{{"b", 1}, {"B", 2}, {"a", nlohmann::json::array({nlohmann::json{{"y", 1}, {"x", 2}}})}};
  data["Z"] = nullptr;
  data["\xE2\x82\xAC"] = 3;  // €
  data["\x7F"] = 4;
  Writer w;
  // An empty optional string is written as null, not left out.
  w.begin_object().member("revision", std::optional<std::string>()).member("session", "s").key("data").json(data);
  // The largest uint64 is written in full with no exponent, and 12.0 keeps its ".0" so it reads
  // back as a float.
  w.member("n", -5).member("u", std::uint64_t{18446744073709551615u}).member("f", 12.0).member("b", true);
  // Empty containers close with no inner whitespace, giving [] and {}.
  w.key("list").begin_array().end_array().key("obj").begin_object().end_object().end_object();
  auto text = std::move(w).finish();
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text,
            "{\"revision\":null,\"session\":\"s\","
            "\"data\":{\"Z\":null,\"a\":{\"B\":2,\"a\":[{\"x\":2,\"y\":1}],\"b\":1},"
            "\"z\":1,\"\x7F\":4,\"\xC3\xA9\":2,\"\xE2\x82\xAC\":3},\"n\":-5,\"u\":18446744073709551615,\"f\":12.0,"
            "\"b\":true,\"list\":[],\"obj\":{}}");
}

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControls) {
  EXPECT_EQ(compact("\"\\/\b\f\n\r\t\x01\x1f\x7f \xC3\xA9\xF0\x9F\x98\x80"),
            "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9\xF0\x9F\x98\x80\"");
  EXPECT_EQ(compact(std::string("a\0b", 3)), "\"a\\u0000b\"");
}

TEST(JsonWrite, IllFormedUtf8FailsCleanly) {
  // Each bad string must fail as a value, as a key, inside an nlohmann array and when passed
  // straight to append_quoted.
  for (const char* bad : {"\xFF", "a\xC3", "\xED\xA0\x80", "\xC0\xAF"}) {
    SCOPED_TRACE(bad);
    {
      Writer w;
      // Later calls are still accepted after the bad value, but finish() reports the UTF-8 error
      // instead of a partial document.
      w.begin_object().member("k", bad).member("after", 1).end_object();
      auto r = std::move(w).finish();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "string is not valid UTF-8");
    }
    {
      Writer w;
      w.begin_object().member(bad, 1).end_object();
      EXPECT_EQ(std::move(w).finish().error(), "string is not valid UTF-8");
    }
    nlohmann::json v = {{"a", {bad}}};
    EXPECT_EQ(dump(v).error(), "string is not valid UTF-8");
    std::string out = "x";
    EXPECT_FALSE(append_quoted(out, bad));
    // On failure append_quoted leaves the output exactly as it was, with no opening quote behind.
    EXPECT_EQ(out, "x");
  }
}

// The sizes that replies are reserved and capped by are what is written.
TEST(JsonWrite, QuotedTextAndByteListsTakeTheSizeTheirWritersGive) {
  // quoted_size must equal the bytes append_quoted adds, quotes and escapes included; starting
  // from "x" also checks that appending keeps existing content.
  for (std::string_view text : {std::string_view(""), std::string_view("plain"), std::string_view("\"\\/"),
                                std::string_view("\b\f\n\r\t\x01\x1f\x7f"), std::string_view("caf\xC3\xA9 \xF0\x9F\x99\x82"),
                                std::string_view("\0nul", 4)}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    std::string out = "x";
    ASSERT_TRUE(append_quoted(out, text));
    EXPECT_EQ(out.size() - 1, quoted_size(text));
  }
  // All 256 byte values, so every width of decimal number occurs.
  const std::string all = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
    return s;
  }();
  for (std::string_view bytes : {std::string_view(""), std::string_view("\x00", 1), std::string_view("\x09\x0a\x63\x64\xff"),
                                 std::string_view(all)}) {
    std::string out = "x";
    append_byte_list(out, bytes);
    EXPECT_EQ(out.size() - 1, byte_list_size(bytes));
    // Parsing the list back gives one element per input byte, so no byte is dropped or merged.
    EXPECT_EQ(nlohmann::json::parse(out.substr(1)).size(), bytes.size());
  }
  std::string out;
  append_byte_list(out, std::string_view("\x00\x07\x2a\xff", 4));
  // Bytes are written as unsigned decimals, so 0xff gives 255.
  EXPECT_EQ(out, "[0,7,42,255]");
}

// A dangling key, or a writer with nothing written, fails at finish(); a lone scalar counts as a
// complete document.
TEST(JsonWrite, UnfinishedValueIsAnError) {
  Writer w;
  w.begin_object().key("a");
  EXPECT_EQ(std::move(w).finish().error(), "unfinished JSON value");
  EXPECT_EQ(Writer().finish().error(), "unfinished JSON value");
  Writer scalar;
  scalar.value(5);
  EXPECT_EQ(std::move(scalar).finish().value(), "5");
}

TEST(JsonWrite, FloatForms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {12.0, "12.0"},
      {-12.5, "-12.5"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(format_double(d), text);
  }
  EXPECT_EQ(compact(nlohmann::json(1.0)), "1.0");
  // The plain form of error messages never uses an exponent.
  EXPECT_EQ(format_double_plain(3.0), "3.0");
  EXPECT_EQ(format_double_plain(1e20), "100000000000000000000.0");
  EXPECT_EQ(format_double_plain(1.5e-7), "0.00000015");
  EXPECT_EQ(format_double_plain(-2.25), "-2.25");
  // 2^64 prints its shortest round-trip digits padded with zeros, not its exact integer value.
  EXPECT_EQ(format_double_plain(18446744073709551616.0), "18446744073709552000.0");
}

TEST(JsonWrite, FloatsReadBackExactly) {
  // A fixed seed keeps the run repeatable; random bit patterns reach subnormals, negative zero and
  // extreme exponents.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Non-finite values are skipped because they are written as null, which cannot read back as a
    // Float.
    if (!std::isfinite(d)) continue;
    const std::string text = format_double(d);
    auto doc = parse_strict(text);
    ASSERT_TRUE(doc.ok()) << text;
    ASSERT_EQ(doc->root().kind(), Kind::Float) << text;
    ASSERT_EQ(doc->root().as_double(), d) << text;
  }
}

TEST(JsonWrite, TextRoundTrip) {
  const std::string text =
      R"({"a":[1,-2,3.5,"x\n",true,false,null,{}],"b":{"c":[],"d":"\u00e9\ud83d\ude00"},"n":18446744073709551615})";
  auto doc = parse_strict(text);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(compact(doc->root().to_json()),
            "{\"a\":[1,-2,3.5,\"x\\n\",true,false,null,{}],\"b\":{\"c\":[],\"d\":\"\xC3\xA9\xF0\x9F\x98\x80\"},"
            "\"n\":18446744073709551615}");
}

// Pretty style indents two spaces per level, puts a space after each colon and each member on its
// own line; keys from json() are still sorted, so "a" precedes "b".
TEST(JsonWrite, PrettyLayout) {
  Writer w(Writer::Style::Pretty);
  w.begin_object().member("id", "x").member("durationMs", 5);
  w.key("eventContext").json(nlohmann::json{{"b", nlohmann::json::object()}, {"a", nlohmann::json::array()}});
  w.key("completedParts").begin_array();
  w.begin_object().member("partNumber", 1).member("etag", "\"e\"").end_object();
  w.begin_object().member("partNumber", 2).member("etag", "f").end_object();
  w.end_array().member("interrupted", false).end_object();
  auto text = std::move(w).finish();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "  \"id\": \"x\",\n"
            "  \"durationMs\": 5,\n"
            "  \"eventContext\": {\n"
            "    \"a\": [],\n"
            "    \"b\": {}\n"
            "  },\n"
            "  \"completedParts\": [\n"
            "    {\n"
            "      \"partNumber\": 1,\n"
            "      \"etag\": \"\\\"e\\\"\"\n"
            "    },\n"
            "    {\n"
            "      \"partNumber\": 2,\n"
            "      \"etag\": \"f\"\n"
            "    }\n"
            "  ],\n"
            "  \"interrupted\": false\n"
            "}");
  // An empty container stays on one line even in pretty style, while a non-empty array breaks
  // across lines.
  EXPECT_EQ(dump(nlohmann::json::object(), Writer::Style::Pretty).value(), "{}");
  EXPECT_EQ(dump(nlohmann::json::array({1}), Writer::Style::Pretty).value(), "[\n  1\n]");
}

}  // namespace
}  // namespace quorlin::json
