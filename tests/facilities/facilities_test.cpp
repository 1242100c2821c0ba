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
#include "support/black_png.h"
#include "manifest/access_record.h"

using nlohmann::json;
using nlohmann::ordered_json;
using quorlin::testing::HeadlessProcess;
namespace fs = std::filesystem;

namespace {

// "facility|command" of every row of the documented key table.
std::set<std::string> documented_keys() {
  // Reads the document that QUORLIN_PAGE_DOC names. Only table rows between the "<!-- keys -->"
  // and "<!-- /keys -->" marker lines count.
  std::ifstream in(QUORLIN_PAGE_DOC);
  std::string line;
  bool table = false;
  std::set<std::string> keys;
  while (std::getline(in, line)) {
    if (line == "<!-- keys -->") table = true;
    if (line == "<!-- /keys -->") break;
    // The opening marker itself, lines outside the table, lines that don't start with "| " and the
    // header row beginning "| facility" are all skipped.
    if (!table || line.rfind("| ", 0) != 0 || line.rfind("| facility", 0) == 0) continue;
    // The first two cells become the key. For "| fs | read_file | ...", a is 4 and b is 16, which
    // gives "fs" and "read_file" and so the key "fs|read_file".
    auto a = line.find(" | ", 2);
    auto b = line.find(" | ", a + 3);
    keys.insert(line.substr(2, a - 2) + "|" + line.substr(a + 3, b - a - 3));
  }
  return keys;
}

// Gives the error message when the answer has one and the whole answer as JSON otherwise, so each
// case compares a single string.
std::string text(const ordered_json& answer) { return answer.contains("error") ? answer["error"].get<std::string>() : answer.dump(); }

}  // namespace

// The documented table and the granted commands must match exactly: a row without a grant, or a
// grant without a row, fails the test.
TEST(FacilitiesTest, TheDocumentedTableIsTheAccessRecord) {
  std::set<std::string> granted;
  for (const auto& [key, grants] : quorlin::manifest::build_access_record().granted_commands) {
    // Drops the leading "plugin:" by its length, which turns each granted key into the table's
    // "facility|command" form.
    granted.insert(key.substr(std::string("plugin:").size()));
  }
  EXPECT_EQ(documented_keys(), granted);
}

TEST(FacilitiesTest, EveryGrantedKeyAnswersAndRefusedKeysStayRefused) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  // The file dialogs of dialog|open and dialog|save are cancelled.
  for (int i = 0; i < 2; ++i) app.send({{"pick_files", nullptr}});
  // Every granted key is called once from the default window and then from two windows that are
  // not admitted.
  for (const auto& [key, grants] : quorlin::manifest::build_access_record().granted_commands) {
    if (key.rfind("plugin:process|", 0) == 0) continue;  // ends the run; below
    // A window that does not exist keeps close and destroy from ending the run.
    auto answer = app.call(key, {{"label", "no-such-window"}});
    ASSERT_TRUE(answer.is_object()) << key;
    // The command exists and passes the access check. The call may still fail for another reason,
    // for example the missing window label.
    EXPECT_NE(text(answer), "Command " + key + " not found");
    EXPECT_EQ(text(answer).find("not allowed by ACL"), std::string::npos) << key;
    // Refused from the About window and from external popups.
    for (const char* window : {"about", "external-popup-1"}) {
      // Even with empty arguments, these windows get the access refusal, so the refusal is decided
      // before the arguments are checked.
      EXPECT_EQ(app.call(key, json::object(), window)["error"], "Command " + key + " not allowed by ACL") << window;
    }
  }
  // These keys are not granted at all, so they are refused from the default window too.
  for (const char* key : {"plugin:window|hide", "plugin:window|minimize", "plugin:window|maximize", "plugin:fs|remove",
                          "plugin:fs|rename", "plugin:store|get", "plugin:log|log", "plugin:global-shortcut|register",
                          "plugin:deep-link|register", "plugin:sql|drop"}) {
    EXPECT_EQ(app.call(key)["error"], std::string("Command ") + key + " not allowed by ACL");
  }
  // The restart call answers with a null value. The restart itself shows up after finish() as an
  // exit line with restart set to true.
  auto restart = app.call("plugin:process|restart");
  EXPECT_EQ(restart["value"], nullptr);
  app.finish();
  bool restarted = false;
  for (const auto& l : app.seen()) restarted = restarted || (l.contains("exit") && l["restart"] == true);
  EXPECT_TRUE(restarted);
}

// The cases run in order against one process and build on one another: resource ids, listener ids,
// files and menus made by earlier rows are used by later ones.
TEST(FacilitiesTest, CallsPerFacility) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  // The AppData folder of this run. The fs rows use it to build absolute paths, and it is also the
  // value that resolve_directory expects.
  const std::string data = (app.root() / "data").string();
  struct Case {
    std::string key;
    json args;
    bool ok;
    std::string expected;  // the answer's JSON, or the start of the error
  };
  // Resource ids come from one counter across all kinds. The image gets 1, the line reader 2, the
  // opened file 3 and the menus 4 to 8, and closing 1 does not hand the number out again. Listener
  // ids for app and event are counted apart, and each starts at 1.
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
      {"window|title", {}, true, R"("Quorlin")"},
      {"window|is_resizable", {}, true, "true"},
      {"window|is_always_on_top", {}, true, "false"},
      {"window|is_fullscreen", {}, true, "false"},
      {"window|start_dragging", {}, false, "window|start_dragging is not supported by this window system"},
      {"window|activity_name", {}, false, "window|activity_name is not supported on this platform"},
      {"webview|get_all_webviews", {}, true, R"([{"label":"main","windowLabel":"main","url":)"},
      {"webview|webview_size", {}, true, R"({"width":1300,"height":900})"},
      {"image|new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}}, true, "1"},
      {"image|size", {{"rid", 1}}, true, R"({"width":2,"height":1})"},
      {"image|rgba", {{"rid", 1}}, true, R"("AQIDBAUGBwg=")"},  // bytes, as base64: 1 to 8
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
      {"fs|read_file", {{"path", data + "/notes/a.txt"}}, true, R"("aGkKeW8=")"},  // bytes, as base64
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
      // Menus: rids 4 (menu), 5 (item), 6 (check), 7 (separator), 8 (submenu).
      {"menu|new", {{"kind", "Menu"}, {"options", {{"id", "root"}}}}, true, R"([4,"root"])"},
      {"menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "save"}, {"text", "Save"}, {"accelerator", "Ctrl+S"}}}}, true, R"([5,"save"])"},
      {"menu|new", {{"kind", "Check"}, {"options", {{"text", "Wrap"}, {"checked", true}}}}, true, R"([6,"m6"])"},
      {"menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}}, true, R"([7,"m7"])"},
      {"menu|new", {{"kind", "Submenu"}, {"options", {{"text", "File"}, {"items", {5, 7}}}}}, true, R"([8,"m8"])"},
      {"menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Teleport"}}}}, false, "unknown predefined menu item: Teleport"},
      {"menu|new", {{"kind", "Spinner"}}, false, "invalid args `kind` for command `plugin:menu|new`"},
      {"menu|append", {{"rid", 4}, {"items", {8}}}, true, "null"},
      {"menu|prepend", {{"rid", 8}, {"items", {6}}}, true, "null"},
      {"menu|items", {{"rid", 8}}, true, R"([[6,"m6","Check"],[5,"save","MenuItem"],[7,"m7","Predefined"]])"},
      {"menu|get", {{"rid", 8}, {"id", "save"}}, true, R"([5,"save","MenuItem"])"},
      {"menu|get", {{"rid", 8}, {"id", "nope"}}, true, "null"},
      {"menu|text", {{"rid", 5}}, true, R"("Save")"},
      {"menu|set_text", {{"rid", 5}, {"text", "Save all"}}, true, "null"},
      {"menu|text", {{"rid", 5}}, true, R"("Save all")"},
      {"menu|is_checked", {{"rid", 6}}, true, "true"},
      {"menu|set_checked", {{"rid", 6}, {"checked", false}}, true, "null"},
      {"menu|is_checked", {{"rid", 6}}, true, "false"},
      {"menu|is_checked", {{"rid", 5}}, false, "resource id 5 is not a check item"},
      {"menu|set_enabled", {{"rid", 5}, {"enabled", false}}, true, "null"},
      {"menu|is_enabled", {{"rid", 5}}, true, "false"},
      {"menu|set_accelerator", {{"rid", 5}, {"accelerator", "Ctrl+Shift+S"}}, true, "null"},
      {"menu|set_as_app_menu", {{"rid", 4}}, true, "null"},
      {"menu|set_as_window_menu", {{"rid", 4}}, true, "null"},
      {"menu|set_as_app_menu", {{"rid", 5}}, false, "resource id 5 is not a menu"},
      {"menu|remove_at", {{"rid", 8}, {"position", 0}}, true, R"([6,"m6","Check"])"},
      {"menu|insert", {{"rid", 8}, {"items", {6}}, {"position", 2}}, true, "null"},
      {"menu|insert", {{"rid", 8}, {"items", {6}}, {"position", 9}}, false, "invalid args `position`"},
      {"menu|remove", {{"rid", 8}, {"item", 6}}, true, "null"},
      {"menu|items", {{"rid", 8}}, true, R"([[5,"save","MenuItem"],[7,"m7","Predefined"]])"},
      {"menu|set_as_help_menu_for_nsapp", {{"rid", 8}}, true, "null"},
      {"menu|create_default", {}, true, "["},
      {"menu|popup", {{"rid", 4}, {"at", {{"x", 5}, {"y", 6}}}}, true, "null"},
      {"menu|popup", {{"rid", 4}, {"window", "settings"}}, false, "window not found: settings"},
      {"menu|popup", {{"rid", 4}, {"at", "here"}}, false, "invalid args `at` for command `plugin:menu|popup`"},
  };
  // The first write_file fails because notes does not exist yet, and it succeeds after the
  // recursive mkdir. A later mkdir of notes without recursive fails because the folder is already
  // there. is_visible is false until the window|show row.
  for (const auto& c : cases) {
    auto answer = app.call("plugin:" + c.key, c.args);
    ASSERT_TRUE(answer.is_object()) << c.key;
    EXPECT_EQ(answer["ok"], c.ok) << c.key << " " << c.args.dump() << ": " << answer.dump();
    // For a success, binary data is read from "bytes" (base64) when present, and otherwise from
    // "value". For a failure, the error text is used.
    std::string got = !c.ok ? text(answer) : answer.contains("bytes") ? answer["bytes"].dump() : answer["value"].dump();
    // A prefix test: got must start with expected. Error rows need only the start of the message,
    // and an empty expected (as for read_dir) accepts any answer.
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.key << " " << c.args.dump() << ": " << got;
  }
  // A resource belongs to the window that made it.
  auto made = app.call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  // A resource made from main is invalid from the settings window, both for reading and for
  // closing.
  EXPECT_EQ(app.call("plugin:image|size", {{"rid", made["value"]}}, "settings")["error"],
            "resource id " + made["value"].dump() + " is invalid");
  EXPECT_EQ(app.call("plugin:resources|close", {{"rid", made["value"]}}, "settings")["ok"], false);
  // The pixels of an image closed right after they were asked for, neither
  // awaited, are answered whole: the call took the image as it came, while
  // the page's image lane was still busy decoding a large picture.
  auto kept = app.call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  {
    // A 4096 by 4096 picture is sent without waiting for its answer, so the image lane is busy
    // while the rgba call and the close below arrive.
    const auto large = app.root() / "large.png";
    ASSERT_TRUE(quorlin::test_support::write_black_png(large, 4096, 4096));
    std::ifstream in(large, std::ios::binary);
    const std::string png{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    json bytes = json::array();
    // The PNG goes in as a JSON array of byte values, one number per byte.
    for (unsigned char c : png) bytes.push_back(c);
    app.send({{"id", 9000}, {"invoke", "plugin:image|from_bytes"}, {"window", "main"}, {"args", {{"bytes", bytes}}}});
  }
  // The pixels are asked for without waiting, then the image is closed with waiting. The close
  // succeeds, and the earlier request must still answer with the full pixels.
  app.send({{"id", 9001}, {"invoke", "plugin:image|rgba"}, {"window", "main"}, {"args", {{"rid", kept["value"]}}}});
  EXPECT_EQ(app.call("plugin:resources|close", {{"rid", kept["value"]}})["ok"], true);
  auto is_pixels = [](const auto& l) { return l.contains("id") && l["id"] == 9001 && l.contains("ok"); };
  // The pixels answer may already be among the lines read, or it may still be on its way, in which
  // case read_until reads on until it arrives.
  auto pixels = std::find_if(app.seen().begin(), app.seen().end(), is_pixels) != app.seen().end()
                    ? *std::find_if(app.seen().begin(), app.seen().end(), is_pixels)
                    : app.read_until(is_pixels);
  // The four bytes given to image|new, encoded as base64.
  EXPECT_EQ(pixels.value("bytes", ""), "AQIDBA==") << pixels.dump();
  // Page events go out on the application's bus, to all or to one window.
  app.finish();
  std::vector<std::string> events;
  for (const auto& l : app.seen()) {
    // Only events whose name starts with "page:" are kept. emit has a null target, emit_to names
    // its window, and both arrive in the order sent.
    if (l.contains("event") && l["event"].get<std::string>().rfind("page:", 0) == 0) events.push_back(l.dump());
  }
  EXPECT_EQ(events, (std::vector<std::string>{R"({"event":"page:hello","target":null,"payload":{"a":1}})",
                                              R"({"event":"page:hi","target":"settings","payload":2})"}));
}

// A burst of changes to an item of the application's menu, sent without
// waiting, reaches the window system as that menu only (at most once a
// change, the last line with the last text): the window's own menu, shown
// beside it without the item, is not sent again.
TEST(FacilitiesTest, MenuChangesAreSentOnlyInTheMenusThatShowThem) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  // menu|new answers [rid, id], so this takes the rid.
  auto make = [&](const json& args) { return app.call("plugin:menu|new", args)["value"][0].get<std::uint64_t>(); };
  const std::uint64_t own_item = make({{"kind", "MenuItem"}, {"options", {{"text", "Own"}}}});
  const std::uint64_t shared_item = make({{"kind", "MenuItem"}, {"options", {{"text", "Shared"}}}});
  const std::uint64_t own = make({{"kind", "Menu"}, {"options", {{"items", {own_item}}}}});
  const std::uint64_t shared = make({{"kind", "Menu"}, {"options", {{"items", {shared_item}}}}});
  ASSERT_EQ(app.call("plugin:menu|set_as_window_menu", {{"rid", own}})["ok"], true);
  ASSERT_EQ(app.call("plugin:menu|set_as_app_menu", {{"rid", shared}})["ok"], true);
  // Lines from before the burst, including those from setting the two menus, are left out of the
  // counts below.
  const std::size_t before = app.seen().size();
  constexpr int kChanges = 50;
  for (int i = 0; i < kChanges; ++i) {
    // Ids from 100000 up tell the burst's answers apart from every other line.
    app.send({{"id", 100000 + i},
              {"invoke", "plugin:menu|set_text"},
              {"window", "main"},
              {"args", {{"rid", shared_item}, {"text", "Shared " + std::to_string(i)}}}});
  }
  // This awaited call comes after all fifty changes and already reads the last text.
  EXPECT_EQ(app.call("plugin:menu|text", {{"rid", shared_item}})["value"], "Shared 49");
  app.send({{"settle", true}});
  // Waiting for "settled" lets pending window-system updates go out before finish().
  app.wait_for("settled");
  app.finish();
  int answered = 0, own_sent = 0, shared_sent = 0;
  ordered_json last;
  for (std::size_t i = before; i < app.seen().size(); ++i) {
    const ordered_json& line = app.seen()[i];
    // Counts the successful answers to the burst's ids, which must total one per change.
    if (line.contains("id") && line["id"].is_number() && line["id"].get<int>() >= 100000) answered += line["ok"] == true;
    if (!line.contains("menu")) continue;
    // The window's own menu does not hold the changed item, so it must never be sent again.
    if (line["menu"]["action"] == "set_menu") ++own_sent;
    if (line["menu"]["action"] == "set_app_menu") {
      ++shared_sent;
      // Keeps the most recent application menu that was sent; its first item must carry the final
      // text.
      last = line["menu"]["menu"];
    }
  }
  EXPECT_EQ(answered, kChanges);
  EXPECT_EQ(own_sent, 0);
  EXPECT_GE(shared_sent, 1);
  // The number of times the menu was sent may vary between runs, from 1 to one per change, so it
  // is bounded rather than fixed, and it is printed.
  EXPECT_LE(shared_sent, kChanges);
  ASSERT_FALSE(last.is_null());
  EXPECT_EQ(last["items"][0]["text"], "Shared 49");
  std::printf("%d changes to the application menu's item: the menu was sent %d times\n", kChanges, shared_sent);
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
  // The links: a folder link out of data, a file link to outside/secret.txt, a link from data into
  // local-data's EBWebView, and a link from local-data back into data/inner.
  fs::create_symlink(outside, data / "link-out");
  fs::create_symlink(outside / "secret.txt", data / "secret-link.txt");
  fs::create_symlink(local / "EBWebView", data / "webview-link");
  fs::create_directories(data / "inner");
  fs::create_symlink(data / "inner", local / "link-in");

  // Refused: ".." steps out of the folders, paths through links that lead out, and EBWebView (and
  // links to it) even though it lies inside local-data. Allowed: kept.txt in local-data, even when
  // reached through ".." steps that start in data.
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
      // An allowed path only needs to succeed. A refused one must fail with "forbidden path: "
      // followed by the path exactly as it was given.
      if (allowed) {
        EXPECT_EQ(answer["ok"], true) << key << " " << path << ": " << answer.dump();
      } else {
        EXPECT_EQ(answer["error"], "forbidden path: " + path) << key;
      }
    }
    // Writes are tried only for the refused paths.
    if (!allowed) {
      EXPECT_EQ(app.call("plugin:fs|write_file", {{"path", path}, {"data", {1}}})["error"], "forbidden path: " + path);
    }
  }
  // Writing through a link out of the folders leaves the target untouched.
  std::ifstream in(outside / "secret.txt");
  std::string secret;
  std::getline(in, secret);
  // The write through secret-link.txt was refused, so the file outside still reads "secret".
  EXPECT_EQ(secret, "secret");
  // mkdir through the folder link is refused, and no folder appears in outside.
  EXPECT_EQ(app.call("plugin:fs|mkdir", {{"path", (data / "link-out" / "made").string()}})["error"],
            "forbidden path: " + (data / "link-out" / "made").string());
  EXPECT_FALSE(fs::exists(outside / "made"));
}

namespace {

// The answer of call `id` sent earlier with send(), once the application has
// settled.
ordered_json answer_of(HeadlessProcess& app, int id) {
  // Asks for a settle, then makes an awaited call before searching. It returns the first line with
  // the id and an "ok" field, or null if there is none.
  app.send({{"settle", true}});
  app.call("plugin:app|name");
  for (const auto& l : app.seen()) {
    if (l.contains("id") && l["id"] == id && l.contains("ok")) return l;
  }
  return nullptr;
}

// Gives the id of the last dialog line seen, or 0 when no dialog line exists; the test treats 0 as
// no dialog shown.
std::uint64_t last_dialog(HeadlessProcess& app) {
  app.send({{"settle", true}});
  app.call("plugin:app|name");
  std::uint64_t id = 0;
  for (const auto& l : app.seen()) {
    if (l.contains("dialog")) id = l["dialog"]["id"];
  }
  return id;
}

}  // namespace

TEST(FacilitiesTest, MessageDialogsAnswerWithTheButtonChosen) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  struct Case {
    json args;
    std::optional<std::string> press;  // nullopt: closed without a button
    std::string answer;
    json buttons;
  };
  const std::vector<Case> cases = {
      {{{"message", "Saved"}}, "OK", "Ok", {"OK"}},
      {{{"message", "Delete?"}, {"buttons", "OkCancel"}, {"kind", "warning"}}, "OK", "Ok", {"OK", "Cancel"}},
      {{{"message", "Delete?"}, {"buttons", "OkCancel"}}, std::nullopt, "Cancel", {"OK", "Cancel"}},
      {{{"message", "Keep?"}, {"buttons", "YesNo"}}, "No", "No", {"Yes", "No"}},
      {{{"message", "Go?"}, {"buttons", {{"ok", "Go"}, {"cancel", "Stay"}}}}, "Go", "Go", {"Go", "Stay"}},
  };
  int id = 1000;
  for (const auto& c : cases) {
    // Sent without waiting, because the call answers only once the dialog below has been answered.
    app.send({{"id", ++id}, {"invoke", "plugin:dialog|message"}, {"window", "main"}, {"args", c.args}});
    std::uint64_t dialog = last_dialog(app);
    ASSERT_NE(dialog, 0u);
    // Finds the dialog line with this id, falling back to the first line seen.
    const auto& shown = [&]() -> const ordered_json& {
      for (const auto& l : app.seen()) {
        if (l.contains("dialog") && l["dialog"]["id"] == dialog) return l;
      }
      return app.seen().front();
    }();
    EXPECT_EQ(shown["dialog"]["buttons"], c.buttons) << c.args.dump();
    // No case passes a title, so each dialog must carry the default "Quorlin".
    EXPECT_EQ(shown["dialog"]["title"], c.args.contains("title") ? c.args["title"] : json("Quorlin"));
    // A null button means the dialog was closed without a choice.
    app.send({{"dialog_answer", {{"id", dialog}, {"button", c.press ? json(*c.press) : json(nullptr)}}}});
    // Pressing OK answers "Ok", closing an OkCancel dialog answers "Cancel", and a custom label is
    // answered as it is.
    EXPECT_EQ(answer_of(app, id)["value"], c.answer) << c.args.dump();
  }
  // "YesNoCancel" is not an accepted buttons value, and "fatal" is not an accepted kind.
  EXPECT_EQ(app.call("plugin:dialog|message", {{"message", "x"}, {"buttons", "YesNoCancel"}})["error"].get<std::string>().rfind(
                "invalid args `buttons` for command `plugin:dialog|message`", 0),
            0u);
  EXPECT_EQ(app.call("plugin:dialog|message", {{"message", "x"}, {"kind", "fatal"}})["ok"], false);
}

TEST(FacilitiesTest, OpenerAdmitsOnlyItsScopes) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const auto install = quorlin::manifest::editor_install_scope();
  // The scope is expected to hold four entries. Each entry opens, while the first with "x" added
  // is refused, so scope entries do not match as prefixes.
  ASSERT_EQ(install.allow.size(), 4u);
  // http, https, mailto and tel links open. Other schemes, the application's own scheme and a link
  // with a line break are refused.
  std::vector<std::pair<std::string, bool>> links = {
      {"https://example.org/a?b=c", true}, {"http://example.org/", true}, {"mailto:a@example.org", true},
      {"tel:+15550100", true},             {"ftp://example.org/", false}, {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},      {"quorlin://auth", false},     {"https://example.org/\nx", false},
      {"vscode:mcp/install?%7B%7D", false}, {install.allow[0].value + "x", false},
  };
  for (const auto& entry : install.allow) links.emplace_back(entry.value, true);
  // Every allowed call adds its target here in order, and the whole list is compared, so a refused
  // call must open nothing.
  std::vector<std::string> expected;  // what reaches the system's opener
  for (const auto& [link, allowed] : links) {
    auto answer = app.call("plugin:opener|open_url", {{"url", link}});
    const std::string refused = "Not allowed to open url " + link;
    if (allowed) {
      EXPECT_EQ(answer["value"], nullptr) << link << ": " << answer.dump();
      expected.push_back(link);
    } else {
      EXPECT_EQ(text(answer), refused) << link;
    }
  }
  // A refused link names the program in its refusal, while an allowed link with any program is
  // refused as unsupported.
  EXPECT_EQ(text(app.call("plugin:opener|open_url", {{"url", "ftp://x/"}, {"with", "firefox"}})),
            "Not allowed to open url ftp://x/ with firefox");
  EXPECT_EQ(text(app.call("plugin:opener|open_url", {{"url", "https://x/"}, {"with", "/bin/sh"}})),
            "opening a link with a chosen program is not supported: /bin/sh");
  // Paths: the file-system scope.
  for (const char* key : {"plugin:opener|open_path", "plugin:opener|reveal_item_in_dir"}) {
    // Paths are judged by the file-system scope, so /usr/bin/env is refused.
    EXPECT_EQ(text(app.call(key, {{"path", "/usr/bin/env"}})), "forbidden path: /usr/bin/env");
    const std::string inside = (app.root() / "data" / "notes.txt").string();
    EXPECT_EQ(app.call(key, {{"path", inside}})["value"], nullptr) << key;
    EXPECT_EQ(text(app.call(key, {{"path", inside}, {"with", "/bin/sh"}})),
              "opening a file with a chosen program is not supported");
  }
  // A file is opened itself; revealing it opens the folder that holds it.
  expected.push_back((app.root() / "data" / "notes.txt").string());
  expected.push_back((app.root() / "data").string());
  app.finish();
  std::vector<std::string> opened;
  for (const auto& l : app.seen()) {
    if (l.contains("opened")) opened.push_back(l["opened"]);
  }
  EXPECT_EQ(opened, expected);
}

TEST(FacilitiesTest, TheCurrentDeepLink) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  // No deep link has arrived yet, so the answer is null.
  EXPECT_EQ(app.call("plugin:deep-link|get_current")["value"], nullptr);
  // A later launch with a link of the application's scheme replaces it.
  app.send({{"second_launch", {{"args", {"quorlin", "quorlin://auth/cb?code=1"}}}}});
  EXPECT_EQ(app.call("plugin:deep-link|get_current")["value"].dump(), R"(["quorlin://auth/cb?code=1"])");
  app.send({{"second_launch", {{"args", {"quorlin", "https://example.org/"}}}}});
  EXPECT_EQ(app.call("plugin:deep-link|get_current")["value"].dump(), R"(["quorlin://auth/cb?code=1"])");
}

TEST(FacilitiesTest, FileDialogs) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  struct Case {
    std::string command;
    json options;
    json picked;               // the user's part (a pick_files request)
    std::string shown;         // the dialog reported
    bool ok;
    std::string expected;      // the answer's JSON, or the error
  };
  // picked is what the user's side answers: a list of paths, entries with a url, null (the answer
  // is null) or "drop" (the dialog closes without an answer). save reports multiple as false even
  // when it is asked for.
  const std::vector<Case> cases = {
      {"open", json::object(), {"/home/u/a.txt"},
       R"({"title":"","owner":"main","multiple":false})", true, R"("/home/u/a.txt")"},
      {"open", {{"multiple", true}, {"title", "Pick"}}, {"/a", "/b"},
       R"({"title":"Pick","owner":"main","multiple":true})", true, R"(["/a","/b"])"},
      {"open", {{"multiple", true}}, nullptr, R"({"title":"","owner":"main","multiple":true})", true, "null"},
      {"open", {{"directory", true}, {"defaultPath", "/home/u"}}, {"/home/u/docs"},
       R"({"title":"","owner":"main","multiple":false,"mode":"folder","default_path":"/home/u"})", true,
       R"("/home/u/docs")"},
      {"open", {{"filters", {{{"name", "Images"}, {"extensions", {"png", "jpg"}}}}}}, {{{"url", "https://x/a.png"}}},
       R"({"title":"","owner":"main","multiple":false,"filters":[{"name":"Images","extensions":["png","jpg"]}]})",
       true, R"("https://x/a.png")"},
      {"open", json::object(), {"/a", "/b"}, R"({"title":"","owner":"main","multiple":false})", false,
       "the dialog answered more than one entry"},
      {"open", json::object(), "drop", R"({"title":"","owner":"main","multiple":false})", false,
       "the file dialog was closed without an answer"},
      {"save", {{"defaultPath", "/home/u/report.pdf"}, {"multiple", true}}, {"/home/u/report.pdf"},
       R"({"title":"","owner":"main","multiple":false,"mode":"save","default_path":"/home/u/report.pdf"})", true,
       R"("/home/u/report.pdf")"},
      {"save", json::object(), nullptr, R"({"title":"","owner":"main","multiple":false,"mode":"save"})", true,
       "null"},
      {"open", {{"filters", "png"}}, json(), "", false,
       "invalid args `options` for command `plugin:dialog|open`"},
      {"save", {{"title", 3}}, json(), "", false, "invalid args `options` for command `plugin:dialog|save`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.options.dump());
    const bool shows = !c.shown.empty();
    // The pick is queued before the call so the dialog can answer at once. Rows with bad options
    // queue nothing, and must show no dialog.
    if (shows) app.send({{"pick_files", c.picked}});
    const std::size_t before = app.seen().size();
    // The dialog options go nested under "options".
    auto answer = app.call("plugin:dialog|" + c.command, {{"options", c.options}});
    EXPECT_EQ(answer["ok"], c.ok) << answer.dump();
    std::string got = !c.ok ? text(answer) : answer.contains("bytes") ? answer["bytes"].dump() : answer["value"].dump();
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    std::string shown;
    // Only lines after the call count, and the last file_picker line is taken as the dialog that
    // was shown.
    for (std::size_t i = before; i < app.seen().size(); ++i) {
      if (app.seen()[i].contains("file_picker")) shown = app.seen()[i]["file_picker"].dump();
    }
    EXPECT_EQ(shown, c.shown);
  }
}

TEST(FacilitiesTest, NotificationsAndTrayIconsOfPages) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  struct Case {
    std::string key;
    json args;
    bool ok;
    std::string expected;
  };
  // The image takes rid 1 and the tray rid 2. A second tray with the same id is refused,
  // set_tooltip is unsupported, and after remove_by_id the id finds nothing and rid 2 is invalid.
  const std::vector<Case> cases = {
      {"notification|notify", {{"options", {{"title", "Saved"}, {"body", "<b>3</b> notes"}}}}, true, "null"},
      {"notification|show", {{"options", {{"title", "Shown"}}}}, true, "null"},
      {"notification|batch", {{"notifications", {{{"title", "One"}}, {{"title", "Two"}}}}}, true, "null"},
      {"notification|batch", {{"notifications", {{{"title", "Three"}}, {{"body", "no title"}}}}}, false,
       "a notification needs a title"},
      {"notification|notify", {{"options", {{"body", "x"}}}}, false, "a notification needs a title"},
      {"notification|is_permission_granted", {}, true, "true"},
      {"notification|request_permission", {}, true, R"("granted")"},
      {"notification|permission_state", {}, true, R"("granted")"},
      {"notification|get_pending", {}, true, "[]"},
      {"notification|create_channel", {{"id", "c"}}, false, "notification channels are not supported"},
      {"image|new", {{"rgba", {9, 9, 9, 255}}, {"width", 1}, {"height", 1}}, true, "1"},
      {"tray|new", {{"options", {{"id", "page-tray"}, {"icon", 1}, {"tooltip", "Mine"}}}}, true, R"([2,"page-tray"])"},
      {"tray|new", {{"options", {{"id", "page-tray"}}}}, false, "a tray icon with id page-tray exists"},
      {"tray|get_by_id", {{"id", "page-tray"}}, true, "2"},
      {"tray|set_title", {{"rid", 2}, {"title", "3"}}, true, "null"},
      {"tray|set_tooltip", {{"rid", 2}, {"tooltip", "x"}}, false, "tray|set_tooltip is not supported by this tray"},
      {"tray|remove_by_id", {{"id", "page-tray"}}, true, "null"},
      {"tray|get_by_id", {{"id", "page-tray"}}, true, "null"},
      {"tray|set_title", {{"rid", 2}, {"title", "3"}}, false, "resource id 2 is invalid"},
  };
  for (const auto& c : cases) {
    auto answer = app.call("plugin:" + c.key, c.args);
    EXPECT_EQ(answer["ok"], c.ok) << c.key << ": " << answer.dump();
    std::string got = !c.ok ? text(answer) : answer.contains("bytes") ? answer["bytes"].dump() : answer["value"].dump();
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.key << ": " << got;
  }
  app.finish();
  std::vector<std::string> shown;
  int trays = 0;
  for (const auto& l : app.seen()) {
    // Notification titles are collected in the order they were shown.
    if (l.contains("notification")) shown.push_back(l["notification"]["title"]);
    if (l.contains("tray") && l["tray"]["action"] == "create" && l["tray"]["tooltip"] == "Mine") ++trays;
  }
  // A batch with a bad entry shows none of it.
  EXPECT_EQ(shown, (std::vector<std::string>{"Saved", "Shown", "One", "Two"}));
  // Only one tray was created with the tooltip "Mine"; the refused duplicate created none.
  EXPECT_EQ(trays, 1);
}
