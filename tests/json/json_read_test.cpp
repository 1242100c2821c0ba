// Typed reading: argument kinds and records, from JSON text and from
// already-parsed nlohmann::json values, with their exact messages.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace rec {

// Record shapes of the kinds the application reads.
struct Removal {
  std::string operation_id;
  std::string account_id;
  std::optional<std::string> login_family_id;
  std::optional<std::string> owner_id;
  bool completed = false;
};

// data must be a JSON object (see as_object below). Every other member has a default, and
// account_removals holds full Removal records by name.
struct Vault {
  nlohmann::json data;
  bool migrated_legacy = false;
  std::optional<std::string> session_revision;
  std::map<std::string, Removal> account_removals;
};

// Read from an object with both names or from a two-element array ["id", "text"].
struct Block {
  std::string id;
  std::string text;
};

// Every member is defaulted, so the initializers here supply the values for anything missing:
// "recorded" for state, 0 for duration_ms.
struct Meta {
  std::string id;
  std::uint64_t duration_ms = 0;
  std::string state = "recorded";
  std::optional<nlohmann::json> event_context;
  std::vector<Block> parts;
  bool interrupted = false;
};

// Found by overload on Tag<Removal>. The function-local static builds the record once, on first
// use, and later calls return the same one. The order of the calls sets the slots of the array
// form and the name order in the unknown-field message. deny_unknown_fields turns any other name
// into an error. optional lets a member be absent from the object form, but the array form still
// needs a slot, even null.
const quorlin::json::Record<Removal>& json_record(quorlin::json::Tag<Removal>) {
  static const auto record = quorlin::json::Record<Removal>("Removal")
                                 .required("operationId", &Removal::operation_id)
                                 .required("accountId", &Removal::account_id)
                                 .optional("loginFamilyId", &Removal::login_family_id)
                                 .optional("ownerId", &Removal::owner_id)
                                 .required("completed", &Removal::completed)
                                 .deny_unknown_fields();
  return record;
}

// Vault has no deny_unknown_fields, so unknown names such as "extra" are skipped. as_object makes
// "data" refuse anything but a JSON object with "expected a map".
const quorlin::json::Record<Vault>& json_record(quorlin::json::Tag<Vault>) {
  static const auto record = quorlin::json::Record<Vault>("Vault")
                                 .required("data", &Vault::data, quorlin::json::as_object)
                                 .defaulted("migrated_legacy", &Vault::migrated_legacy)
                                 .defaulted("session_revision", &Vault::session_revision)
                                 .defaulted("account_removals", &Vault::account_removals);
  return record;
}

// Both members are required, so the array form needs exactly two elements.
const quorlin::json::Record<Block>& json_record(quorlin::json::Tag<Block>) {
  static const auto record =
      quorlin::json::Record<Block>("Block").required("id", &Block::id).required("text", &Block::text);
  return record;
}

// With every member defaulted, "{}" is accepted and a short array fills only its leading slots, in
// this order.
const quorlin::json::Record<Meta>& json_record(quorlin::json::Tag<Meta>) {
  static const auto record = quorlin::json::Record<Meta>("Meta")
                                 .defaulted("id", &Meta::id)
                                 .defaulted("durationMs", &Meta::duration_ms)
                                 .defaulted("state", &Meta::state)
                                 .defaulted("eventContext", &Meta::event_context)
                                 .defaulted("parts", &Meta::parts)
                                 .defaulted("interrupted", &Meta::interrupted);
  return record;
}

}  // namespace rec

namespace quorlin::json {
namespace {

// "ok <value>" or the error message.
template <class T>
std::string show(const Result<T>& r) {
  // A failure yields its message alone. A success yields "ok " plus a form chosen by type: "none"
  // for an empty optional, format_double for doubles (12 prints as 12.0), and dump() for nlohmann
  // values, whose keys come out sorted. Other types go through fmt, where fmt/ranges prints a
  // vector as "[1, 2]".
  if (!r.ok()) return r.error();
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return *r ? "ok " + **r : "ok none";
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    return *r ? fmt::format("ok {}", **r) : "ok none";
  } else if constexpr (std::is_same_v<T, double>) {
    return "ok " + format_double(*r);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return "ok " + r->dump();
  } else {
    return fmt::format("ok {}", *r);
  }
}

// One row: a JSON text, how to read it, and the outcome without position.
struct KindCase {
  // Label used only in the trace output.
  const char* kind;
  std::string text;
  std::string expected;
  // The two readers are held as type-erased functions, so one table can mix target types;
  // kind_case binds the type.
  std::function<std::string(const nlohmann::json&)> from_value;
  std::function<std::string(std::string_view)> from_text;
  // The column is 1 for a scalar at the start of the text. The list case sets 4, where -2 begins
  // in "[1,-2]".
  int column = 1;  // where a text error is located
};

// Binds T into both readers at compile time, so each row reads with the same type from text and
// from a parsed value.
template <class T>
KindCase kind_case(const char* kind, std::string text, std::string expected, int column = 1) {
  return KindCase{kind,
                  std::move(text),
                  std::move(expected),
                  [](const nlohmann::json& v) { return show(read<T>(v)); },
                  [](std::string_view t) { return show(read_text<T>(t)); },
                  column};
}

// Floats are refused for integer kinds even when whole ("3.0" and "3e0" both report `3.0`).
// Out-of-range integers report "invalid value" with the original digits. Floats print without an
// exponent: 5e6 as 5000000.0, 1e-7 as 0.0000001.
TEST(JsonRead, ArgumentKinds) {
  const std::vector<KindCase> cases = {
      kind_case<std::int32_t>("i32", "-1", "ok -1"),
      kind_case<std::int32_t>("i32", "2147483647", "ok 2147483647"),
      kind_case<std::int32_t>("i32", "-2147483648", "ok -2147483648"),
      kind_case<std::int32_t>("i32", "2147483648", "invalid value: integer `2147483648`, expected i32"),
      kind_case<std::int32_t>("i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32"),
      kind_case<std::int32_t>("i32", "3.5", "invalid type: floating point `3.5`, expected i32"),
      kind_case<std::int32_t>("i32", "3.0", "invalid type: floating point `3.0`, expected i32"),
      kind_case<std::int32_t>("i32", "3e0", "invalid type: floating point `3.0`, expected i32"),
      kind_case<std::int32_t>("i32", "\"12\"", "invalid type: string \"12\", expected i32"),
      kind_case<std::int32_t>("i32", "null", "invalid type: null, expected i32"),
      kind_case<std::int32_t>("i32", "true", "invalid type: boolean `true`, expected i32"),
      kind_case<std::int32_t>("i32", "[1]", "invalid type: sequence, expected i32"),
      kind_case<std::int32_t>("i32", "{}", "invalid type: map, expected i32"),
      kind_case<std::uint32_t>("u32", "4294967295", "ok 4294967295"),
      kind_case<std::uint32_t>("u32", "4294967296", "invalid value: integer `4294967296`, expected u32"),
      kind_case<std::uint32_t>("u32", "-1", "invalid value: integer `-1`, expected u32"),
      kind_case<std::uint32_t>("u32", "2.5", "invalid type: floating point `2.5`, expected u32"),
      kind_case<std::uint64_t>("u64", "18446744073709551615", "ok 18446744073709551615"),
      kind_case<std::uint64_t>("u64", "5242880", "ok 5242880"),
      kind_case<std::uint64_t>("u64", "-9223372036854775808",
                               "invalid value: integer `-9223372036854775808`, expected u64"),
      kind_case<std::uint64_t>("u64", "5e6", "invalid type: floating point `5000000.0`, expected u64"),
      kind_case<std::uint64_t>("u64", "1e-7", "invalid type: floating point `0.0000001`, expected u64"),
      kind_case<std::int64_t>("i64", "9223372036854775808",
                              "invalid value: integer `9223372036854775808`, expected i64"),
      kind_case<double>("f64", "12", "ok 12.0"),
      kind_case<double>("f64", "-1", "ok -1.0"),
      kind_case<double>("f64", "0.1", "ok 0.1"),
      kind_case<double>("f64", "\"1\"", "invalid type: string \"1\", expected f64"),
      kind_case<std::string>("string", "\"a\\\"b\"", "ok a\"b"),
      kind_case<std::string>("string", "12", "invalid type: integer `12`, expected a string"),
      kind_case<std::string>("string", "null", "invalid type: null, expected a string"),
      kind_case<bool>("bool", "false", "ok false"),
      kind_case<bool>("bool", "\"true\"", "invalid type: string \"true\", expected a boolean"),
      kind_case<bool>("bool", "null", "invalid type: null, expected a boolean"),
      kind_case<std::optional<std::string>>("optional string", "null", "ok none"),
      kind_case<std::optional<std::string>>("optional string", "\"x\"", "ok x"),
      kind_case<std::optional<std::string>>("optional string", "5", "invalid type: integer `5`, expected a string"),
      kind_case<std::optional<bool>>("optional bool", "null", "ok none"),
      kind_case<std::optional<bool>>("optional bool", "true", "ok true"),
      kind_case<nlohmann::json>("any", "[1,{\"b\":1,\"a\":2}]", "ok [1,{\"a\":2,\"b\":1}]"),
      kind_case<std::vector<std::uint32_t>>("list", "[1,2]", "ok [1, 2]"),
      kind_case<std::vector<std::uint32_t>>("list", "{}", "invalid type: map, expected a sequence"),
      kind_case<std::vector<std::uint32_t>>("list", "[1,-2]", "invalid value: integer `-2`, expected u32", 4),
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.kind, c.text));
    // The value form carries no position, so this expects the bare message.
    EXPECT_EQ(c.from_value(nlohmann::json::parse(c.text)), c.expected);
    // From text the same outcome, errors located at the value.
    const bool error = c.expected.rfind("ok", 0) != 0;
    EXPECT_EQ(c.from_text(c.text), error ? fmt::format("{} at line 1 column {}", c.expected, c.column) : c.expected);
  }
}

TEST(JsonRead, FreeFormObject) {
  using O = ObjectReader;
  // as_object accepts any object and returns it with keys sorted at every depth; null and arrays
  // fail with "expected a map".
  EXPECT_EQ(show(read<nlohmann::json>(nlohmann::json::parse(R"({"b":{"d":1,"c":2},"a":[]})"), as_object)),
            R"(ok {"a":[],"b":{"c":2,"d":1}})");
  // The explicit ObjectReader argument picks the reader type that as_object stands for when a
  // value, not text, is read.
  EXPECT_EQ(show(read<nlohmann::json, O>(nlohmann::json(nullptr), as_object)),
            "invalid type: null, expected a map");
  EXPECT_EQ(show(read<nlohmann::json, O>(nlohmann::json::array(), as_object)),
            "invalid type: sequence, expected a map");
  // A repeated name inside free-form data keeps its last value.
  EXPECT_EQ(show(read_text<nlohmann::json>(R"({"a":1,"b":2,"a":{"x":3}})", as_object)),
            R"(ok {"a":{"x":3},"b":2})");
}

// Record errors: (text, expected message from text, expected message from
// the same value parsed by nlohmann, whose members come sorted).
struct RecordCase {
  std::string text;
  std::string from_text;
  std::string from_value;
};

// Reads each text twice: directly, and through nlohmann::json::parse. nlohmann keeps the last of
// repeated names and sorts members, so the two paths can differ in which member fails first and in
// whether a repeat is seen at all.
template <class T>
void check_records(const std::vector<RecordCase>& cases) {
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = read_text<T>(c.text);
    EXPECT_EQ(a.ok() ? "ok" : a.error(), c.from_text);
    const auto b = read<T>(nlohmann::json::parse(c.text));
    EXPECT_EQ(b.ok() ? "ok" : b.error(), c.from_value);
  }
}

// A missing field is located at the closing brace: column 2 in "{}", column 10 in {"id":"a"}. A
// short array is located at its ']', column 5 in ["a"].
TEST(JsonRead, BlockRecordForms) {
  check_records<rec::Block>({
      {R"({"id":"a","text":"b"})", "ok", "ok"},
      {R"({"text":"b","id":"a","other":{"x":[1,2]}})", "ok", "ok"},
      {R"(["a","b"])", "ok", "ok"},
      {R"({})", "missing field `id` at line 1 column 2", "missing field `id`"},
      {R"({"id":"a"})", "missing field `text` at line 1 column 10", "missing field `text`"},
      {R"({"text":"b"})", "missing field `id` at line 1 column 12", "missing field `id`"},
      // Text is read in its own order; a parsed value in byte order of names.
      {R"({"text":5,"id":3})", "invalid type: integer `5`, expected a string at line 1 column 9",
       "invalid type: integer `3`, expected a string"},
      {R"({"id":"a","id":"a","text":"b"})", "duplicate field `id` at line 1 column 11", "ok"},
      {R"([])", "invalid length 0, expected struct Block with 2 elements at line 1 column 2",
       "invalid length 0, expected struct Block with 2 elements"},
      {R"(["a"])", "invalid length 1, expected struct Block with 2 elements at line 1 column 5",
       "invalid length 1, expected struct Block with 2 elements"},
      {R"([1,"b"])", "invalid type: integer `1`, expected a string at line 1 column 2",
       "invalid type: integer `1`, expected a string"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10",
       "invalid length 3, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Block at line 1 column 1",
       "invalid type: string \"x\", expected struct Block"},
      {R"(null)", "invalid type: null, expected struct Block at line 1 column 1",
       "invalid type: null, expected struct Block"},
  });
}

// The second element is missing "text", so the error sits at its closing brace, column 33, and the
// first element's success does not hide it.
TEST(JsonRead, ListOfRecordsStopsAtTheFirstFaultyElement) {
  check_records<std::vector<rec::Block>>({
      {R"([])", "ok", "ok"},
      {R"([{"id":"a","text":"b"},["c","d"]])", "ok", "ok"},
      {R"([{"id":"a","text":"b"},{"id":"c"}])", "missing field `text` at line 1 column 33", "missing field `text`"},
      {R"({"id":"a","text":"b"})", "invalid type: map, expected a sequence at line 1 column 1",
       "invalid type: map, expected a sequence"},
  });
}

TEST(JsonRead, StrictRecordRefusesUnknownNames) {
  // Shared members for the cases below; the first case reads exactly these.
  const std::string ok = R"("operationId":"o","accountId":"a","completed":false)";
  check_records<rec::Removal>({
      {"{" + ok + "}", "ok", "ok"},
      {"{" + ok + R"(,"x":1})",
       "unknown field `x`, expected one of `operationId`, `accountId`, `loginFamilyId`, `ownerId`, `completed` "
       "at line 1 column 54",
       "unknown field `x`, expected one of `operationId`, `accountId`, `loginFamilyId`, `ownerId`, `completed`"},
      {R"({"operationId":"o","accountId":"a"})", "missing field `completed` at line 1 column 35",
       "missing field `completed`"},
      {R"({"operationId":"o","accountId":"a","completed":null})",
       "invalid type: null, expected a boolean at line 1 column 48", "invalid type: null, expected a boolean"},
      // Optional members may be left out of the object, not out of the array.
      {R"(["o","a",null,null,true])", "ok", "ok"},
      {R"(["o","a",null,true])", "invalid type: boolean `true`, expected a string at line 1 column 15",
       "invalid type: boolean `true`, expected a string"},
      {R"(["o","a",null,null])", "invalid length 4, expected struct Removal with 5 elements at line 1 column 19",
       "invalid length 4, expected struct Removal with 5 elements"},
      {R"(["o","a",null,null,true,1])", "trailing characters at line 1 column 25",
       "invalid length 6, expected fewer elements in array"},
  });
  // The optional members are absent from the object, so both read as nullopt.
  auto r = read_text<rec::Removal>("{" + ok + "}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->login_family_id, std::nullopt);
  EXPECT_EQ(r->owner_id, std::nullopt);
}

// The phrasing changes with the count: none, one name, two joined by "or", three or more as "one
// of" a comma list.
TEST(JsonRead, ExpectedNamesPhrasing) {
  EXPECT_EQ(expected_names({}), "there are no fields");
  EXPECT_EQ(expected_names({"a"}), "`a`");
  EXPECT_EQ(expected_names({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(expected_names({"a", "b", "c"}), "one of `a`, `b`, `c`");
}

// "data" is the only required member. Its absence in {"migrated_legacy":true} is located at the
// closing brace, column 24.
TEST(JsonRead, DefaultsNestedRecordsAndMaps) {
  check_records<rec::Vault>({
      {R"({"data":{}})", "ok", "ok"},
      {R"({"data":{},"extra":[1,{"x":null}]})", "ok", "ok"},
      {R"({"migrated_legacy":true})", "missing field `data` at line 1 column 24", "missing field `data`"},
      {R"({"data":{},"data":{}})", "duplicate field `data` at line 1 column 12", "ok"},
      {R"({"data":null})", "invalid type: null, expected a map at line 1 column 9",
       "invalid type: null, expected a map"},
      {R"({"data":{},"migrated_legacy":null})", "invalid type: null, expected a boolean at line 1 column 30",
       "invalid type: null, expected a boolean"},
      {R"({"data":{},"session_revision":5})", "invalid type: integer `5`, expected a string at line 1 column 31",
       "invalid type: integer `5`, expected a string"},
      {R"({"data":{},"account_removals":null})", "invalid type: null, expected a map at line 1 column 31",
       "invalid type: null, expected a map"},
      {"{\"data\":{},\n \"account_removals\":{\"k\":{\"operationId\":\"o\",\"accountId\":\"a\"}}}",
       "missing field `completed` at line 2 column 60", "missing field `completed`"},
      {R"([])", "invalid length 0, expected struct Vault with 4 elements at line 1 column 2",
       "invalid length 0, expected struct Vault with 4 elements"},
      {R"([{"a":1}])", "ok", "ok"},
      {R"([{},false,null,{},5])", "trailing characters at line 1 column 19",
       "invalid length 5, expected fewer elements in array"},
      {R"(5)", "invalid type: integer `5`, expected struct Vault at line 1 column 1",
       "invalid type: integer `5`, expected struct Vault"},
  });

  // The map gets "k" twice, each Removal in array form, and keeps the later record. The defaulted
  // optional session_revision takes null as nullopt.
  auto v = read_text<rec::Vault>(
      R"({"account_removals":{"k":["o","a",null,null,false],"k":["o2","a",null,null,true]},"data":{"b":1,"a":2},)"
      R"("session_revision":null})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->data.dump(), R"({"a":2,"b":1})");
  EXPECT_FALSE(v->migrated_legacy);
  EXPECT_EQ(v->session_revision, std::nullopt);
  ASSERT_EQ(v->account_removals.size(), 1u);
  EXPECT_EQ(v->account_removals.at("k").operation_id, "o2");  // the later record counts
}

TEST(JsonRead, RecordDefaultsFillMissingMembersInBothForms) {
  // From "{}", every member keeps its initializer.
  auto empty = read_text<rec::Meta>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->state, "recorded");
  EXPECT_EQ(empty->duration_ms, 0u);
  EXPECT_FALSE(empty->event_context.has_value());

  // A one-element array fills only the first slot, id; the rest keep their initializers.
  auto short_array = read_text<rec::Meta>(R"(["x"])");
  ASSERT_TRUE(short_array.ok());
  EXPECT_EQ(short_array->id, "x");
  EXPECT_EQ(short_array->state, "recorded");

  // The unknown "fileSizeBytes" is skipped, even when repeated, because Meta does not deny unknown
  // fields. durationMs takes the full u64 maximum, and parts reads a Block from its array form.
  auto full = read_text<rec::Meta>(
      R"({"fileSizeBytes":1,"fileSizeBytes":2,"eventContext":{"z":1,"a":[1.5,-3]},"durationMs":18446744073709551615,)"
      R"("parts":[["1","e"]],"interrupted":true})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->duration_ms, 18446744073709551615u);
  EXPECT_EQ(full->event_context->dump(), R"({"a":[1.5,-3],"z":1})");
  ASSERT_EQ(full->parts.size(), 1u);
  EXPECT_EQ(full->parts[0].text, "e");

  // A null eventContext is accepted as empty. The failure is at the null of "state", which begins
  // at column 30.
  EXPECT_EQ(read_text<rec::Meta>(R"({"eventContext":null,"state":null})").error(),
            "invalid type: null, expected a string at line 1 column 30");
  EXPECT_EQ(read_text<rec::Meta>(R"({"durationMs":1.5})").error(),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 15");
  // The nested Block is missing "text", located at its closing brace, column 20.
  EXPECT_EQ(read_text<rec::Meta>(R"({"parts":[{"id":"1"}]})").error(),
            "missing field `text` at line 1 column 20");
  // Empty text fails in parsing, before any record member is read.
  EXPECT_EQ(read_text<rec::Meta>("").error(), "EOF while parsing a value at line 1 column 0");
}

TEST(JsonRead, StringsInMessagesAreQuotedAndEscaped) {
  EXPECT_EQ(read<std::int32_t>(nlohmann::json("a\"b\\c\nd\te\x01")).error(),
            "invalid type: string \"a\\\"b\\\\c\\nd\\te\\u{1}\", expected i32");
  EXPECT_EQ(read<std::int32_t>(nlohmann::json("\xC3\xA9")).error(), "invalid type: string \"\xC3\xA9\", expected i32");
}

}  // namespace
}  // namespace quorlin::json
