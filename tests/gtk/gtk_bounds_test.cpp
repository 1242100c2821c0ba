// The bridge's bounds in the real window, counted in bytes of UTF-8 on every
// path: command names and arguments at each bound and one past it, in ASCII
// and in characters of two, three and four bytes, through the transport's
// messages, its POST path and straight on the bridge's channel; refusals
// repeat the same short prefix, cut between characters, wherever they come
// from. Large arguments travel off the main thread, and arguments that
// count few UTF-16 units but many bytes are refused in the page.
#include "gtk_bridge_fixture.h"

#include <jsc/jsc.h>

#include "platform/bridge_bounds.h"

namespace quorlin {
namespace {

using platform::kArgsMaxBytes;
using platform::kCommandMaxBytes;
using platform::kMessageArgsMaxBytes;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A character of each width, as UTF-8 and as a JavaScript string literal.
struct Glyph {
  const char* name;
  std::string utf8;
  const char* js;
};
const Glyph kGlyphs[] = {
    {"ASCII", "x", "\"x\""},
    {"two bytes", "\xC3\xA9", "\"\\u00e9\""},
    {"three bytes", "\xE2\x82\xAC", "\"\\u20ac\""},
    {"four bytes", "\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
};

std::string repeat(const std::string& text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

// The JavaScript of a string of `bytes` bytes of UTF-8: as many of `glyph`
// as fit, then ASCII "x" to the size.
std::string js_text_of(const Glyph& glyph, std::size_t bytes) {
  const std::size_t n = bytes / glyph.utf8.size();
  return fmt::format("({}).repeat({}) + \"x\".repeat({})", glyph.js, n, bytes - n * glyph.utf8.size());
}

class GtkBoundsTest : public GtkBridgeTest {
 protected:
  // Opens the window and gives its page `__straight` (kStraightScript) and
  // `__call(cmd, args, payload)`: the transport's answer as {value}, or its
  // refusal.
  WebKitWebView* open_page() {
    WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
    (void)run_in_page(view, kStraightScript);
    (void)run_in_page(view, R"JS(
      window.__call = async (cmd, args, payload) => {
        try { return {value: await window.__QUORLIN_IPC__.invoke(cmd, args, payload)}; }
        catch (e) { return String(e); }
      };
      return null;)JS");
    return view;
  }
};

// Command names at the bound (read and looked up: the router does not know
// them, and names them whole) and one byte past it (refused unread, with
// the echo), through the transport's messages, its POST path (a call with
// more than 64 KiB of bytes) and straight on the channel; refusals of the
// front door and of the POST path for a wrong key repeat the same echo.
TEST_F(GtkBoundsTest, CommandNamesAreBoundedAndEchoedInBytesOnEveryPath) {
  WebKitWebView* view = open_page();
  for (const Glyph& glyph : kGlyphs) {
    const std::size_t n = kCommandMaxBytes / glyph.utf8.size();
    const std::string at = repeat(glyph.utf8, n) + std::string(kCommandMaxBytes - n * glyph.utf8.size(), 'x');
    const std::string past = at + "x";
    const std::string at_js = js_text_of(glyph, kCommandMaxBytes);
    const std::string past_js = at_js + " + \"x\"";
    // The issue's 200 characters, and the echo every refusal repeats.
    const std::string long_js = fmt::format("({}).repeat(200)", glyph.js);
    const std::string echoed = repeat(glyph.utf8, 64 / glyph.utf8.size()) + "\u2026";
    const std::string named_200 = 200 * glyph.utf8.size() > kCommandMaxBytes ? echoed : repeat(glyph.utf8, 200);
    const std::string past_echo = platform::echo(past);
    struct Row {
      std::string what, script, expected;
    };
    const std::vector<Row> rows = {
        {"message at the bound", fmt::format("return await __call({}, {{}});", at_js), "Command " + at + " not found"},
        {"message one past", fmt::format("return await __call({}, {{}});", past_js),
         "Command " + past_echo + " not found"},
        {"message of 200", fmt::format("return await __call({}, {{}});", long_js), "Command " + named_200 + " not found"},
        {"POST at the bound", fmt::format("return await __call({}, {{}}, new Uint8Array(65537));", at_js),
         "Command " + at + " not found"},
        {"POST one past", fmt::format("return await __call({}, {{}}, new Uint8Array(65537));", past_js),
         "Command " + past_echo + " not found"},
        {"POST of 200", fmt::format("return await __call({}, {{}}, new Uint8Array(65537));", long_js),
         "Command " + named_200 + " not found"},
        {"channel one past",
         fmt::format("const c = {}; return await __straight(c.length + \" 2 -\", c + \"{{}}\");", past_js),
         "Command " + past_echo + " not found"},
        {"POST with a wrong key",
         fmt::format(R"JS(const reply = await fetch("/__quorlin__/call", {{method: "POST", body: new Uint8Array(8),
              headers: {{"X-Quorlin-Key": "guess", "X-Quorlin-Command": encodeURIComponent({}),
                         "X-Quorlin-Bytes-Length": "8"}}}});
            return JSON.parse(await reply.text()).error;)JS",
                     long_js),
         "Command " + echoed + " not allowed by ACL"},
    };
    for (const Row& row : rows) {
      auto got = run_in_page(view, row.script);
      ASSERT_TRUE(got.has_value()) << glyph.name << ": " << row.what;
      EXPECT_EQ(*got, row.expected) << glyph.name << ": " << row.what;
    }
    // The front door's own refusal, for a message from the bridge's world
    // without the key.
    auto door = run_in_page(view, fmt::format(R"JS(
        const reply = JSON.parse(await window.webkit.messageHandlers.quorlin.postMessage(
            {{key: "guess", cmd: {}, origin: location.origin, args: "{{}}"}}));
        return reply.error;)JS", long_js), std::chrono::seconds(60), platform::gtk::kBridgeWorld);
    ASSERT_TRUE(door.has_value()) << glyph.name;
    EXPECT_EQ(*door, "Command " + echoed + " not allowed by ACL") << glyph.name;
  }
  (void)windows().destroy("main");
}

// Arguments at a message's share (answered as a message) and one byte past
// it (the transport sends them as a POST: answered too; straight on the
// channel the bridge refuses them), and at the bound of all calls (answered
// through the POST path) and one byte past it (refused in the page): in
// bytes of UTF-8 for every width. The arguments are `{"pad":TEXT}`.
TEST_F(GtkBoundsTest, ArgumentsAreMeasuredInBytesOfUtf8OnEveryPath) {
  WebKitWebView* view = open_page();
  auto version = run_in_page(view, "return await window.__QUORLIN__.app.getVersion();");
  ASSERT_TRUE(version.has_value() && version->is_string());
  const nlohmann::json answered = {{"value", *version}};
  const std::size_t wrapping = std::string_view("{\"pad\":\"\"}").size();
  const std::size_t held_before = platform::page_memory().in_use();
  for (const Glyph& glyph : kGlyphs) {
    struct Row {
      std::string what, script;
      nlohmann::json expected;
    };
    const auto args = [&](std::size_t bytes) {
      return fmt::format("{{pad: {}}}", js_text_of(glyph, bytes - wrapping));
    };
    const auto straight = [&](std::size_t bytes) {
      return fmt::format(R"JS(const a = JSON.stringify({});
          return await __straight("18 " + a.length + " -", "plugin:app|version" + a);)JS",
                         args(bytes));
    };
    std::vector<Row> rows = {
        {"a message's share", fmt::format("return await __call(\"plugin:app|version\", {});", args(kMessageArgsMaxBytes)),
         answered},
        {"one past a message's share",
         fmt::format("return await __call(\"plugin:app|version\", {});", args(kMessageArgsMaxBytes + 1)), answered},
        {"a message's share on the channel", straight(kMessageArgsMaxBytes), answered},
        {"one past a message's share on the channel", straight(kMessageArgsMaxBytes + 1),
         "the arguments of plugin:app|version are larger than 1048576 bytes"},
        {"one past the bound",
         fmt::format("return await __call(\"plugin:app|version\", {});", args(kArgsMaxBytes + 1)),
         "the arguments of plugin:app|version are larger than 67108864 bytes"},
    };
    // 64 MiB of arguments a call of each width (under AddressSanitizer two).
    if (!kSanitized || glyph.utf8.size() % 2 == 1) {
      rows.push_back({"the bound", fmt::format("return await __call(\"plugin:app|version\", {});", args(kArgsMaxBytes)),
                      answered});
    }
    for (const Row& row : rows) {
      auto got = run_in_page(view, row.script, std::chrono::seconds(120));
      ASSERT_TRUE(got.has_value()) << glyph.name << ": " << row.what;
      EXPECT_EQ(*got, row.expected) << glyph.name << ": " << row.what;
    }
  }
  EXPECT_TRUE(pump_until([&] { return platform::page_memory().in_use() <= held_before; }));
  (void)windows().destroy("main");
}

// A call with 64 MiB of argument text less 64 bytes is answered without
// converting the text on the main thread (it travels as a POST body, read
// and parsed on a worker) while another window keeps calling; 64 Mi "€"
// (192 MiB of UTF-8 in 64 Mi UTF-16 units) are refused in the page, before
// anything reaches the UI process. The UI process holds the arguments
// twice at most (the text and its tree, then the tree and the arguments'
// own), beside WebKit's copies of the request's body (measured: 64 MiB
// held, and 64 MiB more for a second or so before it is given back); in
// all 195-260 MiB, where the message path grew 292-320 MiB. Under
// AddressSanitizer the call is 8 MiB, through the same path.
TEST_F(GtkBoundsTest, LargeArgumentsTravelOffTheMainThreadAndManyBytesAreRefusedInThePage) {
  WebKitWebView* view = open_page();
  WebKitWebView* other = open("main-watch", platform::WebviewUrl::app("/fixture/page.html"));
  const std::size_t size = kSanitized ? std::size_t{8} << 20 : kArgsMaxBytes - 64;
  ASSERT_TRUE(run_in_page(view, fmt::format(R"JS(
      window.__large = {{pad: "x".repeat({})}};
      window.__euros = {{pad: "\u20ac".repeat(64 * 1024 * 1024)}};
      return null;)JS", size - std::string_view("{\"pad\":\"\"}").size()), std::chrono::seconds(120)));
  const std::size_t held_before = platform::page_memory().in_use();
  struct Row {
    const char* what;
    const char* script;
    bool answered;
    std::size_t most_growth;
  };
  const Row rows[] = {
      {"64 MiB of arguments less 64 bytes", "return await __call(\"plugin:app|version\", window.__large);", true,
       std::size_t{280} << 20},
      {"64 Mi \u20ac", "return await __call(\"plugin:app|version\", window.__euros);", false, std::size_t{32} << 20},
  };
  for (const Row& row : rows) {
    Watcher watcher(other);
    const std::size_t rss_before = status_bytes("VmRSS:");
    reset_peak();
    auto got = run_in_page(view, row.script, std::chrono::seconds(120));
    const std::size_t peak = status_bytes("VmHWM:");
    const std::size_t grown = peak - std::min(rss_before, peak);
    const auto [longest, answered] = watcher.stop();
    ASSERT_TRUE(got.has_value()) << row.what;
    if (row.answered) {
      EXPECT_TRUE(got->is_object() && (*got)["value"].is_string()) << row.what << ": " << got->dump();
    } else {
      EXPECT_EQ(*got, "the arguments of plugin:app|version are larger than 67108864 bytes") << row.what;
    }
    if (kResidentSizeCounts) {
      EXPECT_LE(grown, row.most_growth) << row.what << ": the UI process grew " << (grown >> 20) << " MiB";
    }
    EXPECT_TRUE(pump_until([&] { return platform::page_memory().in_use() <= held_before; })) << row.what;
    std::printf("%s: the UI process grew %zu MiB; the main thread's longest stall %.0f ms; the other window waited "
                "at most %.0f ms (%zu answers)\n",
                row.what, grown >> 20, watcher.stall_ms(), longest, answered);
  }
  (void)windows().destroy("main");
  (void)windows().destroy("main-watch");
}

// The page scripts' measure of UTF-8 and their echo, run in a JavaScript
// context of their own (made after the web views': before them, it keeps
// WebKit from starting in this process), agree with the native side's: at each bound and one
// past, for each width and for a lone surrogate (U+FFFD once converted).
TEST(BridgeBoundsScript, CountsAndEchoesAsTheNativeSide) {
  JSCContext* context = jsc_context_new();
  const std::string script = platform::bounds_script() + "this.fits = fitsUtf8; this.echoOf = echo;";
  g_object_unref(jsc_context_evaluate(context, script.c_str(), -1));
  const auto run = [&](const std::string& expression) {
    JSCValue* value = jsc_context_evaluate(context, expression.c_str(), -1);
    char* json = jsc_value_to_json(value, 0);
    auto out = nlohmann::json::parse(json ? json : "null");
    g_free(json);
    g_object_unref(value);
    return out;
  };
  for (const Glyph& glyph : kGlyphs) {
    for (const std::size_t bound : {std::size_t{64}, kCommandMaxBytes, kMessageArgsMaxBytes}) {
      // The largest count of whole glyphs that fits, then one byte more
      // (an "x"), then one glyph more.
      const std::size_t n = bound / glyph.utf8.size();
      const std::string fitting = fmt::format("({}).repeat({})", glyph.js, n);
      EXPECT_EQ(run(fmt::format("fits({}, {})", fitting, bound)), true) << glyph.name << " " << bound;
      EXPECT_EQ(run(fmt::format("fits({} + \"x\".repeat({}), {})", fitting, bound - n * glyph.utf8.size() + 1, bound)),
                false)
          << glyph.name << " " << bound;
      EXPECT_EQ(run(fmt::format("fits({} + {}, {})", fitting, glyph.js, bound)), false) << glyph.name << " " << bound;
    }
    // The echo: cut after the last whole character within 64 bytes.
    for (const std::size_t n : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{200}}) {
      const std::string text = repeat(glyph.utf8, n / glyph.utf8.size() + (n % glyph.utf8.size() != 0));
      const auto echoed = run(fmt::format("echoOf(({}).repeat({}))", glyph.js, n / glyph.utf8.size() +
                                                                              (n % glyph.utf8.size() != 0)));
      EXPECT_EQ(echoed, platform::echo(text)) << glyph.name << " " << n;
    }
  }
  // A lone surrogate counts three bytes, as the U+FFFD it is converted to.
  EXPECT_EQ(run("fits(\"\\ud800\", 3)"), true);
  EXPECT_EQ(run("fits(\"\\ud800\", 2)"), false);
  EXPECT_EQ(run("fits(\"x\".repeat(62) + \"\\udc00\", 64)"), false);
  EXPECT_EQ(run("echoOf(\"x\".repeat(62) + \"\\udc00\")"), std::string(62, 'x') + "\u2026");
  g_object_unref(context);
}

}  // namespace
}  // namespace quorlin
