/*
 * Exercises command routing through a headless platform, where an access policy, a registered
 * facility and an application handler each decide part of every call's outcome, and each call's
 * Responder is expected to answer exactly once with a value or an error text. A facility answers
 * calls named "plugin:<facility>|<command>", and the application handler answers plain names. The
 * later tests drive a Responder directly: its first answer wins and every later one is refused. A
 * sink that throws while answering leaves the call unanswered, so the error its caller then sends
 * still reaches the page once.
 */
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/headless/headless_platform.h"

using namespace quorlin::platform;

namespace {

// Holds what a call's Responder reported; count shows whether the call was answered never, once or
// more than once.
struct Answer {
  bool ok = false;
  OrderedJson value;
  int count = 0;
};

// The label fills both name fields of the webview, and the arguments are an empty object; the
// responder captures the Answer by reference, so the Answer must outlive the answer, which the
// loop ensures by settling before it goes out of scope.
CommandCall make_call(std::string name, std::string url, Answer& a, std::string label = "main") {
  return CommandCall(std::move(name), WebviewInfo{label, label, std::move(url)}, Json::object(),
                     Responder([&a](bool ok, OrderedJson v) {
                       a.ok = ok;
                       a.value = std::move(v);
                       ++a.count;
                     }));
}

// Returning false for any command other than "ping" lets the router report the call as not found,
// as the "plugin:echo|nope" case expects.
class EchoFacility : public Facility {
 public:
  std::string name() const override { return "echo"; }
  bool handle(const std::string& command, const CommandCall& call) override {
    if (command != "ping") return false;
    call.resolve("pong");
    return true;
  }
};

}  // namespace

TEST(RouterTest, RoutesPluginAndApplicationCommands) {
  HeadlessPlatform::Options o;
  o.app.info = {"com.quorlin.app", "Quorlin", "1.0.33"};
  HeadlessPlatform p(std::move(o));
  auto app = p.app();
  app.register_facility(std::make_shared<EchoFacility>());
  // rfind with position 0 is a prefix test: only keys beginning "plugin:echo|" from the webview
  // labelled "main" pass.
  app.set_access_policy([](const std::string& key, const WebviewInfo& w) {
    return key.rfind("plugin:echo|", 0) == 0 && w.label == "main";
  });
  // The name must match exactly, so "Greet" is not found.
  app.set_command_handler([](const CommandCall& call) {
    if (call.name() != "greet") return false;
    call.resolve("hi");
    return true;
  });
  const std::string own = "https://quorlin-app.localhost/";
  // "plugin:dialog|open" is refused by the ACL although no such facility exists, so access is
  // decided before lookup; "plugin:echo|nope" passes the policy and only then fails lookup;
  // "greet" from the app's own URL succeeds even though the policy rejects its key, while from a
  // foreign URL it is refused.
  struct Case {
    std::string name, url, label;
    bool ok;
    std::string value;
  } cases[] = {
      {"plugin:echo|ping", own, "main", true, "pong"},
      {"plugin:echo|ping", own, "about", false, "Command plugin:echo|ping not allowed by ACL"},
      {"plugin:echo|nope", own, "main", false, "Command plugin:echo|nope not found"},
      {"plugin:dialog|open", own, "main", false, "Command plugin:dialog|open not allowed by ACL"},
      {"greet", own, "main", true, "hi"},
      {"greet", "https://evil.example/", "main", false, "Command greet not allowed by ACL"},
      {"Greet", own, "main", false, "Command Greet not found"},
  };
  for (const auto& c : cases) {
    Answer a;
    app.invoke(make_call(c.name, c.url, a, c.label));
    // Answers may be delivered through queued work, so the loop settles first and only then checks
    // that exactly one answer arrived.
    ASSERT_TRUE(p.settle());
    EXPECT_EQ(a.count, 1) << c.name;
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.value, c.value) << c.name;
  }
}

TEST(RouterTest, ResponderAnswersAtMostOnce) {
  int n = 0;
  // resolve returns true only for the answer that reaches the sink; reject then returns false and
  // the sink is not called again.
  Responder r([&](bool, OrderedJson) { ++n; });
  EXPECT_TRUE(r.resolve(1));
  EXPECT_FALSE(r.reject("late"));
  EXPECT_TRUE(r.answered());
  EXPECT_EQ(n, 1);
}

// A sink whose first use throws (its answer's text could not be made, as
// when memory runs short) has given the page nothing: the call stays open,
// and the error its caller answers instead reaches the page, once. A sink
// that works takes the first answer and no other.
TEST(RouterTest, AnAnswerWhoseSinkThrewLeavesTheCallOpenForItsError) {
  // Shared through a shared_ptr by all three sink lambdas, so one throw counter and one record
  // serve whichever sink the answer takes.
  struct Sinks {
    int throws_left = 0;
    std::vector<std::string> got;  // what reached the page, in order
    void use(std::string what) {
      if (throws_left > 0) {
        --throws_left;
        throw std::bad_alloc();
      }
      got.push_back(std::move(what));
    }
  };
  struct Case {
    const char* name;
    // When a flag is false, the Responder gets an empty sink of that kind, and the answer must
    // then reach the page through the JSON sink.
    bool raw_sink, byte_sink;
    std::function<bool(const Responder&)> give;
  } cases[] = {
      {"resolve", false, false, [](const Responder& r) { return r.resolve("value"); }},
      {"reject", false, false, [](const Responder& r) { return r.reject("first error"); }},
      {"raw sink", true, false, [](const Responder& r) { return r.resolve_raw(RawJson{"[1]", {}}); }},
      {"raw read back", false, false, [](const Responder& r) { return r.resolve_raw(RawJson{"[1]", {}}); }},
      {"byte sink", false, true, [](const Responder& r) { return r.resolve_bytes(ByteAnswer{"ab", false, {}}); }},
      {"bytes as a list", false, false,
       [](const Responder& r) { return r.resolve_bytes(ByteAnswer{"ab", false, {}}); }},
      {"bytes as text", false, false, [](const Responder& r) { return r.resolve_bytes(ByteAnswer{"ab", true, {}}); }},
  };
  for (const auto& c : cases) {
    for (const int throws : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (throws ? ", throwing once" : ", working"));
      auto sinks = std::make_shared<Sinks>();
      sinks->throws_left = throws;
      Responder r([sinks](bool ok, OrderedJson v) { sinks->use((ok ? "ok " : "error ") + v.dump()); },
                  c.raw_sink ? Responder::RawSink([sinks](bool, RawJson t) { sinks->use("raw " + t.text); })
                             : Responder::RawSink(),
                  c.byte_sink ? Responder::ByteSink([sinks](ByteAnswer a) { sinks->use("bytes " + a.bytes); })
                              : Responder::ByteSink());
      // The bad_alloc leaves give(), the call stays unanswered and nothing is recorded, so the
      // later reject is the first and only answer.
      if (throws) {
        EXPECT_THROW(c.give(r), std::bad_alloc);
        EXPECT_FALSE(r.answered());
        EXPECT_TRUE(sinks->got.empty());
        EXPECT_TRUE(r.reject("not enough memory to answer x"));
        EXPECT_EQ(sinks->got, std::vector<std::string>{R"(error "not enough memory to answer x")"});
      } else {
        EXPECT_TRUE(c.give(r));
        ASSERT_EQ(sinks->got.size(), 1u);
        // A working sink delivers the case's own answer, not the memory error.
        EXPECT_EQ(sinks->got[0].find("not enough memory"), std::string::npos);
      }
      EXPECT_TRUE(r.answered());
      // Once answered, both a reject and a repeat of the same answer return false and add nothing.
      EXPECT_FALSE(r.reject("late"));
      EXPECT_FALSE(c.give(r));
      EXPECT_EQ(sinks->got.size(), 1u);
    }
  }
}
