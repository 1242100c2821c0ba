#include <gtest/gtest.h>

#include "platform/headless/headless_platform.h"

using namespace quorlin::platform;

namespace {

struct Answer {
  bool ok = false;
  OrderedJson value;
  int count = 0;
};

CommandCall make_call(std::string name, std::string url, Answer& a, std::string label = "main") {
  return CommandCall(std::move(name), WebviewInfo{label, label, std::move(url)}, Json::object(),
                     Responder([&a](bool ok, OrderedJson v) {
                       a.ok = ok;
                       a.value = std::move(v);
                       ++a.count;
                     }));
}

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
  app.set_access_policy([](const std::string& key, const WebviewInfo& w) {
    return key.rfind("plugin:echo|", 0) == 0 && w.label == "main";
  });
  app.set_command_handler([](const CommandCall& call) {
    if (call.name() != "greet") return false;
    call.resolve("hi");
    return true;
  });
  const std::string own = "https://quorlin-app.localhost/";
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
    ASSERT_TRUE(p.settle());
    EXPECT_EQ(a.count, 1) << c.name;
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.value, c.value) << c.name;
  }
}

TEST(RouterTest, ResponderAnswersAtMostOnce) {
  int n = 0;
  Responder r([&](bool, OrderedJson) { ++n; });
  EXPECT_TRUE(r.resolve(1));
  EXPECT_FALSE(r.reject("late"));
  EXPECT_TRUE(r.answered());
  EXPECT_EQ(n, 1);
}
