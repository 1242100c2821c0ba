/*
 * Tests the access record that build_access_record produces, built once and shared by every test.
 * The tests check the shape of its command grant table and which page URLs count as the
 * application's own. They also check how check, admit and scopes_for combine a command key, a
 * window label and a page URL into an Admission that carries a reason and scope numbers. The last
 * test covers LabelPattern, the whole-label wildcard matcher behind the window patterns.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "manifest/access_record.h"
#include "manifest/app_origin.h"

namespace quorlin::manifest {
namespace {

// The function-local static is built on the first call and reused after that, so every test reads
// the same record and the build runs once per process.
const AccessRecord& record() {
  static const AccessRecord r = build_access_record();
  return r;
}

// An own-page URL for cases where only the window or the command should decide the outcome.
constexpr const char* kOwnPage = "quorlin-app://localhost/index.html";

TEST(AccessRecord, TableCounts) {
  const AccessRecord& r = record();
  std::map<std::string, int> per_facility;
  std::set<std::string> doubled;
  int grants = 0;
  // Each key must split into a facility and a command, and the per-facility counts are tallied
  // from that split.
  for (const auto& [key, list] : r.granted_commands) {
    const auto parts = split_command_key(key);
    ASSERT_TRUE(parts) << key;
    ++per_facility[std::string(parts->facility)];
    grants += static_cast<int>(list.size());
    // A command carries one or two grants; keys with two are collected so they can be compared
    // with the expected set below.
    ASSERT_GE(list.size(), 1u);
    ASSERT_LE(list.size(), 2u);
    if (list.size() == 2) doubled.insert(key);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const CommandGrant& g = list[i];
      EXPECT_EQ(g.page_kind, PageKind::kLocal);
      EXPECT_TRUE(g.webview_patterns.empty());
      std::vector<std::string> patterns;
      for (const LabelPattern& p : g.window_patterns) patterns.push_back(p.text());
      EXPECT_EQ(patterns, (std::vector<std::string>{"nubbo-companion", "focus-*", "main", "main-*", "popup-*",
                                                     "settings", "tray-popover", "workspace-*"}));
      // Only the second grant of open_url carries a scope number, and it is 1, which matches the
      // single numbered scope asserted at the end.
      const bool scoped = key == "plugin:opener|open_url" && i == 1;
      EXPECT_EQ(g.scope_number, scoped ? std::optional<std::uint64_t>(1) : std::nullopt) << key << " " << i;
    }
  }
  EXPECT_EQ(per_facility, (std::map<std::string, int>{
                              {"app", 8}, {"deep-link", 1}, {"dialog", 3}, {"event", 4}, {"fs", 10},
                              {"image", 5}, {"menu", 22}, {"notification", 17}, {"opener", 3}, {"path", 9},
                              {"process", 2}, {"resources", 1}, {"sql", 4}, {"tray", 16}, {"updater", 4},
                              {"webview", 5}, {"window", 38}}));
  // 152 keys holding 195 grants means 43 keys carry a second grant (152 + 43 = 195), which is the
  // size asserted for doubled.
  EXPECT_EQ(r.granted_commands.size(), 152u);
  EXPECT_EQ(grants, 195);
  ASSERT_EQ(doubled.size(), 43u);

  std::set<std::string> expected_doubled = {
      "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
      "plugin:dialog|open", "plugin:dialog|save", "plugin:fs|read_file", "plugin:fs|read_text_file_lines_next",
      "plugin:fs|write", "plugin:notification|is_permission_granted", "plugin:notification|notify",
      "plugin:notification|register_action_types", "plugin:notification|register_listener",
      "plugin:notification|request_permission", "plugin:opener|open_url"};
  // Every window command except these ten is expected to be doubled; the loop adds those window
  // keys to the fixed list of doubled commands from other facilities.
  const std::set<std::string> window_singles = {"close",        "destroy",  "set_effects", "set_focus",
                                                "set_position", "set_progress_bar", "set_size", "show",
                                                "start_dragging", "unminimize"};
  for (const auto& [key, list] : r.granted_commands) {
    const auto parts = split_command_key(key);
    if (parts->facility == "window" && !window_singles.count(std::string(parts->command))) {
      expected_doubled.insert(key);
    }
  }
  EXPECT_EQ(doubled, expected_doubled);

  EXPECT_TRUE(r.refused_commands.empty());
  EXPECT_FALSE(r.own_commands_gated);
  ASSERT_EQ(r.numbered_scopes.size(), 1u);
  EXPECT_EQ(r.numbered_scopes.begin()->first, 1u);
  ASSERT_EQ(r.facility_scopes.size(), 2u);
  EXPECT_TRUE(r.facility_scopes.count("fs"));
  EXPECT_TRUE(r.facility_scopes.count("opener"));
}

TEST(AccessRecord, OwnPages) {
  struct Case {
    const char* url;
    bool own;
  };
  // The app scheme is accepted with any port, but the localhost subdomain form only on its
  // scheme's default port; credentials, a different or suffixed host, other schemes and non-URL
  // text are all refused.
  const Case cases[] = {
      {"quorlin-app://localhost/index.html", true},
      {"quorlin-app://localhost:1234/x", true},
      {"https://quorlin-app.localhost/", true},
      {"http://quorlin-app.localhost/tray-tasks", true},
      {"https://QUORLIN-APP.localhost:443/", true},  // host lower-cased, default port dropped
      {"https://quorlin-app.localhost:8443/", false},
      {"http://quorlin-app.localhost:443/", false},
      {"https://user@quorlin-app.localhost/", false},
      {"quorlin-app://:pw@localhost/", false},
      {"quorlin-app://LOCALHOST/", false},  // opaque host, compared exactly
      {"quorlin-app://evil.example/", false},
      {"https://quorlin-app.localhost.evil.example/", false},
      {"quorlin://localhost/", false},  // the deep-link scheme is not a page origin
      {"http://localhost:3005/", false},
      {"https://example.com/", false},
      {"file:///index.html", false},
      {"data:text/html,hi", false},
      {"", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_app_page(c.url), c.own) << c.url;
}

// For each key, every admitted label passes from both forms of own page, and a foreign page gets
// kForeignPage even in an admitted window. Labels outside the patterns get kWindowNotCovered,
// including a case change, a bare prefix such as "popup", a suffixed exact name and the empty
// label.
TEST(AccessRecord, AdmissionMatrix) {
  const AccessRecord& r = record();
  const char* admitted_windows[] = {"main",           "main-2",       "main-",     "settings",
                                    "popup-4",        "workspace-acme", "workspace-", "focus-9",
                                    "tray-popover",   "nubbo-companion"};
  const char* refused_windows[] = {"about",     "external-popup-1", "mainframe", "Main",  "popup",
                                   "focus",     "workspace",        "settings-2", "tray-popover-x", ""};
  const char* keys[] = {"plugin:window|show", "plugin:window|unminimize", "plugin:dialog|open",
                        "plugin:opener|open_url", "plugin:fs|read_file", "plugin:app|framework_version"};
  for (const char* key : keys) {
    for (const char* w : admitted_windows) {
      EXPECT_TRUE(r.is_granted(key, w, kOwnPage)) << key << " " << w;
      EXPECT_TRUE(r.is_granted(key, w, "https://quorlin-app.localhost/settings")) << key << " " << w;
      const Admission remote = r.check(key, w, "https://example.com/");
      EXPECT_EQ(remote.reason, AdmissionReason::kForeignPage) << key << " " << w;
    }
    for (const char* w : refused_windows) {
      EXPECT_EQ(r.check(key, w, kOwnPage).reason, AdmissionReason::kWindowNotCovered) << key << " " << w;
    }
  }
}

// Commands missing from the table get kNotGranted in every window, including case and
// trailing-space variants and keys without the prefix or the command part, so lookup is by exact
// key.
TEST(AccessRecord, UngrantedCommandsRefusedEverywhere) {
  const AccessRecord& r = record();
  const char* keys[] = {"plugin:window|hide",        "plugin:window|minimize",   "plugin:window|maximize",
                        "plugin:window|create",      "plugin:window|set_title",  "plugin:fs|remove",
                        "plugin:fs|write_text_file", "plugin:fs|stat",           "plugin:deep-link|register",
                        "plugin:store|get",          "plugin:store|set",         "plugin:global-shortcut|register",
                        "plugin:log|log",            "plugin:window|Show",       "plugin:window|show ",
                        "plugin:window",             "window|show"};
  for (const char* key : keys) {
    for (const char* w : {"main", "settings", "about"}) {
      EXPECT_EQ(r.check(key, w, kOwnPage).reason, AdmissionReason::kNotGranted) << key;
    }
  }
  // The refusal message embeds the full key unchanged.
  EXPECT_EQ(acl_refusal_message("plugin:window|hide"), "Command plugin:window|hide not allowed by ACL");
}

// admit differs from check for the application's own command names: from an own page these get
// kOwnCommand in any window, even one no pattern covers, matching own_commands_gated being false,
// but a foreign page still gets kForeignPage.
TEST(AccessRecord, RouterAdmission) {
  const AccessRecord& r = record();
  struct Case {
    const char* name;
    const char* window;
    const char* page;
    AdmissionReason reason;
  };
  const Case cases[] = {
      // The application's own commands pass on to the command guard from own pages, whatever the window.
      {"recording_get_state", "main", kOwnPage, AdmissionReason::kOwnCommand},
      {"recording_get_state", "about", kOwnPage, AdmissionReason::kOwnCommand},
      {"recording_get_state", "main", "https://example.com/", AdmissionReason::kForeignPage},
      {"plugin:dialog|open", "main", kOwnPage, AdmissionReason::kGranted},
      {"plugin:dialog|open", "about", kOwnPage, AdmissionReason::kWindowNotCovered},
      {"plugin:dialog|open", "external-popup-3", "https://example.com/", AdmissionReason::kForeignPage},
  };
  for (const Case& c : cases) EXPECT_EQ(r.admit(c.name, c.window, c.page).reason, c.reason) << c.name << c.window;
}

// An admission records its facility and scope numbers; scopes_for returns the facility scope first
// and then each numbered scope.
TEST(AccessRecord, ScopesOfAdmittedCalls) {
  const AccessRecord& r = record();
  const Admission open_url = r.check("plugin:opener|open_url", "main", kOwnPage);
  // A granted Admission converts to true.
  ASSERT_TRUE(open_url);
  EXPECT_EQ(open_url.facility, "opener");
  EXPECT_EQ(open_url.scope_numbers, std::vector<std::uint64_t>{1});
  EXPECT_EQ(r.scopes_for(open_url),
            (std::vector<const AccessScope*>{r.facility_scope("opener"), &r.numbered_scopes.at(1)}));

  // open_path has no numbered scope, so only the facility scope comes back.
  const Admission open_path = r.check("plugin:opener|open_path", "main", kOwnPage);
  EXPECT_EQ(r.scopes_for(open_path), std::vector<const AccessScope*>{r.facility_scope("opener")});
  const Admission read = r.check("plugin:fs|read_file", "popup-1", kOwnPage);
  EXPECT_EQ(r.scopes_for(read), std::vector<const AccessScope*>{r.facility_scope("fs")});
  const Admission refused = r.check("plugin:fs|read_file", "about", kOwnPage);
  // A refused admission yields no scopes at all.
  EXPECT_TRUE(r.scopes_for(refused).empty());
}

// A pattern must cover the whole label, and '*' matches any run including an empty one, so
// "main-*" matches "main-" but not "mainframe", and "a*b*c" fails once a trailing "d" is left
// over.
TEST(LabelPattern, WholeLabelMatching) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},     {"main", "main-1", false},   {"main-*", "main-", true},
      {"main-*", "main-x-y", true}, {"main-*", "mainframe", false}, {"*", "", true},
      {"a*b*c", "a-b-b-c", true}, {"a*b*c", "a-b-b-cd", false}, {"*-popup-*", "external-popup-1", true},
  };
  for (const Case& c : cases) {
    const auto p = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " / " << c.label;
  }
  // An empty pattern does not compile.
  EXPECT_FALSE(LabelPattern::compile(""));
}

}  // namespace
}  // namespace quorlin::manifest
