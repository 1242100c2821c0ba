// The quick look at a request line's members that routes it to a queue.
#include "util/json_peek.h"

#include <array>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorlin::json {
namespace {

struct PeekCase {
  const char* name;
  std::string text;
  bool object;
  std::optional<std::string> invoke, window;
};

void PrintTo(const PeekCase& c, std::ostream* os) { *os << c.name; }

class PeekMembers : public ::testing::TestWithParam<PeekCase> {};

TEST_P(PeekMembers, FindsTopLevelMembersOnly) {
  const PeekCase& c = GetParam();
  std::array<std::optional<std::string_view>, 2> values;
  ASSERT_EQ(peek_members(c.text, std::array<std::string_view, 2>{"invoke", "window"}, values), c.object);
  if (!c.object) return;
  EXPECT_EQ(values[0] ? std::optional<std::string>(std::string(*values[0])) : std::nullopt, c.invoke);
  EXPECT_EQ(values[1] ? std::optional<std::string>(std::string(*values[1])) : std::nullopt, c.window);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeekMembers,
    ::testing::Values(
        PeekCase{"call", R"({"id": 1, "invoke": "x", "window": "w", "args": {}})", true, R"("x")", R"("w")"},
        PeekCase{"no_window", R"({"invoke":"x"})", true, R"("x")", std::nullopt},
        // Members of the arguments are not the request's, however named.
        PeekCase{"nested",
                 R"({"invoke":"x","args":{"window":"evil","a":["}",{"window":"b\"]"}]},"window":"w"})", true,
                 R"("x")", R"("w")"},
        // The last of a name given twice, as the reader takes it.
        PeekCase{"escaped_quotes", R"({"invoke":"a\"b\\","window":"w\\\""})", true, R"("a\"b\\")",
                 R"("w\\\"")"},
        PeekCase{"twice", R"({"window":"a","invoke":1,"window":"b"})", true, "1", R"("b")"},
        // A name means what it spells, escapes and all, and the last of a
        // name however spelled is the one taken.
        PeekCase{"escaped_name", R"({"\u0069nvoke":"x","window":"a","w\u0069ndow":"b"})", true, R"("x")",
                 R"("b")"},
        // A name whose escapes are not valid names nothing.
        PeekCase{"bad_escape", R"({"\u00invoke":"x","window\q":"b"})", true, std::nullopt, std::nullopt},
        PeekCase{"other_request", R"({"windows": true})", true, std::nullopt, std::nullopt},
        PeekCase{"empty_object", "{ }", true, std::nullopt, std::nullopt},
        PeekCase{"not_an_object", "[1]", false, std::nullopt, std::nullopt},
        PeekCase{"cut_short", R"({"invoke":"x","args":{"a":)", false, std::nullopt, std::nullopt},
        PeekCase{"unterminated_string", R"({"invoke":"x)", false, std::nullopt, std::nullopt},
        PeekCase{"no_text", "", false, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlainString, GivesTheContentOfAStringWithoutEscapes) {
  EXPECT_EQ(plain_string(R"("main")"), std::optional<std::string_view>("main"));
  EXPECT_EQ(plain_string(R"("")"), std::optional<std::string_view>(""));
  EXPECT_EQ(plain_string(R"("m\u0061in")"), std::nullopt);
  EXPECT_EQ(plain_string("7"), std::nullopt);
}

// A label written with escapes is the window it spells (a call's route);
// what is not one valid string is no label.
TEST(StringValue, ReadsEscapesAsTheStrictReaderDoes) {
  EXPECT_EQ(string_value(R"("main")"), std::optional<std::string>("main"));
  EXPECT_EQ(string_value(R"("m\u0061in")"), std::optional<std::string>("main"));
  EXPECT_EQ(string_value(R"("\ud83d\ude00\n")"), std::optional<std::string>("\xF0\x9F\x98\x80\n"));
  for (const char* not_one : {R"("\ud800")", R"("\q")", R"("a)", "7", R"(["a"])", R"("a" "b")"}) {
    EXPECT_EQ(string_value(not_one), std::nullopt) << not_one;
  }
}

}  // namespace
}  // namespace quorlin::json
