// The headless application's requests that play the user's part: a later
// launch, the quick-capture shortcut and the answer of a file-open dialog.
#include <string>

#include <gtest/gtest.h>

#include "headless_process.h"

namespace quorlin::testing {
namespace {

// Drives one headless process through JSON lines: send() writes a request, read_until() reads
// output until its predicate matches, and finish() ends the process and returns its status. Each
// step waits for its own reply before the next request, and is_event matches a line by its "event"
// member.
bool is_event(const nlohmann::ordered_json& l, const std::string& name) {
  return l.contains("event") && l["event"] == name;
}

TEST(HeadlessIntegrationRequests, LaunchShortcutAndPicker) {
  HeadlessProcess p(QUORLIN_HEADLESS_BIN);
  // The link keeps its query and fragment, and the event's payload must carry it unchanged.
  p.send({{"second_launch", {{"args", {"quorlin", "quorlin://task/7?token=t#c"}}, {"cwd", "/"}}}});
  auto auth = p.read_until([](const auto& l) { return is_event(l, "deep-link-auth"); });
  EXPECT_EQ(auth["payload"], "quorlin://task/7?token=t#c");

  p.send({{"shortcut", "pressed"}});
  p.send({{"shortcut", "released"}});
  auto quick = p.read_until([](const auto& l) { return is_event(l, "quick-capture"); });
  EXPECT_EQ(quick["target"], "main");

  // The invoke first makes the process emit a file_picker line, and only the pick_files sent
  // afterwards answers it under id 100.
  p.send({{"id", 100}, {"invoke", "pick_attachment_files"}, {"window", "main"}});
  auto dialog = p.read_until([](const auto& l) { return l.contains("file_picker"); });
  EXPECT_EQ(dialog.dump(), R"({"file_picker":{"title":"Attach files","owner":"main","multiple":true}})");
  p.send({{"pick_files", {"/tmp/one.txt", "/tmp/two.txt"}}});
  auto answer = p.read_until([](const auto& l) { return l.contains("id") && l["id"] == 100; });
  EXPECT_EQ(answer.dump(), R"({"id":100,"ok":true,"value":["/tmp/one.txt","/tmp/two.txt"]})");

  // Answered before the dialog opens: the next dialog takes it.
  p.send({{"pick_files", {"/tmp/a", {{"url", "https://example.com/b"}}}}});
  // The pick_files sent just before is held and taken by this dialog; its second entry is a url
  // object, not a local path, so the call fails.
  p.send({{"id", 101}, {"invoke", "pick_attachment_files"}, {"window", "main"}});
  answer = p.read_until([](const auto& l) { return l.contains("id") && l["id"] == 101; });
  EXPECT_EQ(answer["error"], "Expected a local attachment path");
  p.send({{"pick_files", "drop"}});
  p.send({{"id", 102}, {"invoke", "pick_attachment_files"}, {"window", "main"}});
  answer = p.read_until([](const auto& l) { return l.contains("id") && l["id"] == 102; });
  EXPECT_EQ(answer["error"], "channel closed");

  // A number of files, an unknown shortcut state and a non-string argument must each draw an error
  // line, and finish() must still return 0.
  for (const auto& bad : {nlohmann::json{{"pick_files", 5}}, nlohmann::json{{"shortcut", "held"}},
                          nlohmann::json{{"second_launch", {{"args", {1}}}}}}) {
    p.send(bad);
    auto error = p.read_until([](const auto& l) { return l.contains("error"); });
    EXPECT_FALSE(error.is_null()) << bad.dump();
  }
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace
}  // namespace quorlin::testing
