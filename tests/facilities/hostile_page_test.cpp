// What a hostile page (or a local process racing it) tries against the
// facilities, through the headless application: each attempt is answered
// with a clear error, nothing outside the application's folders is read or
// written, and the process answers the next call.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "headless_process.h"
#include "support/png_files.h"
#include "support/proc_stats.h"

using nlohmann::json;
using nlohmann::ordered_json;
using quorlin::testing::HeadlessProcess;
using quorlin::testing::measured_headless_process;
namespace fs = std::filesystem;

namespace {

// The error text, or the value's JSON (a byte answer's base64 as a string).
std::string answer_text(const ordered_json& answer) {
  if (answer.contains("error")) return answer["error"].get<std::string>();
  return answer.contains("bytes") ? answer["bytes"].dump() : answer["value"].dump();
}

// The process is alive and answers.
void expect_alive(HeadlessProcess& app) { EXPECT_EQ(app.call("plugin:app|name")["value"], "Quorlin"); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- PNG files made by hand ----

std::uint32_t crc32(const std::string& data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// An RGBA PNG whose header says `width` x `height`, carrying `pixels` (one
// row, filter byte included) as a stored zlib block.
std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height, const std::string& row) {
  std::string ihdr = be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : row) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  const auto n = static_cast<std::uint16_t>(row.size());
  std::string zlib = std::string("\x78\x01\x01", 3) + static_cast<char>(n & 0xFF) + static_cast<char>(n >> 8) +
                     static_cast<char>(~n & 0xFF) + static_cast<char>((~n >> 8) & 0xFF) + row + be32((b << 16) | a);
  std::string file = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", zlib) + chunk("IEND", "");
  return {file.begin(), file.end()};
}

// An RGBA PNG of `width` x `height` pixels whose every row is Paeth-filtered
// (the filter slowest to undo) and stored uncompressed in zlib blocks: a
// file that takes its reader a while to decode.
std::string slow_png(std::uint32_t width, std::uint32_t height) {
  std::string row(1, '\x04');
  for (std::uint32_t x = 0; x < width * 4; ++x) row += static_cast<char>((x * 7) & 0xFF);
  std::string rows;
  rows.reserve(std::size_t{height} * row.size());
  for (std::uint32_t y = 0; y < height; ++y) rows += row;
  std::string zlib("\x78\x01", 2);
  for (std::size_t at = 0; at < rows.size();) {
    const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(65535, rows.size() - at));
    zlib += static_cast<char>(at + n == rows.size() ? 1 : 0);
    zlib += {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8), static_cast<char>(~n & 0xFF),
             static_cast<char>((~n >> 8) & 0xFF)};
    zlib.append(rows, at, n);
    at += n;
  }
  std::uint32_t a = 1, b = 0;
  for (std::size_t at = 0; at < rows.size();) {  // Adler-32, reduced every 5552 bytes
    for (const std::size_t end = std::min(rows.size(), at + 5552); at < end; ++at) {
      a += static_cast<unsigned char>(rows[at]);
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  zlib += be32((b << 16) | a);
  const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", zlib) + chunk("IEND", "");
}

}  // namespace

// An image header names its size; the cap refuses from the header, before
// any pixel memory is taken (a file of some 70 bytes claiming 30000 x 30000 used to
// take 3.5 GB first).
TEST(HostilePage, ImagesAreCappedFromTheirHeader) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const std::string pixel = std::string("\x00\x0a\x14\x1e\x28", 5);
  struct Case {
    std::uint32_t width, height;
    std::string expected;  // start of the answer
  };
  const std::string too_large = "failed to decode the image: the image is too large: ";
  const std::vector<Case> cases = {
      {30000, 30000, too_large + "30000x30000 pixels (at most 16384 a side and 64 MiB of pixels)"},
      {16385, 1, too_large + "16385x1 pixels"},
      {1, 16385, too_large + "1x16385 pixels"},
      {4097, 4097, too_large + "4097x4097 pixels"},
      {64, 64, "failed to decode the image: "},  // within the cap: libpng's own answer about the missing data
      {1, 1, "1"},                                // a real image: its resource id
  };
  for (const Case& c : cases) {
    const auto bytes = png(c.width, c.height, pixel);
    auto answer = app.call("plugin:image|from_bytes", {{"bytes", bytes}});
    const std::string got = answer_text(answer);
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.width << "x" << c.height << ": " << got;
    if (c.width == 64) {
      EXPECT_EQ(got.find("too large"), std::string::npos) << got;
    }
  }
  EXPECT_EQ(app.call("plugin:image|rgba", {{"rid", 1}})["bytes"], "ChQeKA==");  // 10, 20, 30, 40
  expect_alive(app);
}

// An image read from a path is a regular file no larger than the pixels it
// may hold: a FIFO planted in the data folder does not block the call.
TEST(HostilePage, ImagePathsAreRegularFilesOfBoundedSize) {
  const fs::path root = fs::temp_directory_path() / ("quorlin-image-paths-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "data");
  const fs::path fifo = root / "data" / "pipe.png", large = root / "data" / "large.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream{large};
  fs::resize_file(large, (std::uintmax_t{64} << 20) + 1);
  {
    HeadlessProcess app(QUORLIN_HEADLESS_BIN, {"--data-root", root.string()});
    EXPECT_EQ(answer_text(app.call("plugin:image|from_path", {{"path", fifo.string()}})),
              "failed to read " + fifo.string() + ": not a file");
    EXPECT_EQ(answer_text(app.call("plugin:image|from_path", {{"path", large.string()}})),
              "failed to read " + large.string() + ": the file is larger than 67108864 bytes");
    expect_alive(app);
    EXPECT_EQ(app.finish(), 0);
  }
  fs::remove_all(root);
}

namespace {

// A picture of 32x32 noisy RGBA pixels carrying an honest text chunk.
std::string honest_picture() {
  namespace pf = quorlin::test_support::png_files;
  pf::Picture p;
  p.width = p.height = 32;
  p.sample = [](std::uint32_t x, std::uint32_t y, int c) { return (x * 37 + y * 11 + static_cast<std::uint32_t>(c) * 101) % 256; };
  p.before_data = pf::chunk("tEXt", std::string("Comment\0", 8) + std::string(4096, 'x'));
  return pf::file(p);
}

std::vector<std::uint8_t> byte_list(const std::string& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

// One file gets one answer whether a page sends its bytes or its path, an
// empty, cut or lying one refused in the program's own words; the honest
// file beside them decodes both ways.
TEST(HostilePage, AnImageFileIsAnsweredAlikeByPathAndByBytes) {
  namespace pf = quorlin::test_support::png_files;
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const std::string honest = honest_picture();
  const std::string refused = "failed to decode the image: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", refused + "the picture is empty"},
      {honest.substr(0, honest.size() - 100), refused + "the picture's file ends before its image data is complete"},
      {pf::huge_claim("zTXt"), refused + "the picture's zTXt chunk claims 1073741823 bytes, more than its file holds"},
      {"this is no image at all", refused + "Not a PNG file"},
      {honest, ""},
  };
  int n = 0;
  for (const auto& [bytes, expected] : cases) {
    const fs::path file = data / ("case" + std::to_string(n++) + ".png");
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string by_path = answer_text(app.call("plugin:image|from_path", {{"path", file.string()}}));
    const std::string by_bytes = answer_text(app.call("plugin:image|from_bytes", {{"bytes", byte_list(bytes)}}));
    if (expected.empty()) {
      EXPECT_EQ(answer_text(app.call("plugin:image|size", {{"rid", std::stoi(by_path)}})), R"({"width":32,"height":32})");
      EXPECT_EQ(app.call("plugin:image|rgba", {{"rid", std::stoi(by_path)}})["bytes"],
                app.call("plugin:image|rgba", {{"rid", std::stoi(by_bytes)}})["bytes"]);
    } else {
      EXPECT_EQ(by_path, expected) << bytes.size();
      EXPECT_EQ(by_bytes, expected) << bytes.size();
    }
  }
  expect_alive(app);
}

// Six 57-byte files, each with one chunk claiming a gigabyte, sent by path
// and by bytes from four windows at once (48 calls): each is refused from
// the chunk's header, and the process does not grow by what the chunks
// claim. Each window then decodes an honest picture with a text chunk.
TEST(HostilePage, ChunksClaimingAGigabyteAreRefusedFromTheirHeaderInEveryWindow) {
  namespace pf = quorlin::test_support::png_files;
  HeadlessProcess app = measured_headless_process(QUORLIN_HEADLESS_BIN);
  const fs::path data = app.root() / "data";
  fs::create_directories(data);
  const std::vector<std::string> types = {"iTXt", "pCAL", "sCAL", "sPLT", "tEXt", "zTXt"};
  for (const std::string& type : types) std::ofstream(data / (type + ".png"), std::ios::binary) << pf::huge_claim(type);
  std::ofstream(data / "honest.png", std::ios::binary) << honest_picture();
  std::vector<std::string> windows = {"main"};
  for (int i = 0; i < 3; ++i) {
    auto opened = app.call("open_focus_window", {{"path", "/notes/" + std::to_string(i + 1)}, {"title", "Notes"}});
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    windows.push_back(opened["value"].get<std::string>());
  }
  const long before_kb = quorlin::test_support::proc_status(app.pid(), "VmHWM");
  std::string lines;
  std::map<int, std::string> expected;
  int id = 1000;
  for (const std::string& window : windows) {
    for (const std::string& type : types) {
      const std::string text =
          "failed to decode the image: the picture's " + type + " chunk claims 1073741823 bytes, more than its file holds";
      const fs::path file = data / (type + ".png");
      lines += json{{"id", id}, {"invoke", "plugin:image|from_path"}, {"window", window}, {"args", {{"path", file.string()}}}}
                   .dump() + "\n";
      expected[id++] = text;
      lines += json{{"id", id}, {"invoke", "plugin:image|from_bytes"}, {"window", window},
                    {"args", {{"bytes", byte_list(pf::huge_claim(type))}}}}
                   .dump() + "\n";
      expected[id++] = text;
    }
  }
  lines.pop_back();
  app.send_text(lines);
  std::map<int, std::string> answers;
  while (answers.size() < expected.size()) {
    auto line = app.read_until([](const ordered_json& l) { return l.contains("id") && l.contains("ok"); });
    ASSERT_FALSE(line.is_null()) << "the process ended";
    if (line["id"].is_number()) answers[line["id"].get<int>()] = answer_text(line);
  }
  EXPECT_EQ(answers, expected);
  EXPECT_LT(quorlin::test_support::proc_status(app.pid(), "VmHWM") - before_kb, 256L * 1024)
      << "what the chunks claimed was allocated";
  for (const std::string& window : windows) {
    auto decoded = app.call("plugin:image|from_path", {{"path", (data / "honest.png").string()}}, window);
    EXPECT_EQ(decoded["ok"], true) << decoded.dump();
  }
  expect_alive(app);
}

// A PNG file is read and decoded off the main thread: a call sent after a
// slow `from_path` is answered before it, and the image then loads whole,
// its size answered for the rid it got.
TEST(HostilePage, ImagePathsAreReadWhileOtherCallsGoOn) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  const fs::path file = app.root() / "data" / "slow.png";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << slow_png(2048, 2048);  // 16 MiB of pixels
  app.send({{"id", 9001}, {"invoke", "plugin:image|from_path"}, {"window", "main"}, {"args", {{"path", file.string()}}}});
  app.send({{"id", 9002}, {"invoke", "plugin:app|version"}, {"window", "main"}, {"args", json::object()}});
  std::vector<ordered_json> answers;
  while (answers.size() < 2) {
    auto line = app.read_until([](const ordered_json& l) { return l.contains("id") && l.contains("ok"); });
    ASSERT_FALSE(line.is_null()) << "the process ended";
    answers.push_back(line);
  }
  EXPECT_EQ(answers[0]["id"], 9002) << "the version waited for the image";
  EXPECT_EQ(answers[0]["ok"], true);
  ASSERT_EQ(answers[1]["ok"], true) << answers[1].dump();
  EXPECT_EQ(answer_text(app.call("plugin:image|size", {{"rid", answers[1]["value"]}})),
            R"({"width":2048,"height":2048})");
  EXPECT_EQ(app.finish(), 0);
}

// Menus that would contain themselves, nest without end or show without end
// are refused when they are built; showing what was built stays safe.
TEST(HostilePage, MenusNeverContainThemselves) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  auto make = [&](const char* kind, json items = nullptr) {
    json options = json::object();
    if (!items.is_null()) options["items"] = items;
    auto answer = app.call("plugin:menu|new", {{"kind", kind}, {"options", options}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["value"][0].get<std::uint64_t>();
  };
  const std::uint64_t root = make("Menu"), a = make("Submenu"), b = make("Submenu"), item = make("MenuItem");
  const std::string itself = "a menu cannot contain itself, directly or through its submenus";
  struct Step {
    const char* command;
    std::uint64_t menu;
    std::vector<std::uint64_t> items;
    std::string expected;  // start of the answer
  };
  const std::vector<Step> steps = {
      {"append", root, {root}, itself},
      {"append", a, {a}, itself},
      {"prepend", a, {item, a}, itself},
      {"append", root, {a}, "null"},
      {"append", a, {b, item}, "null"},
      {"append", b, {root}, itself},  // root > a > b > root
      {"append", b, {a}, itself},     // a > b > a
      {"insert", b, {root}, itself},
      {"append", b, {item}, "null"},  // shared items are fine
      {"append", root, {b}, "null"},  // so are shared submenus
  };
  for (const Step& s : steps) {
    json args = {{"rid", s.menu}, {"items", s.items}};
    if (std::string(s.command) == "insert") args["position"] = 0;
    const std::string got = answer_text(app.call(std::string("plugin:menu|") + s.command, args));
    EXPECT_EQ(got.rfind(s.expected, 0), 0u) << s.command << " " << args.dump() << ": " << got;
  }
  // A new menu holding itself: its id is the next one handed out.
  auto self = app.call("plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"items", {item + 1}}}}});
  EXPECT_EQ(answer_text(self).rfind(itself, 0), 0u) << self.dump();
  EXPECT_EQ(answer_text(app.call("plugin:menu|items", {{"rid", a}})), "[[" + std::to_string(b) + ",\"m" +
                                                                       std::to_string(b) + "\",\"Submenu\"],[" +
                                                                       std::to_string(item) + ",\"m" +
                                                                       std::to_string(item) + "\",\"MenuItem\"]]");
  EXPECT_EQ(app.call("plugin:menu|set_as_app_menu", {{"rid", root}})["ok"], true);
  EXPECT_EQ(app.call("plugin:menu|popup", {{"rid", root}})["ok"], true);

  // Nesting: 16 levels stand, the 17th is refused, built from either end.
  std::vector<std::uint64_t> chain = {make("Menu")};
  for (int level = 2; level <= 17; ++level) {
    const std::uint64_t next = make("Submenu");
    auto answer = app.call("plugin:menu|append", {{"rid", chain.back()}, {"items", {next}}});
    if (level <= 16) {
      EXPECT_EQ(answer["ok"], true) << level << ": " << answer.dump();
      chain.push_back(next);
    } else {
      EXPECT_EQ(answer_text(answer), "menus nest at most 16 levels deep");
    }
  }
  const std::uint64_t top = make("Menu");
  EXPECT_EQ(answer_text(app.call("plugin:menu|append", {{"rid", top}, {"items", {chain.front()}}})),
            "menus nest at most 16 levels deep");
  EXPECT_EQ(app.call("plugin:menu|set_as_app_menu", {{"rid", chain.front()}})["ok"], true);

  // Shared submenus multiply what a menu shows: 64 x 64 items is refused.
  const std::uint64_t wide = make("Submenu", std::vector<std::uint64_t>(64, item));
  const std::uint64_t huge = make("Menu", std::vector<std::uint64_t>(64, wide));
  EXPECT_EQ(answer_text(app.call("plugin:menu|set_as_app_menu", {{"rid", huge}})), "a menu shows at most 512 items");
  EXPECT_EQ(answer_text(app.call("plugin:menu|popup", {{"rid", huge}})), "a menu shows at most 512 items");
  // A menu that is shown cannot grow past it either; it keeps its items.
  // 7 submenus of 1 + 64 items each show 455 items; one more would be 520.
  const std::uint64_t shown = make("Menu", std::vector<std::uint64_t>(7, wide));
  EXPECT_EQ(app.call("plugin:menu|set_as_window_menu", {{"rid", shown}})["ok"], true);
  EXPECT_EQ(answer_text(app.call("plugin:menu|append", {{"rid", shown}, {"items", {wide}}})),
            "a menu shows at most 512 items");
  EXPECT_EQ(app.call("plugin:menu|items", {{"rid", shown}})["value"].size(), 7u);
  expect_alive(app);
}

// Menus built from many references: a page's 20,000 references to one item
// in one call are taken in time linear in them (this used to hold the main
// thread for seconds), and the links a menu keeps to what holds it stay
// exact however often one submenu is referenced.
TEST(HostilePage, MenusOfManyReferencesAreBuiltInOneStep) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  auto make = [&](const char* kind, json items = nullptr) {
    json options = json::object();
    if (!items.is_null()) options["items"] = items;
    auto answer = app.call("plugin:menu|new", {{"kind", kind}, {"options", options}});
    EXPECT_EQ(answer["ok"], true) << answer.dump().substr(0, 200);
    return answer["value"][0].get<std::uint64_t>();
  };
  constexpr std::size_t kMany = 20000;
  const std::uint64_t item = make("MenuItem");
  const std::uint64_t sub = make("Submenu", std::vector<std::uint64_t>(kMany, item));
  for (const char* command : {"append", "prepend"}) {
    auto answer = app.call(std::string("plugin:menu|") + command,
                           {{"rid", sub}, {"items", std::vector<std::uint64_t>(kMany, item)}});
    EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump().substr(0, 200);
  }
  EXPECT_EQ(app.call("plugin:menu|items", {{"rid", sub}})["value"].size(), 3 * kMany);
  expect_alive(app);

  // `sub` in `top` 20,000 times: `top` cannot go into `sub` while one of
  // them is left, and can once the last is gone.
  const std::uint64_t top = make("Submenu", std::vector<std::uint64_t>(kMany, sub));
  const std::string itself = "a menu cannot contain itself, directly or through its submenus";
  auto put_top_in_sub = [&] {
    return answer_text(app.call("plugin:menu|append", {{"rid", sub}, {"items", {top}}}));
  };
  EXPECT_EQ(put_top_in_sub().rfind(itself, 0), 0u);
  EXPECT_EQ(app.call("plugin:menu|remove_at", {{"rid", top}, {"position", 0}})["ok"], true);
  EXPECT_EQ(put_top_in_sub().rfind(itself, 0), 0u);
  // Into an outer menu many times over, a check from below walks each holder once.
  const std::uint64_t outer = make("Menu", std::vector<std::uint64_t>(kMany, top));
  auto appended = app.call("plugin:menu|append", {{"rid", sub}, {"items", std::vector<std::uint64_t>(kMany, item)}});
  EXPECT_EQ(appended["ok"], true) << appended.dump().substr(0, 200);
  EXPECT_EQ(answer_text(app.call("plugin:menu|append", {{"rid", sub}, {"items", {outer}}})).rfind(itself, 0), 0u);
  EXPECT_EQ(app.call("plugin:menu|remove", {{"rid", top}, {"item", sub}})["ok"], true);
  EXPECT_EQ(app.call("plugin:menu|items", {{"rid", top}})["value"].size(), 0u);
  EXPECT_EQ(put_top_in_sub(), "null");
  EXPECT_EQ(app.call("plugin:menu|items", {{"rid", sub}})["value"].size(), 4 * kMany + 1);
  expect_alive(app);
  EXPECT_EQ(app.finish(), 0);
}

// What a page's menus hold is held of the page-memory budget: a page that
// fills menu after menu it never shows with the most references to one item
// a menu may hold is refused once its menus hold what the budget allows
// (before the call's references are looked up), the process stays within a
// few hundred MiB, and other calls are answered in between. Closing the
// menus gives their memory back, and ordinary menus are built as before.
TEST(HostilePage, MenuReferencesAreHeldWithinThePageBudget) {
  HeadlessProcess app = measured_headless_process(QUORLIN_HEADLESS_BIN);
#ifdef __SANITIZE_ADDRESS__
  const long grown_kb = 640L * 1024;  // the sanitizer's shadow and redzones count too
#else
  const long grown_kb = 384L * 1024;
#endif
  auto make = [&](const char* kind, json items = nullptr, const char* text = "") {
    json options = {{"text", text}};
    if (!items.is_null()) options["items"] = items;
    auto answer = app.call("plugin:menu|new", {{"kind", kind}, {"options", options}});
    EXPECT_EQ(answer["ok"], true) << answer.dump().substr(0, 200);
    return answer["value"][0].get<std::uint64_t>();
  };
  const std::uint64_t item = make("MenuItem");
  const long before_kb = quorlin::test_support::proc_status(app.pid(), "VmHWM");
  // 80 bytes a reference: the budget takes between 25 and 26 full menus.
  const json most = std::vector<std::uint64_t>(131072, item);
  auto fill = [&](std::vector<std::uint64_t>& menus, int count) {
    std::vector<std::string> answers;
    for (int i = 0; i < count; ++i) {
      menus.push_back(make("Menu"));
      const std::string append = json{{"id", "many"}, {"invoke", "plugin:menu|append"}, {"window", "main"},
                                      {"args", {{"rid", menus.back()}, {"items", most}}}}.dump();
      app.send_text(append);
      auto answer = app.read_until([](const ordered_json& l) { return l.contains("id") && l["id"] == "many"; });
      answers.push_back(answer_text(answer));
      expect_alive(app);
    }
    return answers;
  };
  std::vector<std::uint64_t> hidden;
  const std::vector<std::string> answers = fill(hidden, 32);
  EXPECT_EQ(answers[0], "null");
  EXPECT_EQ(answers.back().rfind("plugin:menu|append needs ", 0), 0u) << answers.back();
  EXPECT_LT(quorlin::test_support::proc_status(app.pid(), "VmHWM") - before_kb, grown_kb)
      << "what four million references make the process hold";

  // Closed, the menus give their share back: as many references are taken again.
  for (std::uint64_t menu : hidden) ASSERT_EQ(app.call("plugin:resources|close", {{"rid", menu}})["ok"], true);
  std::vector<std::uint64_t> again;
  for (const std::string& answer : fill(again, 8)) EXPECT_EQ(answer, "null");
  for (std::uint64_t menu : again) ASSERT_EQ(app.call("plugin:resources|close", {{"rid", menu}})["ok"], true);

  // An ordinary menu bar: 300 items of their own, and one submenu of 20
  // items that five menus share.
  std::vector<std::uint64_t> own;
  for (int i = 0; i < 300; ++i) own.push_back(make("MenuItem", nullptr, "an item"));
  std::vector<std::uint64_t> shared_items;
  for (int i = 0; i < 20; ++i) shared_items.push_back(make("MenuItem", nullptr, "shared"));
  const std::uint64_t shared = make("Submenu", shared_items, "Shared");
  std::vector<std::uint64_t> bar_items;
  for (int i = 0; i < 5; ++i) bar_items.push_back(make("Submenu", std::vector<std::uint64_t>{shared}, "Menu"));
  const std::uint64_t bar = make("Menu", bar_items);
  EXPECT_EQ(app.call("plugin:menu|append", {{"rid", bar}, {"items", own}})["ok"], true);
  EXPECT_EQ(app.call("plugin:menu|set_as_app_menu", {{"rid", bar}})["ok"], true);
  auto listed = app.call("plugin:menu|items", {{"rid", bar}});
  ASSERT_EQ(listed["ok"], true) << answer_text(listed);
  ASSERT_EQ(listed["value"].size(), 305u);
  EXPECT_EQ(listed["value"][0], json::array({bar_items[0], "m" + std::to_string(bar_items[0]), "Submenu"}));
  EXPECT_EQ(listed["value"][304], json::array({own.back(), "m" + std::to_string(own.back()), "MenuItem"}));
  EXPECT_EQ(app.finish(), 0);
}

// Long menu calls leave the main thread free. A call that would make a menu
// hold more than 131072 references is refused with that limit however many
// it carries (the references are counted before the arguments are
// converted), and the list of a long menu is written off the main thread
// from a copy taken when it was asked for: a call sent right after it is
// answered first, changes made meanwhile are not in it, and the menu may
// even be closed. An honest menu of 80,001 references is built in one call
// and listed exactly, and a menu may be filled to the limit in one call.
TEST(HostilePage, LongMenuCallsLeaveTheMainThreadFree) {
  HeadlessProcess app = measured_headless_process(QUORLIN_HEADLESS_BIN);
  auto make = [&](const char* kind, json options) {
    auto answer = app.call("plugin:menu|new", {{"kind", kind}, {"options", options}});
    EXPECT_EQ(answer["ok"], true) << answer.dump().substr(0, 200);
    return answer["value"][0].get<std::uint64_t>();
  };
  const std::vector<std::uint64_t> kinds = {make("MenuItem", {{"id", "open"}}), make("Check", json::object()),
                                            make("Predefined", {{"item", "Separator"}})};
  const std::uint64_t menu = make("Menu", json::object());
  auto refs = [&](std::size_t n) {
    std::vector<std::uint64_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = kinds[i % kinds.size()];
    return out;
  };

  const std::string limit = "a menu holds at most 131072 items";
  struct Case {
    std::string command;
    json args;
    std::string expected;  // start of the answer
  };
  const std::vector<Case> cases = {
      {"append", {{"rid", menu}, {"items", refs(1000000)}}, limit + " (0 held, 1000000 more given)"},
      {"prepend", {{"rid", menu}, {"items", refs(131073)}}, limit + " (0 held, 131073 more given)"},
      {"insert", {{"rid", menu}, {"items", refs(131073)}, {"position", 0}}, limit},
      {"new", {{"kind", "Submenu"}, {"options", {{"items", refs(131073)}}}}, limit + " (0 held, 131073 more given)"},
      {"append", {{"rid", menu}, {"items", refs(131000)}}, "null"},
      {"prepend", {{"rid", menu}, {"items", refs(73)}}, limit + " (131000 held, 73 more given)"},
      {"insert", {{"rid", menu}, {"items", refs(72)}, {"position", 5}}, "null"},
      {"append", {{"rid", menu}, {"items", refs(1)}}, limit + " (131072 held, 1 more given)"},
  };
  for (const Case& c : cases) {
    const std::string got = answer_text(app.call("plugin:menu|" + c.command, c.args));
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.command << ": " << got.substr(0, 200);
  }
  const std::uint64_t honest = make("Submenu", {{"items", refs(80001)}});
  auto listed = app.call("plugin:menu|items", {{"rid", honest}});
  ASSERT_EQ(listed["ok"], true) << answer_text(listed);
  const std::vector<ordered_json> shown = {ordered_json::array({kinds[0], "open", "MenuItem"}),
                                           ordered_json::array({kinds[1], "m" + std::to_string(kinds[1]), "Check"}),
                                           ordered_json::array({kinds[2], "m" + std::to_string(kinds[2]), "Predefined"})};
  ordered_json expected = ordered_json::array();
  for (std::size_t i = 0; i < 80001; ++i) expected.push_back(shown[i % 3]);
  EXPECT_EQ(listed["value"], expected);
  EXPECT_EQ(app.call("plugin:menu|items", {{"rid", menu}})["value"].size(), 131072u);

  // The list of a long menu, then at once a call on the main thread and
  // changes to the menu: the call is answered before the list, which is the
  // menu as it was asked for.
  const std::string long_id = "item-" + std::string(59, 'x');
  const std::uint64_t wide = make("MenuItem", {{"id", long_id}});
  const std::uint64_t long_menu = make("Menu", {{"items", std::vector<std::uint64_t>(131072, wide)}});
  auto line = [](const char* id, const char* command, json args) {
    return json{{"id", id}, {"invoke", command}, {"window", "main"}, {"args", std::move(args)}}.dump();
  };
  app.send_text(line("list", "plugin:menu|items", {{"rid", long_menu}}) + "\n" +
                line("version", "plugin:app|version", json::object()) + "\n" +
                line("shrink", "plugin:menu|remove_at", {{"rid", long_menu}, {"position", 0}}) + "\n" +
                line("close", "plugin:resources|close", {{"rid", long_menu}}));
  std::vector<std::string> order;
  ordered_json list;
  while (order.size() < 4) {
    auto answer = app.read_until([](const ordered_json& l) { return l.contains("id") && l.contains("ok"); });
    ASSERT_FALSE(answer.is_null());
    order.push_back(answer["id"].get<std::string>());
    EXPECT_EQ(answer["ok"], true) << order.back() << ": " << answer.dump().substr(0, 200);
    if (order.back() == "list") list = std::move(answer);
  }
  EXPECT_LT(std::find(order.begin(), order.end(), "version"), std::find(order.begin(), order.end(), "list"))
      << "the list was answered before a call sent after it";
  ASSERT_EQ(list["value"].size(), 131072u);
  EXPECT_EQ(list["value"][0], ordered_json::array({wide, long_id, "MenuItem"}));
  EXPECT_EQ(list["value"][131071], ordered_json::array({wide, long_id, "MenuItem"}));
  expect_alive(app);
  EXPECT_EQ(app.finish(), 0);
}

// An item's text is bounded: a text past the bound is refused when the item
// is made or its text set, one at the bound is kept whole, and a shown menu
// of many references to such an item leaves the main thread free.
TEST(HostilePage, MenuItemTextsAreBounded) {
  HeadlessProcess app = measured_headless_process(QUORLIN_HEADLESS_BIN);
  const std::string longest(4096, 'x'), longer(4097, 'x');
  const std::string refused = "a menu item's text may be at most 4096 bytes (4097 given)";
  auto made = app.call("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", longest}}}});
  ASSERT_EQ(made["ok"], true) << answer_text(made);
  const std::uint64_t item = made["value"][0].get<std::uint64_t>();
  struct Case {
    std::string command;
    json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"new", {{"kind", "MenuItem"}, {"options", {{"text", longer}}}}, refused},
      {"new", {{"kind", "Check"}, {"options", {{"text", std::string(1 << 20, 'y')}}}},
       "a menu item's text may be at most 4096 bytes (1048576 given)"},
      {"set_text", {{"rid", item}, {"text", longer}}, refused},
      {"set_text", {{"rid", item}, {"text", "Open \u00e9"}}, "null"},
      {"set_text", {{"rid", item}, {"text", longest}}, "null"},
      {"text", {{"rid", item}}, json(longest).dump()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer_text(app.call("plugin:menu|" + c.command, c.args)).substr(0, 200), c.expected.substr(0, 200))
        << c.command;
  }
  // Ids and accelerators are bounded as texts are, the honest ones kept
  // whole; so are a tray icon's texts.
  const std::string longest_id(4096, 'i'), longest_key(256, 'k');
  auto with_id = app.call("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", longest_id}, {"accelerator", longest_key}}}});
  ASSERT_EQ(with_id["ok"], true) << answer_text(with_id);
  EXPECT_EQ(with_id["value"][1], longest_id);
  const std::vector<Case> bounds = {
      {"menu|new", {{"kind", "MenuItem"}, {"options", {{"id", std::string(4097, 'i')}}}},
       "a menu item's id may be at most 4096 bytes (4097 given)"},
      {"menu|new", {{"kind", "Check"}, {"options", {{"accelerator", std::string(257, 'k')}}}},
       "a menu item's accelerator may be at most 256 bytes (257 given)"},
      {"menu|set_accelerator", {{"rid", item}, {"accelerator", std::string(257, 'k')}},
       "a menu item's accelerator may be at most 256 bytes (257 given)"},
      {"menu|set_accelerator", {{"rid", item}, {"accelerator", longest_key}}, "null"},
      {"menu|set_accelerator", {{"rid", item}, {"accelerator", nullptr}}, "null"},
      {"tray|new", {{"options", {{"id", std::string(4097, 't')}}}}, "a tray icon's id may be at most 4096 bytes (4097 given)"},
      {"tray|new", {{"options", {{"tooltip", std::string(4097, 't')}}}},
       "a tray icon's tooltip may be at most 4096 bytes (4097 given)"},
      {"tray|new", {{"options", {{"title", std::string(4097, 't')}}}},
       "a tray icon's title may be at most 4096 bytes (4097 given)"},
  };
  for (const Case& c : bounds) {
    EXPECT_EQ(answer_text(app.call("plugin:" + c.command, c.args)).substr(0, 200), c.expected.substr(0, 200))
        << c.command;
  }
  auto icon = app.call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  ASSERT_EQ(icon["ok"], true) << answer_text(icon);
  auto tray = app.call("plugin:tray|new", {{"options", {{"id", std::string(4096, 't')}, {"icon", icon["value"]},
                                                        {"title", std::string(4096, 'u')}}}});
  ASSERT_EQ(tray["ok"], true) << answer_text(tray);
  EXPECT_EQ(answer_text(app.call("plugin:tray|set_title", {{"rid", tray["value"][0]}, {"title", std::string(4097, 'u')}})),
            "a tray icon's title may be at most 4096 bytes (4097 given)");
  EXPECT_EQ(answer_text(app.call("plugin:tray|set_title", {{"rid", tray["value"][0]}, {"title", "Quorlin"}})), "null");
  // Items with an id of 2 MiB, and with such an accelerator: refused, the
  // process holds none of them (32 accepted would hold some 64 MiB).
  const long before_large = quorlin::test_support::proc_status(app.pid(), "VmRSS");
  const std::string two_mib(2 << 20, 'z');
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(answer_text(app.call("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", two_mib}}}})),
              "a menu item's id may be at most 4096 bytes (2097152 given)");
    EXPECT_EQ(answer_text(app.call("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"accelerator", two_mib}}}})),
              "a menu item's accelerator may be at most 256 bytes (2097152 given)");
  }
  EXPECT_LT(quorlin::test_support::proc_status(app.pid(), "VmRSS") - before_large, 32L * 1024) << "kB";
  auto menu = app.call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", std::vector<std::uint64_t>(512, item)}}}});
  ASSERT_EQ(menu["ok"], true) << answer_text(menu);
  const std::uint64_t rid = menu["value"][0].get<std::uint64_t>();
  EXPECT_EQ(app.call("plugin:menu|set_as_window_menu", {{"rid", rid}})["ok"], true);
  EXPECT_EQ(app.call("plugin:menu|popup", {{"rid", rid}})["ok"], true);
  EXPECT_EQ(app.call("plugin:menu|set_text", {{"rid", item}, {"text", "Open"}})["ok"], true);
  expect_alive(app);
  EXPECT_LE(quorlin::test_support::proc_status(app.pid(), "VmHWM"), 512 * 1024) << "kB";
  EXPECT_EQ(app.finish(), 0);
}

// Numbers at the edges of their types from a page or from the protocol:
// positions and sizes stay at their limits instead of wrapping (an
// overflow would end the sanitizer build), and a clock step the clock
// cannot take is refused.
TEST(HostilePage, ExtremePositionsSizesAndClockStepsStayInRange) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  struct Step {
    json request;          // a call ("invoke") or a protocol line
    std::string expected;  // start of the answer: the call's value or error, else the whole line
  };
  auto call = [](const std::string& name, json args = json::object()) {
    return json{{"invoke", "plugin:window|" + name}, {"args", std::move(args)}};
  };
  auto physical = [](std::int64_t x, std::int64_t y) { return json{{"value", {{"type", "Physical"}, {"x", x}, {"y", y}}}}; };
  auto logical = [](double x, double y) { return json{{"value", {{"type", "Logical"}, {"x", x}, {"y", y}}}}; };
  auto resized = [](json size) {
    return json{{"window_event", {{"window", "main"}, {"event", "resized"}, {"size", std::move(size)}}}};
  };
  const std::string max_position = R"({"x":2147483647,"y":2147483647})";
  const std::string max_size = R"({"width":4294967295,"height":4294967295})";
  const std::string clock_refusal = R"({"error":"`advance_ms` )";
  const std::vector<Step> steps = {
      {call("set_position", physical(2147483647, 2147483647)), "null"},
      {call("outer_position"), max_position},
      {call("inner_position"), max_position},
      {call("set_position", logical(1e300, 1e300)), "null"},
      {call("inner_position"), max_position},
      {call("set_position", physical(2147483648, 0)), "invalid args `value`"},
      {call("set_position", physical(-2147483648, -2147483648)), "null"},
      {call("outer_position"), R"({"x":-2147483648,"y":-2147483648})"},
      {call("current_monitor"), "null"},
      {resized({4294967295u, 4294967295u}), R"({"window_event":"resized")"},
      {call("inner_size"), max_size},
      {call("outer_size"), max_size},
      {resized({4294967296u, 1}), R"({"error":"`resized` needs)"},
      {json{{"monitors", {{{"position", {2147483647, -2147483648}}, {"size", {4294967295u, 4294967295u}},
                           {"scaleFactor", 1e300}}}}},
       R"({"monitors":1})"},
      {call("available_monitors"), R"([{"name":"HEADLESS-1","position":{"x":2147483647,"y":-2147483648})"},
      {json{{"invoke", "plugin:window|monitor_from_point"}, {"args", {{"x", 2147483647}, {"y", 0}}}},
       R"({"name":"HEADLESS-1")"},
      {json{{"advance_ms", 9223372036854775807}}, clock_refusal},
      {json{{"advance_ms", 18446744073709551615u}}, clock_refusal},
      {json{{"advance_ms", -1}}, R"({"error":"`advance_ms` must not be negative"})"},
      {json{{"advance_ms", 3155760000001}}, clock_refusal},  // a century and a millisecond
      {json{{"advance_ms", 1000}}, R"({"advanced_ms":1000})"},
  };
  for (const Step& step : steps) {
    std::string got;
    if (step.request.contains("invoke")) {
      got = answer_text(app.call_request(step.request));
    } else {
      app.send(step.request);
      got = app.read_until([](const ordered_json& line) {
                  return !line.contains("log") && !line.contains("event") && !line.contains("menu");
                }).dump();
    }
    EXPECT_EQ(got.substr(0, step.expected.size()), step.expected) << step.request.dump() << " answered " << got;
  }
  expect_alive(app);
  EXPECT_EQ(app.finish(), 0);
}

// A data root reached through a symbolic link (a home folder at /var/home
// with /home linking to it): the folders answer under either spelling, and
// what the scope refuses stays refused under both.
// What a window's pages held goes with the window: a page that later gets the
// same label cannot reach it, and the memory is given back.
TEST(HostilePage, ResourcesGoWithTheirWindow) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  auto opened = app.call("open_focus_window", {{"path", "/notes/1"}, {"title", "Notes"}});
  ASSERT_EQ(opened["value"], "focus-0") << opened.dump();
  const nlohmann::json pixel = {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}};
  auto kept = app.call("plugin:image|new", pixel, "main");
  auto dropped = app.call("plugin:image|new", pixel, "focus-0");
  ASSERT_EQ(kept["ok"], true) << kept.dump();
  ASSERT_EQ(dropped["ok"], true) << dropped.dump();
  EXPECT_EQ(app.call("plugin:image|rgba", {{"rid", dropped["value"]}}, "focus-0")["bytes"], "AQIDBA==");  // 1 to 4
  app.send({{"window_event", {{"window", "focus-0"}, {"event", "close_requested"}}}});
  ASSERT_FALSE(app.read_until([](const auto& line) { return line.contains("window_event"); }).is_null());
  EXPECT_EQ(answer_text(app.call("plugin:image|rgba", {{"rid", dropped["value"]}}, "focus-0")),
            "resource id " + dropped["value"].dump() + " is invalid");
  EXPECT_EQ(app.call("plugin:image|rgba", {{"rid", kept["value"]}}, "main")["bytes"], "AQIDBA==");
  EXPECT_EQ(app.finish(), 0);
}

TEST(HostilePage, DataRootReachedThroughALink) {
  const fs::path base = fs::temp_directory_path() / ("quorlin-linked-root-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "var-home");
  fs::create_symlink(base / "var-home", base / "home");
  {
    HeadlessProcess app(QUORLIN_HEADLESS_BIN, {"--data-root", (base / "home" / "root").string()});
    expect_alive(app);
    const fs::path linked = base / "home" / "root", real = base / "var-home" / "root";
    fs::create_directories(real / "local-data" / "EBWebView");
    std::ofstream(real / "local-data" / "EBWebView" / "Cookies") << "cookies";
    for (const fs::path& data : {linked / "data", real / "data"}) {
      const std::string name = data == linked / "data" ? "linked" : "real";
      const std::string dir = (data / name).string(), file = (data / name / "a.txt").string();
      struct Case {
        const char* key;
        json args;
        std::string expected;
      };
      const std::vector<Case> cases = {
          {"fs|mkdir", {{"path", dir}, {"options", {{"recursive", true}}}}, "null"},
          {"fs|write_file", {{"path", file}, {"data", {104, 105}}}, "null"},
          {"fs|exists", {{"path", file}}, "true"},
          {"fs|read_text_file", {{"path", file}}, R"("hi")"},
          {"fs|read_dir", {{"path", dir}}, R"([{"name":"a.txt","isDirectory":false,"isFile":true,"isSymlink":false}])"},
          {"fs|write_file", {{"path", name + "/b.txt"}, {"data", {111}}, {"options", {{"baseDir", "AppData"}}}}, "null"},
          {"fs|read_file", {{"path", (data / name / "b.txt").string()}}, R"("bw==")"},
      };
      for (const Case& c : cases) {
        const std::string got = answer_text(app.call(std::string("plugin:") + c.key, c.args));
        EXPECT_EQ(got, c.expected) << c.key << " " << c.args.dump();
      }
    }
    for (const fs::path& root : {linked, real}) {
      const std::string cookies = (root / "local-data" / "EBWebView" / "Cookies").string();
      EXPECT_EQ(answer_text(app.call("plugin:fs|read_file", {{"path", cookies}})), "forbidden path: " + cookies);
      const std::string outside = (root / "elsewhere.txt").string();
      EXPECT_EQ(answer_text(app.call("plugin:fs|write_file", {{"path", outside}, {"data", {1}}})),
                "forbidden path: " + outside);
    }
    EXPECT_FALSE(fs::exists(real / "elsewhere.txt"));
  }
  fs::remove_all(base);
}

// A local process swaps a folder of the data root for a link out of it and
// back while the page reads and writes below it: nothing outside is read or
// written (before, about a quarter of such reads and writes escaped).
TEST(HostilePage, AFolderSwappedForALinkNeverLeadsOut) {
  HeadlessProcess app(QUORLIN_HEADLESS_BIN);
  expect_alive(app);
  const fs::path data = app.root() / "data", outside = app.root() / "outside";
  fs::create_directories(data / "sub");
  fs::create_directories(outside);
  std::ofstream(data / "sub" / "f.txt") << "inside";
  std::ofstream(outside / "f.txt") << "outside";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path sub = data / "sub", kept = data / "sub-kept";
    while (!stop.load()) {
      if (::rename(sub.c_str(), kept.c_str()) != 0) continue;
      (void)::symlink(outside.c_str(), sub.c_str());
      (void)::unlink(sub.c_str());
      (void)::rename(kept.c_str(), sub.c_str());
    }
  });
  const std::string file = (data / "sub" / "f.txt").string();
  int escapes = 0;
  for (int i = 0; i < 1500; ++i) {
    auto read = app.call("plugin:fs|read_text_file", {{"path", file}});
    escapes += read["value"] == "outside" ? 1 : 0;
    const std::string written = (data / "sub" / ("w" + std::to_string(i % 8))).string();
    app.call(i % 2 == 0 ? "plugin:fs|write_file" : "plugin:fs|exists", {{"path", written}, {"data", {119}}});
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(escapes, 0);
  for (const auto& e : fs::directory_iterator(outside)) EXPECT_EQ(e.path().filename(), "f.txt");
  EXPECT_EQ(slurp(outside / "f.txt"), "outside");
  expect_alive(app);
}
