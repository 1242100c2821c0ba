// The strict parser: what it refuses, where it says the fault is, and the
// tree it builds.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/json.h"

namespace quorlin::json {
namespace {

using namespace std::string_literals;

// One table row: the input text and the exact message parse_strict must return for it; an empty
// message means the text must be accepted.
struct SyntaxCase {
  std::string text;
  std::string error;  // empty: accepted
};

// Names the case by its text in failure messages and test lists.
void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class SyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

// Compares the whole message, position included, so a change in wording or in column counting
// fails here.
TEST_P(SyntaxTest, ParsesOrRefusesWithPosition) {
  const SyntaxCase& c = GetParam();
  auto doc = parse_strict(c.text);
  if (c.error.empty()) {
    EXPECT_TRUE(doc.ok()) << doc.error();
  } else {
    // ASSERT rather than EXPECT, so that a case which parses by mistake stops before its error()
    // is compared.
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Json, SyntaxTest,
    ::testing::Values(
        // End of text.
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"   ", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"\n\n", "EOF while parsing a value at line 3 column 0"},
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"[1,", "EOF while parsing a list at line 1 column 3"},
        SyntaxCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3"},
        // Text that is not JSON.
        SyntaxCase{"\xEF\xBB\xBF{}", "byte order mark is not allowed at line 1 column 1"},
        SyntaxCase{"{} x", "trailing characters at line 1 column 4"},
        SyntaxCase{"{}\n\n  x", "trailing characters at line 3 column 3"},
        SyntaxCase{"{}\r\n x", "trailing characters at line 2 column 2"},
        SyntaxCase{"1 2", "trailing characters at line 1 column 3"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"x", "expected value at line 1 column 1"},
        SyntaxCase{"NaN", "expected value at line 1 column 1"},
        SyntaxCase{"'a'", "expected value at line 1 column 1"},
        SyntaxCase{"trux", "invalid literal at line 1 column 4"},
        SyntaxCase{"nul1", "invalid literal at line 1 column 4"},
        // Only blank, tab, LF and CR are white space.
        SyntaxCase{" \t\r\n{}\t\r\n ", ""},
        SyntaxCase{"\f{}", "expected value at line 1 column 1"},
        SyntaxCase{"\v{}", "expected value at line 1 column 1"},
        SyntaxCase{"\xC2\xA0{}", "expected value at line 1 column 1"},
        // Numbers.
        SyntaxCase{"[01]", "invalid number at line 1 column 3"},
        SyntaxCase{"[-01]", "invalid number at line 1 column 4"},
        SyntaxCase{"1.e5", "invalid number at line 1 column 3"},
        SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e+x", "invalid number at line 1 column 4"},
        SyntaxCase{"-x", "invalid number at line 1 column 2"},
        SyntaxCase{"+1", "expected value at line 1 column 1"},
        SyntaxCase{".5", "expected value at line 1 column 1"},
        SyntaxCase{"1e400", "number out of range at line 1 column 1"},
        SyntaxCase{"[-1e400]", "number out of range at line 1 column 2"},
        SyntaxCase{"1e-400", ""},
        SyntaxCase{"0.0000e999999", ""},
        // Strings: escapes, control characters, UTF-8.
        SyntaxCase{"\"a\\qb\"", "invalid escape at line 1 column 4"},
        SyntaxCase{"\"\\u12G4\"", "invalid \\u escape at line 1 column 6"},
        SyntaxCase{"\"\\ud800\"", "lone surrogate in hex escape at line 1 column 2"},
        SyntaxCase{"\"\\udc00\"", "lone surrogate in hex escape at line 1 column 2"},
        SyntaxCase{"\"\\ud800\\u0041\"", "lone surrogate in hex escape at line 1 column 2"},
        SyntaxCase{"\"\\ud800x\"", "lone surrogate in hex escape at line 1 column 2"},
        SyntaxCase{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"\0\""s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        SyntaxCase{"\"\xC3\x28\"", "invalid UTF-8 in string at line 1 column 2"},
        SyntaxCase{"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},   // encoded surrogate
        SyntaxCase{"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},       // overlong
        SyntaxCase{"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // above U+10FFFF
        SyntaxCase{"\"\x80\"", "invalid UTF-8 in string at line 1 column 2"},
        SyntaxCase{"\"abcdefghijklmnop\xFF\"", "invalid UTF-8 in string at line 1 column 18"},
        SyntaxCase{"{\"k\xFF\":1}", "invalid UTF-8 in string at line 1 column 4"},
        SyntaxCase{"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"", ""}));

// Wraps 1 in depth containers: nested(2, false) is "[[1]]" and nested(2, true) is {"a":{"a":1}}.
// Each object level adds 5 bytes before its value and one closing brace.
std::string nested(std::size_t depth, bool objects) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  s += "1";
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

// 127 nested containers pass and 128 fail, for both arrays and objects, so the outermost container
// counts toward the limit.
TEST(JsonParse, NestingLimitCountsTheTopLevel) {
  for (bool objects : {false, true}) {
    EXPECT_TRUE(parse_strict(nested(127, objects)).ok());
    auto too_deep = parse_strict(nested(128, objects));
    ASSERT_FALSE(too_deep.ok());
    // The error points at the opener that crosses the limit. For arrays that is the 128th '[' at
    // column 128. For objects it is the '{' that follows 127 five-byte prefixes, at 127 * 5 + 1 =
    // 636.
    const std::size_t column = objects ? 127 * 5 + 1 : 128;
    EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column " + std::to_string(column));
  }
  // The limit is a parameter.
  EXPECT_TRUE(parse_strict("[[[1]]]", ParseOptions{4}).ok());
  // With ParseOptions{4}, three levels pass and the fourth '[' at column 4 is refused. This is the
  // same boundary as 127 and 128 with the default.
  EXPECT_EQ(parse_strict("[[[[1]]]]", ParseOptions{4}).error(), "recursion limit exceeded at line 1 column 4");

  // The same limit guards trees built from nlohmann::json.
  nlohmann::json deep = 1;
  // Builds 127 arrays around 1 without parsing text. One more level makes Document::from fail, and
  // its message has no position, since the tree never had text.
  for (int i = 0; i < 127; ++i) deep = nlohmann::json::array({deep});
  EXPECT_TRUE(Document::from(deep).ok());
  deep = nlohmann::json::array({deep});
  EXPECT_EQ(Document::from(deep).error(), "recursion limit exceeded");
}

// A call's arguments are read in the form a tree from nlohmann::json has,
// whether they came as text or as a value.
TEST(JsonParse, NormalizedTreeIsTheFormOfATreeFromAValue) {
  // One case: input text and the compact text its normalized tree must dump to.
  struct Case {
    std::string text;
    std::string expected;  // the normalized tree, as text
  };
  // These cases cover sorted keys, the last of a repeated name winning (also inside arrays), array
  // order kept as it stands, and a scalar root.
  const Case cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"z":[{"y":true,"x":null,"y":"last"}],"k":{}})", R"({"k":{},"z":[{"x":null,"y":"last"}]})"},
      {R"([3,-1,2.5,"s",[]])", R"([3,-1,2.5,"s",[]])"},
      {R"("only")", R"("only")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse_strict(" \n" + c.text);
    ASSERT_TRUE(doc.ok()) << doc.error();
    const Document normal = Document::normalized(doc->root());
    EXPECT_FALSE(normal.has_positions());
    // The text path and the nlohmann path must dump to the same text, so a reader sees one shape
    // of arguments whichever way they arrived.
    EXPECT_EQ(dump(normal.root().to_json()).value(), c.expected);
    auto from_value = Document::from(nlohmann::json::parse(c.text));
    ASSERT_TRUE(from_value.ok());
    EXPECT_EQ(dump(from_value->root().to_json()).value(), c.expected);
  }
  // A member of a larger document alone; errors read from it carry no position.
  auto doc = parse_strict("{\"outer\":\n {\"n\": \"x\"}}");
  ASSERT_TRUE(doc.ok());
  // Normalizes only the first member's value, {"n": "x"}. The read error from it then carries no "
  // at line ... column ..." suffix, even though the source text had positions.
  const Document args = Document::normalized((*doc->root().members().begin()).value);
  EXPECT_EQ(read<std::uint32_t>((*args.root().members().begin()).value).error(),
            R"(invalid type: string "x", expected u32)");
}

// to_ordered_json keeps text order and drops repeats: "b" stays in its first place but takes the
// later value 3, and the inner "d" stays before "c".
TEST(JsonParse, OrderedConversionKeepsTheTreeOrder) {
  auto doc = parse_strict(R"({"b":1,"a":[{"d":1,"c":2}],"b":3})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->root().to_ordered_json().dump(), R"({"b":3,"a":[{"d":1,"c":2}]})");
}

TEST(JsonParse, TreeKeepsOrderRepeatsAndNumberKinds) {
  auto doc = parse_strict(
      R"({"b":1,"a":-2,"b":3.0,"c":"x\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t","d":[true,false,null],)"
      R"("e":18446744073709551615,"f":-9223372036854775808,"g":18446744073709551616,"h":-0,"i":1E2})");
  ASSERT_TRUE(doc.ok()) << doc.error();
  // The raw tree keeps every member as written, in order, with repeated names, unlike to_json and
  // normalized.
  const Value root = doc->root();
  ASSERT_EQ(root.kind(), Kind::Object);
  EXPECT_EQ(root.size(), 10u);
  std::vector<std::string> names;
  std::vector<Value> values;
  // The repeated "b" is visited twice, so indexes into values follow the text: values[2] is the
  // second "b".
  for (const Member& m : root.members()) {
    names.emplace_back(m.name);
    values.push_back(m.value);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "b", "c", "d", "e", "f", "g", "h", "i"}));
  // 1 has no fraction or exponent, so it is an Integer; 3.0 at values[2] is a Float even though
  // its value is whole.
  EXPECT_EQ(values[0].kind(), Kind::Integer);
  EXPECT_EQ(values[0].as_u64(), 1u);
  EXPECT_TRUE(values[1].is_negative());
  EXPECT_EQ(values[1].as_i64(), -2);
  EXPECT_EQ(values[2].kind(), Kind::Float);
  EXPECT_EQ(values[2].as_double(), 3.0);
  EXPECT_EQ(values[3].as_string(), "x\xC3\xA9\xF0\x9F\x98\x80/\"\\\b\f\n\r\t");
  ASSERT_EQ(values[4].size(), 3u);
  std::vector<Kind> kinds;
  for (Value e : values[4].elements()) kinds.push_back(e.kind());
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Bool, Kind::Bool, Kind::Null}));
  // The limits of both 64-bit ranges stay integers: the u64 maximum and INT64_MIN.
  EXPECT_EQ(values[5].as_u64(), 18446744073709551615u);
  EXPECT_EQ(values[6].as_i64(), INT64_MIN);
  // 18446744073709551616 is 2^64, one past the u64 maximum, so it falls back to Float instead of
  // failing.
  EXPECT_EQ(values[7].kind(), Kind::Float);  // beyond 64 bits
  EXPECT_EQ(values[7].as_double(), 18446744073709551616.0);
  // -0 becomes a Float, and the sign of zero survives in the double.
  EXPECT_EQ(values[8].kind(), Kind::Float);  // "-0" is no negative integer
  EXPECT_TRUE(std::signbit(values[8].as_double()));
  EXPECT_EQ(values[9].kind(), Kind::Float);
  EXPECT_EQ(values[9].as_double(), 100.0);
}

// to_json sorts keys and keeps only the last value of a repeated name, as a whole. The first "z"
// object is not merged in, so "a" and "b" vanish.
TEST(JsonParse, ToJsonSortsKeysAndKeepsTheLastOfARepeatedName) {
  auto doc = parse_strict(R"({"z":{"b":1,"a":[1,-1,1.5]},"y":"s","z":{"k":null,"j":true}})");
  ASSERT_TRUE(doc.ok());
  const nlohmann::json j = doc->root().to_json();
  EXPECT_EQ(j, nlohmann::json::parse(R"({"y":"s","z":{"j":true,"k":null}})"));
  auto inner = parse_strict(R"({"b":1,"a":[1,-1,1.5]})");
  const nlohmann::json k = inner->root().to_json();
  EXPECT_EQ(k.dump(), R"({"a":[1,-1,1.5],"b":1})");
  // The integer kinds map onto nlohmann kinds: 1 becomes unsigned, -1 a signed integer, and 1.5 a
  // float.
  EXPECT_TRUE(k["a"][0].is_number_unsigned());
  EXPECT_TRUE(k["a"][1].is_number_integer());
  EXPECT_TRUE(k["a"][2].is_number_float());
}

// nlohmann::json keeps object keys in a sorted std::map. The tree built from it therefore sees
// bytewise order: "Zed" (uppercase) before the lowercase names, and the two-byte UTF-8 name last.
TEST(JsonParse, DocumentFromNlohmannVisitsMembersInByteOrder) {
  nlohmann::json j = {{"text", 5}, {"id", 3}, {"Zed", 1}, {"\xC3\xA9", 2}};
  auto doc = Document::from(j);
  ASSERT_TRUE(doc.ok());
  EXPECT_FALSE(doc->has_positions());
  std::vector<std::string> names;
  for (const Member& m : doc->root().members()) names.emplace_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "id", "text", "\xC3\xA9"}));
  // No positions on errors of such a tree.
  EXPECT_EQ(doc->root().located("x"), "x");
}

// root is taken before the Document is moved out of its result. Reading it afterwards shows that
// values stay valid when the document they point into is moved.
TEST(JsonParse, MovedDocumentKeepsValuesValid) {
  auto doc = parse_strict(R"(["a","b"])");
  ASSERT_TRUE(doc.ok());
  const Value root = doc->root();
  // std::move(doc).value() moves the Document out of the result rather than copying it.
  Document moved = std::move(doc).value();
  std::vector<std::string> items;
  for (Value v : root.elements()) items.emplace_back(v.as_string());
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quorlin::json
