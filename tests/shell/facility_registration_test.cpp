// The registered facilities: every name of the fixed order has one, and the
// facilities the access record grants nothing answer a call that reaches
// them with the access record's refusal.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/facilities.h"
#include "lib/facilities/all.h"
#include "platform/headless/headless_platform.h"
#include "tests/support/app_recorder.h"
#include "tests/support/temp_dir.h"

using namespace quorlin;

namespace {

// Holds what a facility's responder reported: success, and the value as the string itself when it
// is one, else as JSON text.
struct Answer {
  bool ok = false;
  std::string text;
};

// Hands `command` straight to the facility, past admission.
std::optional<Answer> call_facility(platform::Facility& facility, const std::string& command) {
  // Stays empty unless the responder runs during handle(); callers assert it is set, so an answer
  // given later fails the test.
  std::optional<Answer> answer;
  // The name takes the "plugin:<facility>|<command>" form that the refusal text quotes. The caller
  // is the "main" window at the app's own origin.
  platform::CommandCall call("plugin:" + facility.name() + "|" + command,
                             platform::WebviewInfo{"main", "main", "https://quorlin-app.localhost/"},
                             platform::CommandBody(platform::Json::object()),
                             platform::Responder([&](bool ok, platform::OrderedJson value) {
                               answer = Answer{ok, value.is_string() ? value.get<std::string>() : value.dump()};
                             }));
  // handle() must report true even for the commands that are refused here.
  EXPECT_TRUE(facility.handle(command, call));
  return answer;
}

}  // namespace

TEST(FacilityRegistrationTest, UngrantedFacilitiesRefuseWithTheAccessRecordsText) {
  test_support::TempDir root;
  platform::HeadlessPlatform platform(test_support::headless_options(root.path()));
  platform::AppHandle app = platform.app();
  // Registration runs through on_main, which must report success.
  ASSERT_TRUE(platform.on_main([&] { shell::register_facilities(app); }));
  // Every name in both orders must resolve to a registered facility.
  for (const auto& names : {shell::facility_order(), shell::core_module_order()}) {
    for (const std::string& name : names) EXPECT_NE(app.facility(name), nullptr) << name;
  }
  // "single-instance" gets a made-up command, so its refusal cannot come from looking up a real
  // command.
  const struct {
    std::string facility;
    std::string command;
  } cases[] = {{"store", "get"}, {"store", "set"}, {"single-instance", "anything"}};
  for (const auto& c : cases) {
    auto facility = app.facility(c.facility);
    ASSERT_NE(facility, nullptr) << c.facility;
    auto answer = call_facility(*facility, c.command);
    ASSERT_TRUE(answer) << c.facility;
    EXPECT_FALSE(answer->ok);
    // For example, store/get expects "Command plugin:store|get not allowed by ACL".
    EXPECT_EQ(answer->text, "Command plugin:" + c.facility + "|" + c.command + " not allowed by ACL");
  }
}

TEST(FacilityRegistrationTest, UpdaterWithoutAnUpdaterSaysItIsNotSetUp) {
  test_support::TempDir root;
  platform::HeadlessPlatform platform(test_support::headless_options(root.path()));
  // The updater facility is built alone, outside register_facilities, and set up on the main
  // thread before it is called.
  auto updater = shell::facilities::make_updater_facility();
  ASSERT_TRUE(platform.on_main([&] { updater->setup(platform.app()); }));
  auto answer = call_facility(*updater, "check");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  // With no updater configured, "check" answers this error instead of the access record's refusal.
  EXPECT_EQ(answer->text, "the updater is not set up");
}
