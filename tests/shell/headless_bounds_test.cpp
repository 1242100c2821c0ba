// Hostile input through the headless program: requests nested without end,
// vault data one level deeper than the stored document can hold, and request
// members of the wrong type. Each is answered with an error, and the program
// answers the next request.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "headless_process.h"

using quorlin::testing::HeadlessProcess;

namespace {

// `levels` nested arrays, as text.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The program is still there: a call is answered.
void expect_alive(HeadlessProcess& app) {
  auto answer = app.call("native_glass_supported");
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["ok"], true);
}

std::string emit_line(std::size_t payload_levels) {
  return R"({"id":"deep","invoke":"plugin:event|emit","args":{"event":"deep","payload":)" + nested(payload_levels) +
         "}}";
}

}  // namespace

// A page's event payload: the arguments may nest 128 levels (the payload 127
// inside them); deeper, up to a payload 60,000 deep, is refused as read.
TEST(HeadlessBoundsTest, EventPayloadDepth) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  app.send_text(emit_line(127));
  auto event = app.wait_for("event");
  ASSERT_TRUE(event.is_object());
  EXPECT_EQ(event["event"], "deep");
  EXPECT_EQ(event["payload"].dump(), nested(127));
  const std::string refused = "a request nests deeper than 129 levels (128 in `args`)";
  for (std::size_t levels : {128u, 60000u}) {
    SCOPED_TRACE(levels);
    app.send_text(emit_line(levels));
    auto error = app.wait_for("error");
    ASSERT_TRUE(error.is_object());
    EXPECT_EQ(error["error"], refused);
    expect_alive(app);
  }
  EXPECT_EQ(app.finish(), 0);
}

// The vault never stores a document it cannot read back: `data` of 126
// levels is the deepest, 127 is refused, and the vault stays readable.
TEST(HeadlessBoundsTest, VaultDataDepth) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  auto write = [&](std::size_t data_levels, const nlohmann::json& revision) {
    std::string line = R"({"id":"w","invoke":"credential_store_write","args":{)";
    if (revision.is_string()) line += R"("expectedRevision":)" + revision.dump() + ",";
    line += R"("data":{"auth_tokens":)" + nested(data_levels - 1) + "}}}";
    app.send_text(line);
    return app.read_until([](const nlohmann::ordered_json& l) { return l.contains("id") && l["id"] == "w"; });
  };
  auto deepest = write(126, nullptr);
  ASSERT_EQ(deepest["ok"], true) << deepest.dump().substr(0, 300);
  auto read = app.call("credential_store_read");
  ASSERT_EQ(read["ok"], true) << read.dump().substr(0, 300);
  EXPECT_EQ(read["value"], deepest["value"]);

  auto too_deep = write(127, deepest["value"]["revision"]);
  EXPECT_EQ(too_deep["ok"], false);
  EXPECT_EQ(too_deep["error"], "Unable to encode credentials");
  EXPECT_EQ(app.call("credential_store_read")["value"], deepest["value"]);
  EXPECT_EQ(app.finish(), 0);
}

// An `auth.json` one level deeper than a migrated document can hold stays
// where it is and the vault stays empty; one level less is migrated.
TEST(HeadlessBoundsTest, LegacyFileDepth) {
  for (std::size_t levels : {126u, 127u}) {
    SCOPED_TRACE(levels);
    HeadlessProcess app(QUORLIN_HEADLESS_BIN);
    const auto legacy = app.root() / "data" / "auth.json";
    std::filesystem::create_directories(legacy.parent_path());
    std::ofstream(legacy) << R"({"auth_tokens":)" + nested(levels - 1) + "}";
    auto read = app.call("credential_store_read");
    if (levels == 126) {
      EXPECT_EQ(read["ok"], true) << read.dump().substr(0, 300);
      EXPECT_FALSE(std::filesystem::exists(legacy));
    } else {
      EXPECT_EQ(read["error"], "Unable to encode credentials");
      EXPECT_TRUE(std::filesystem::exists(legacy));
      std::filesystem::remove(legacy);
      EXPECT_EQ(app.call("credential_store_read")["value"].dump(),
                R"({"revision":null,"sessionRevision":null,"data":{},"pendingAccountRemovals":[]})");
    }
    EXPECT_EQ(app.finish(), 0);
  }
}

// Every request member of the wrong type is answered with an error naming
// it, and the program goes on.
TEST(HeadlessBoundsTest, MalformedMembersAreAnsweredAndTheProgramGoesOn) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"invoke":"native_glass_supported","window":5})", "`window` must be a window label"},
      {R"({"id":1,"invoke":5})", "`invoke` must be a command name"},
      {R"({"id":1,"invoke":"native_glass_supported","url":5})", "`url` must be a string"},
      {R"({"id":1,"invoke":"native_glass_supported","bytes":5})", "`bytes` must be base64 text"},
      {R"({"audio_input":{"endpoints":[{"flow":5}]}})", R"(`flow` must be "capture" or "render")"},
      {R"({"audio_input":{"endpoints":[{"name":5}]}})", "`name` must be a string or null"},
      {R"({"audio_input":{"endpoints":5}})", "`endpoints` must be an array"},
      {R"({"audio_input":{"default":5}})", "`default` must be a string or null"},
      {R"({"menu_item":"x","window":5})", "`window` must be a window label"},
      {R"({"menu_item":5})", "`menu_item` must be a menu item id"},
      {R"({"tray_click":{"button":5,"state":"Up","rect":[0,0,1,1]}})", R"(`button` must be "Left", "Right" or "Middle")"},
      {R"({"tray_click":{"button":"Left","state":"Up","rect":[0,0,"1",1]}})",
       "`rect` must be [x, y, width, height] in physical pixels"},
      {R"({"fetch":5})", "`fetch` must be a URL"},
      {R"({"advance_ms":"5"})", "`advance_ms` must be a whole number of milliseconds"},
      {R"({"fail":{"window":5,"op":"show","error":"e"}})",
       R"(`fail` must be {"window": LABEL, "op": OP, "error": TEXT})"},
      {R"({"monitors":[{"position":[0,0],"size":[4294967296,1],"scaleFactor":1}]})",
       "a monitor must be {\"position\": [x, y], \"size\": [w, h], \"scaleFactor\": s} in whole physical pixels "
       "with a positive scale factor"},
      {R"({"window_event":{"window":5,"event":"moved"}})", R"(`window_event` must be {"window": LABEL, "event": E, ...})"},
      {R"({"window_event":{"window":"main","event":"moved","position":[2147483648,0]}})",
       R"(`moved` needs "position": [x, y] in whole physical pixels)"},
      {R"({"window_event":{"window":"main","event":"resized","size":[-1,1]}})",
       R"(`resized` needs "size": [w, h] in whole physical pixels)"},
      {R"({"window_event":{"window":"main","event":"focused","focused":"yes"}})", R"(`focused` needs "focused": bool)"},
      {R"({"dialog_answer":{"id":"1","button":"OK"}})", R"(`dialog_answer` must be {"id": N, "button": TEXT or null})"},
      {R"({"dialog_answer":{"id":1,"button":5}})", "`button` must be a button's text or null"},
      {R"({"second_launch":{"args":[5]}})", "second_launch args must be strings"},
      {R"({"second_launch":{"args":[],"cwd":5}})", "second_launch cwd must be a string"},
      {R"({"shortcut":5})", R"(shortcut must be "pressed" or "released")"},
      {R"({"pick_files":[5]})", R"(pick_files entries are paths (strings) or {"url": TEXT})"},
      {R"({"pick_files":5})", R"(pick_files must be a list, null or "drop")"},
      {R"({"id":1,"invoke":"native_glass_supported")", "not valid JSON: EOF while parsing an object at line 1 column 41"},
      {R"([1])", "a request must be a JSON object"},
  };
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    app.send_text(c.line);
    auto error = app.wait_for("error");
    ASSERT_TRUE(error.is_object());
    EXPECT_EQ(error["error"], c.error);
    expect_alive(app);
  }
  EXPECT_EQ(app.finish(), 0);
}
