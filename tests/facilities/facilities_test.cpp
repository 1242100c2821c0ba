// The facilities of the page interface end to end, through the headless
// application: what each key answers from an admitted window, and what stays
// refused.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "headless_process.h"
#include "manifest/access_record.h"

using nlohmann::json;
using nlohmann::ordered_json;
using quorlin::testing::HeadlessProcess;
namespace fs = std::filesystem;

namespace {

// "facility|command" of every row of the documented key table.
std::set<std::string> documented_keys() {
  std::ifstream in(QUORLIN_PAGE_DOC);
  std::string line;
  bool table = false;
  std::set<std::string> keys;
  while (std::getline(in, line)) {
    if (line == "<!-- keys -->") table = true;
    if (line == "<!-- /keys -->") break;
    if (!table || line.rfind("| ", 0) != 0 || line.rfind("| facility", 0) == 0) continue;
    auto a = line.find(" | ", 2);
    auto b = line.find(" | ", a + 3);
    keys.insert(line.substr(2, a - 2) + "|" + line.substr(a + 3, b - a - 3));
  }
  return keys;
}

std::string text(const ordered_json& answer) { return answer.contains("error") ? answer["error"].get<std::string>() : answer.dump(); }

}  // namespace

TEST(FacilitiesTest, TheDocumentedTableIsTheAccessRecord) {
  std::set<std::string> granted;
  for (const auto& [key, grants] : quorlin::manifest::build_access_record().granted_commands) {
    granted.insert(key.substr(std::string("plugin:").size()));
  }
  EXPECT_EQ(documented_keys(), granted);
}

TEST(FacilitiesTest, EveryGrantedKeyAnswersAndRefusedKeysStayRefused) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  for (const auto& [key, grants] : quorlin::manifest::build_access_record().granted_commands) {
    if (key.rfind("plugin:process|", 0) == 0) continue;  // ends the run; below
    // A window that does not exist keeps close and destroy from ending the run.
    auto answer = app.call(key, {{"label", "no-such-window"}});
    ASSERT_TRUE(answer.is_object()) << key;
    EXPECT_NE(text(answer), "Command " + key + " not found");
    EXPECT_EQ(text(answer).find("not allowed by ACL"), std::string::npos) << key;
    // Refused from the About window and from external popups.
    for (const char* window : {"about", "external-popup-1"}) {
      EXPECT_EQ(app.call(key, json::object(), window)["error"], "Command " + key + " not allowed by ACL") << window;
    }
  }
  for (const char* key : {"plugin:window|hide", "plugin:window|minimize", "plugin:window|maximize", "plugin:fs|remove",
                          "plugin:fs|rename", "plugin:store|get", "plugin:log|log", "plugin:global-shortcut|register",
                          "plugin:deep-link|register", "plugin:sql|drop"}) {
    EXPECT_EQ(app.call(key)["error"], std::string("Command ") + key + " not allowed by ACL");
  }
  auto restart = app.call("plugin:process|restart");
  EXPECT_EQ(restart["value"], nullptr);
  app.finish();
  bool restarted = false;
  for (const auto& l : app.seen()) restarted = restarted || (l.contains("exit") && l["restart"] == true);
  EXPECT_TRUE(restarted);
}

TEST(FacilitiesTest, CallsPerFacility) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const std::string data = (app.root() / "data").string();
  struct Case {
    std::string key;
    json args;
    bool ok;
    std::string expected;  // the answer's JSON, or the start of the error
  };
  const std::vector<Case> cases = {
      {"app|name", {}, true, R"("Quorlin")"},
      {"app|version", {}, true, R"("1.0.33")"},
      {"app|framework_version", {}, true, R"("1.0.33")"},
      {"app|bundle_type", {}, true, "null"},
      {"app|supports_multiple_windows", {}, true, "true"},
      {"app|register_listener", {{"event", "back"}}, true, "1"},
      {"app|remove_listener", {{"event", "back"}, {"id", 1}}, true, "null"},
      {"app|register_listener", {}, false, "invalid args `event` for command `plugin:app|register_listener`"},
      {"event|emit", {{"event", "page:hello"}, {"payload", {{"a", 1}}}}, true, "null"},
      {"event|emit_to", {{"target", "settings"}, {"event", "page:hi"}, {"payload", 2}}, true, "null"},
      {"event|listen", {{"event", "page:hello"}}, true, "1"},
      {"event|unlisten", {{"event", "page:hello"}, {"eventId", 1}}, true, "null"},
      {"event|emit", {{"event", "bad name!"}}, false, "Event name must include only"},
      {"path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, true, R"("b")"},
      {"path|dirname", {{"path", "/a/b/"}}, true, R"("/a")"},
      {"path|extname", {{"path", "/a/b.tar.gz"}}, true, R"("gz")"},
      {"path|extname", {{"path", "/a/b"}}, false, "Couldn't get the extension"},
      {"path|is_absolute", {{"path", "a/b"}}, true, "false"},
      {"path|join", {{"paths", {"/a", "b/../c", "d/"}}}, true, R"("/a/c/d")"},
      {"path|normalize", {{"path", "/a/./b/../c"}}, true, R"("/a/c")"},
      {"path|resolve", {{"paths", {"/x", "../y"}}}, true, R"("/y")"},
      {"path|resolve_directory", {{"directory", "AppData"}}, true, json(data).dump()},
      {"path|resolve_directory", {{"directory", "AppData"}, {"path", "db/a.db"}}, true, json(data + "/db/a.db").dump()},
      {"path|resolve_directory", {{"directory", "AppData"}, {"path", "../x"}}, false, "path ../x leaves the folder"},
      {"path|resolve_directory", {{"directory", "Nowhere"}}, false, "unknown base directory: Nowhere"},
      {"path|resolve_external_bin", {{"path", "../sh"}}, false, "invalid program name"},
      {"window|get_all_windows", {}, true, R"(["main"])"},
      {"window|is_visible", {}, true, "false"},  // shown 2 s after the start
      {"window|show", {}, true, "null"},
      {"window|is_visible", {}, true, "true"},
      {"window|set_size", {{"value", {{"type", "Logical"}, {"width", 1300}, {"height", 900}}}}, true, "null"},
      {"window|inner_size", {}, true, R"({"width":1300,"height":900})"},
      {"window|set_position", {{"value", {{"type", "Physical"}, {"x", 10}, {"y", 20}}}}, true, "null"},
      {"window|outer_position", {}, true, R"({"x":10,"y":20})"},
      {"window|set_size", {{"value", {{"width", 1}}}}, false, "invalid args `value` for command `plugin:window|set_size`"},
      {"window|scale_factor", {}, true, "1.0"},
      {"window|is_minimized", {{"label", "settings"}}, false, "window not found: settings"},
      {"window|title", {}, false, "window|title is not supported by this window system"},
      {"window|activity_name", {}, false, "window|activity_name is not supported on this platform"},
      {"webview|get_all_webviews", {}, true, R"([{"label":"main","windowLabel":"main","url":)"},
      {"webview|webview_size", {}, true, R"({"width":1300,"height":900})"},
      {"image|new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}}, true, "1"},
      {"image|size", {{"rid", 1}}, true, R"({"width":2,"height":1})"},
      {"image|rgba", {{"rid", 1}}, true, "[1,2,3,4,5,6,7,8]"},
      {"image|new", {{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}}, false, "the pixel data does not match"},
      {"image|from_bytes", {{"bytes", {1, 2, 3}}}, false, "failed to decode the image"},
      {"image|from_path", {{"path", "/etc/hostname"}}, false, "forbidden path: /etc/hostname"},
      {"resources|close", {{"rid", 1}}, true, "null"},
      {"image|size", {{"rid", 1}}, false, "resource id 1 is invalid"},
      {"resources|close", {{"rid", 1}}, false, "resource id 1 is invalid"},
      {"fs|write_file", {{"path", "notes/a.txt"}, {"data", {104, 105, 10, 121, 111}}, {"options", {{"baseDir", "AppData"}}}},
       false, "failed to open"},
      {"fs|mkdir", {{"path", data + "/notes/deep"}, {"options", {{"recursive", true}}}}, true, "null"},
      {"fs|write_file", {{"path", "notes/a.txt"}, {"data", {104, 105, 10, 121, 111}}, {"options", {{"baseDir", "AppData"}}}},
       true, "null"},
      {"fs|exists", {{"path", data + "/notes/a.txt"}}, true, "true"},
      {"fs|exists", {{"path", data + "/notes/b.txt"}}, true, "false"},
      {"fs|read_text_file", {{"path", data + "/notes/a.txt"}}, true, R"("hi\nyo")"},
      {"fs|read_file", {{"path", data + "/notes/a.txt"}}, true, "[104,105,10,121,111]"},
      {"fs|read_dir", {{"path", data + "/notes"}}, true, ""},
      {"fs|read_text_file_lines", {{"path", data + "/notes/a.txt"}}, true, "2"},
      {"fs|read_text_file_lines_next", {{"rid", 2}}, true, R"("hi")"},
      {"fs|read_text_file_lines_next", {{"rid", 2}}, true, R"("yo")"},
      {"fs|read_text_file_lines_next", {{"rid", 2}}, true, "null"},
      {"fs|open", {{"path", data + "/notes/b.txt"}, {"options", {{"write", true}, {"create", true}}}}, true, "3"},
      {"fs|write", {{"rid", 3}, {"data", {111, 107}}}, true, "2"},
      {"resources|close", {{"rid", 3}}, true, "null"},
      {"fs|read_text_file", {{"path", data + "/notes/b.txt"}}, true, R"("ok")"},
      {"fs|read_file", {{"path", "relative.txt"}}, false, "forbidden path: relative.txt"},
      {"fs|read_file", {}, false, "invalid args `path` for command `plugin:fs|read_file`"},
      {"fs|mkdir", {{"path", data + "/notes"}}, false, "failed to create folder"},
      {"fs|write", {{"rid", 2}, {"data", {1}}}, false, "resource id 2 is invalid"},
  };
  for (const auto& c : cases) {
    auto answer = app.call("plugin:" + c.key, c.args);
    ASSERT_TRUE(answer.is_object()) << c.key;
    EXPECT_EQ(answer["ok"], c.ok) << c.key << " " << c.args.dump() << ": " << answer.dump();
    std::string got = c.ok ? answer["value"].dump() : text(answer);
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.key << " " << c.args.dump() << ": " << got;
  }
  // A resource belongs to the window that made it.
  auto made = app.call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  EXPECT_EQ(app.call("plugin:image|size", {{"rid", made["value"]}}, "settings")["error"],
            "resource id " + made["value"].dump() + " is invalid");
  EXPECT_EQ(app.call("plugin:resources|close", {{"rid", made["value"]}}, "settings")["ok"], false);
  // Page events go out on the application's bus, to all or to one window.
  app.finish();
  std::vector<std::string> events;
  for (const auto& l : app.seen()) {
    if (l.contains("event") && l["event"].get<std::string>().rfind("page:", 0) == 0) events.push_back(l.dump());
  }
  EXPECT_EQ(events, (std::vector<std::string>{R"({"event":"page:hello","target":null,"payload":{"a":1}})",
                                              R"({"event":"page:hi","target":"settings","payload":2})"}));
}

TEST(FacilitiesTest, FileScopeRefusesWhatLeavesTheFolders) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  app.call("plugin:app|name");  // the folders exist once the application runs
  const fs::path data = app.root() / "data";
  const fs::path local = app.root() / "local-data";
  const fs::path outside = app.root() / "outside";
  fs::create_directories(data);
  fs::create_directories(outside);
  fs::create_directories(local / "EBWebView");
  std::ofstream(outside / "secret.txt") << "secret";
  std::ofstream(local / "EBWebView" / "Cookies") << "cookies";
  std::ofstream(local / "kept.txt") << "kept";
  fs::create_symlink(outside, data / "link-out");
  fs::create_symlink(outside / "secret.txt", data / "secret-link.txt");
  fs::create_symlink(local / "EBWebView", data / "webview-link");
  fs::create_directories(data / "inner");
  fs::create_symlink(data / "inner", local / "link-in");

  const std::vector<std::pair<std::string, bool>> cases = {
      {(data / ".." / "outside" / "secret.txt").string(), false},
      {(data / "a" / ".." / ".." / "outside" / "secret.txt").string(), false},
      {(data / "link-out" / "secret.txt").string(), false},
      {(data / "secret-link.txt").string(), false},
      {(local / "EBWebView" / "Cookies").string(), false},
      {(local / "EBWebView").string(), false},
      {(data / "webview-link" / "Cookies").string(), false},
      {(local / "x" / ".." / "EBWebView" / "Cookies").string(), false},
      {"/etc/passwd", false},
      {(local / "kept.txt").string(), true},
      {(data / "inner" / ".." / ".." / "local-data" / "kept.txt").string(), true},
  };
  for (const auto& [path, allowed] : cases) {
    for (const char* key : {"plugin:fs|read_file", "plugin:fs|exists", "plugin:fs|read_text_file"}) {
      auto answer = app.call(key, {{"path", path}});
      if (allowed) {
        EXPECT_EQ(answer["ok"], true) << key << " " << path << ": " << answer.dump();
      } else {
        EXPECT_EQ(answer["error"], "forbidden path: " + path) << key;
      }
    }
    if (!allowed) {
      EXPECT_EQ(app.call("plugin:fs|write_file", {{"path", path}, {"data", {1}}})["error"], "forbidden path: " + path);
    }
  }
  // Writing through a link out of the folders leaves the target untouched.
  std::ifstream in(outside / "secret.txt");
  std::string secret;
  std::getline(in, secret);
  EXPECT_EQ(secret, "secret");
  EXPECT_EQ(app.call("plugin:fs|mkdir", {{"path", (data / "link-out" / "made").string()}})["error"],
            "forbidden path: " + (data / "link-out" / "made").string());
  EXPECT_FALSE(fs::exists(outside / "made"));
}
