// Finding named arguments: the shared lookup, and the same messages from the
// command binding's reader and the facility kit's.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/commands/arguments.h"
#include "lib/commands/binding.h"
#include "lib/facilities/kit.h"

namespace quorlin::shell::commands {
namespace {

using platform::Bytes;
using platform::CommandBody;
using platform::Json;

// The calls here come from the "main" webview; the tests use only their name and body.
platform::CommandCall call_with(std::string name, CommandBody body) {
  return platform::CommandCall(std::move(name), platform::WebviewInfo{"main", "main", "https://quorlin-app.localhost/"},
                               std::move(body), platform::Responder());
}

CommandBody json_body(std::string_view text) { return CommandBody(Json::parse(text)); }
// The same arguments as a page sends them: read from text.
CommandBody text_body(std::string_view text) { return CommandBody(platform::read_args("cmd", text).value()); }

// The exact messages every reader must produce. Each starts with the same "invalid args `count`
// for command `cmd`: " prefix.
const std::string kMissing = "invalid args `count` for command `cmd`: command cmd missing required key count";
const std::string kBytes =
    "invalid args `count` for command `cmd`: command cmd expected a value for key count but the IPC call used a "
    "bytes payload";

TEST(ArgumentsTest, FindsTheMemberByItsExactName) {
  struct Case {
    CommandBody body;
    NullIs null;
    std::optional<std::string> found;  // the member as JSON; nullopt for "not given"
    std::string error;                 // set when the lookup fails
  };
  // Names match exactly, so "Count" is not found. NullIs decides whether null counts as absent or
  // as a value. An array or null body means "not given", not an error. Only a bytes body fails,
  // even when it is empty.
  const Case cases[] = {
      {json_body(R"({"count":3})"), NullIs::Absent, "3", ""},
      {json_body(R"({"count":3})"), NullIs::Value, "3", ""},
      {json_body(R"({"count":null})"), NullIs::Absent, std::nullopt, ""},
      {json_body(R"({"count":null})"), NullIs::Value, "null", ""},
      {json_body(R"({"Count":3})"), NullIs::Value, std::nullopt, ""},
      {json_body("{}"), NullIs::Value, std::nullopt, ""},
      {json_body("[3]"), NullIs::Value, std::nullopt, ""},
      {json_body("null"), NullIs::Absent, std::nullopt, ""},
      {CommandBody(Bytes{0x7b, 0x7d}), NullIs::Absent, std::nullopt, kBytes},
      {CommandBody(Bytes{}), NullIs::Value, std::nullopt, kBytes},
  };
  auto check = [](const Case& c, const CommandBody& body) {
    const platform::CommandCall call = call_with("cmd", body);
    Result<Argument> member = find_argument(call, "count", c.null);
    if (!c.error.empty()) {
      ASSERT_FALSE(member) << c.error;
      EXPECT_EQ(member.error(), c.error);
      return;
    }
    ASSERT_TRUE(member) << member.error();
    if (!c.found) {
      EXPECT_FALSE(member->found());
    } else {
      ASSERT_TRUE(member->found()) << *c.found;
      // A found member is held either as a parsed argument or as JSON, and whichever is set is
      // dumped for comparison.
      EXPECT_EQ(member->arg ? member->arg->to_json().dump() : member->value->dump(), *c.found);
    }
  };
  for (const Case& c : cases) {
    check(c, c.body);
    // Arguments read from a page's text are found the same way.
    if (const auto* value = std::get_if<Json>(&c.body)) check(c, text_body(value->dump()));
  }
  const platform::CommandCall call = call_with("cmd", json_body("{}"));
  EXPECT_EQ(missing_argument(call, "count"), kMissing);
  EXPECT_EQ(invalid_argument(call, "count", "a reason"), "invalid args `count` for command `cmd`: a reason");
}

// The message of a binding row's first named argument, or "" when it reads.
std::string binding_message(const CommandSpec& spec, CommandBody body) {
  std::optional<std::string> message;
  platform::CommandCall call(std::string(spec.name), platform::WebviewInfo{"main", "main", "https://quorlin-app.localhost/"},
                             std::move(body), platform::Responder([&](bool ok, platform::OrderedJson value) {
                               // A successful answer records "", and a failure records its
                               // message. If the row never answers, the result is "(no answer)".
                               message = ok ? "" : value.get<std::string>();
                             }));
  platform::AppHandle app;
  spec.run(Invocation{app, call});
  return message.value_or("(no answer)");
}

// The kit's Args and a binding row read a required and an optional argument
// with the same messages wherever the two agree on what is missing.
TEST(ArgumentsTest, TheBindingAndTheKitGiveTheSameMessages) {
  // Both rows read the same name, "count": one as a required i32, the other as an optional bool.
  const CommandSpec required = binding::row<Thread::Main, Reply::Null>(
      "cmd", [](std::int32_t) {}, binding::i32("count"));
  const CommandSpec optional = binding::row<Thread::Main, Reply::Null>(
      "cmd", [](std::optional<bool>) {}, binding::opt_bool("count"));
  struct Case {
    CommandBody body;
    std::string required;  // the message of a required argument ("" when it reads)
    std::string optional;  // of an optional one
  };
  // A body with no "count" fails the required row but lets the optional one read nothing. A bytes
  // body fails both rows.
  const Case cases[] = {
      {json_body("{}"), kMissing, ""},
      {json_body("[]"), kMissing, ""},
      {json_body(R"({"other":1})"), kMissing, ""},
      {text_body("{}"), kMissing, ""},
      {text_body(R"({"other":1})"), kMissing, ""},
      {CommandBody(Bytes{0x7b, 0x7d}), kBytes, kBytes},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(binding_message(required, c.body), c.required);
    EXPECT_EQ(binding_message(optional, c.body), c.optional);

    const platform::CommandCall call = call_with("cmd", c.body);
    const facilities::Args args(call);
    auto kit_message = [](const std::function<void()>& read) -> std::string {
      try {
        read();
      } catch (const facilities::CallError& e) {
        return e.message;
      }
      return "";
    };
    // Every required reader of the kit must throw kMissing. Optional readers and readers with a
    // default must stay silent on these bodies.
    for (const auto& read : std::vector<std::function<void()>>{
             [&] { (void)args.integer("count"); }, [&] { (void)args.string("count"); },
             [&] { (void)args.boolean("count"); }, [&] { (void)args.number("count"); },
             [&] { (void)args.rid("count"); }, [&] { (void)args.strings("count"); },
             [&] { (void)args.bytes("count"); }}) {
      EXPECT_EQ(kit_message(read), c.required);
    }
    for (const auto& read : std::vector<std::function<void()>>{
             [&] { (void)args.opt_string("count"); }, [&] { (void)args.boolean("count", false); },
             [&] { (void)args.integer("count", 0); }, [&] { (void)args.object("count"); },
             [&] { (void)args.any("count"); }}) {
      EXPECT_EQ(kit_message(read), c.optional);
    }
  }
}

// The kit's own type messages, and null as not given.
TEST(ArgumentsTest, KitReadsTypesAndFallbacks) {
  struct Case {
    std::string body;
    std::function<std::string(const facilities::Args&)> read;
    std::string expected;  // the value read, or the message
  };
  // Each value read is dumped as JSON, so values and messages compare as plain strings.
  auto text = [](auto v) { return Json(v).dump(); };
  const std::string prefix = "invalid args `v` for command `cmd`: ";
  // A null for a required string reports the key as missing, while opt_string treats null as
  // absent but still rejects a number. -1 is not a resource id, and 256 is outside the byte range.
  const Case cases[] = {
      {R"({"v":"a"})", [&](const facilities::Args& a) { return text(a.string("v")); }, R"("a")"},
      {R"({"v":1})", [&](const facilities::Args& a) { return text(a.string("v")); },
       prefix + "invalid type: expected a string"},
      {R"({"v":null})", [&](const facilities::Args& a) { return text(a.string("v")); },
       prefix + "command cmd missing required key v"},
      {R"({"v":null})", [&](const facilities::Args& a) { return text(a.opt_string("v").value_or("none")); },
       R"("none")"},
      {R"({"v":1})", [&](const facilities::Args& a) { return text(a.opt_string("v").value_or("none")); },
       prefix + "invalid type: expected a string"},
      {R"({"v":null})", [&](const facilities::Args& a) { return text(a.boolean("v", true)); }, "true"},
      {R"({"v":"x"})", [&](const facilities::Args& a) { return text(a.boolean("v", true)); },
       prefix + "invalid type: expected a boolean"},
      {R"({"v":-4})", [&](const facilities::Args& a) { return text(a.integer("v")); }, "-4"},
      {R"({"v":1.5})", [&](const facilities::Args& a) { return text(a.integer("v")); },
       prefix + "invalid type: expected an integer"},
      {R"({"v":-1})", [&](const facilities::Args& a) { return text(a.rid("v")); },
       prefix + "invalid type: expected a resource id"},
      {R"({"v":[1,256]})", [&](const facilities::Args& a) { return text(a.bytes("v")); },
       prefix + "invalid value: expected a byte"},
      {R"({"v":["a",1]})", [&](const facilities::Args& a) { return text(a.strings("v")); },
       prefix + "invalid type: expected a list of strings"},
      {R"({"v":[]})", [&](const facilities::Args& a) { return text(a.object("v")); },
       prefix + "invalid type: expected an object"},
      {R"({})", [&](const facilities::Args& a) { return a.label(); }, "main"},
  };
  for (const Case& c : cases) {
    const platform::CommandCall call = call_with("cmd", json_body(c.body));
    const facilities::Args args(call);
    std::string got;
    try {
      got = c.read(args);
    } catch (const facilities::CallError& e) {
      // The thrown message becomes the result, so a failure is compared exactly like a value.
      got = e.message;
    }
    EXPECT_EQ(got, c.expected) << c.body;
  }
}

}  // namespace
}  // namespace quorlin::shell::commands
