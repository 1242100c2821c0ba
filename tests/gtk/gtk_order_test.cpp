// A page's calls in the real window keep the order they were made in,
// whichever way their bytes travel (a message, or a POST for large bytes);
// its writes made as it goes (also as its window closes) reach the disk at
// any size; the page key never
// reaches an object the page's prototypes can reach; answers reach every
// call also when a listener of the page calls again inside them; and large
// writes in flight take their room in the page's share before they are
// held. Each beside the honest use it must leave alone.
#include "gtk_bridge_fixture.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "platform/gtk/page_line.h"

namespace quorlin {
namespace {

class GtkOrderTest : public GtkBridgeTest {
 protected:
  // How long a ticket holds its room for a POST not yet come, while it lives.
  struct TicketRoomWait {
    explicit TicketRoomWait(std::chrono::milliseconds wait) { platform::gtk::set_ticket_room_wait_for_tests(wait); }
    ~TicketRoomWait() { platform::gtk::set_ticket_room_wait_for_tests(platform::gtk::kTicketRoomWait); }
    TicketRoomWait(const TicketRoomWait&) = delete;
    TicketRoomWait& operator=(const TicketRoomWait&) = delete;
  };
  // Has the page write three drafts in `event` (11 bytes, 200 KiB of text,
  // 200 KiB of bytes), then run `and_then` in the listener.
  static void write_drafts_in(WebKitWebView* view, const char* event, const std::filesystem::path& small,
                              const std::filesystem::path& text, const std::filesystem::path& bytes,
                              const std::string& and_then = "") {
    (void)run_in_page(view, fmt::format(R"JS(
      const fs = window.__QUORLIN__.fs;
      window.addEventListener({}, (e) => {{
        const bytes = new Uint8Array(200 * 1024);
        for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * 7) & 255;
        fs.writeTextFile({}, "the draft!!");
        fs.writeTextFile({}, "t".repeat(200 * 1024));
        fs.writeFile({}, bytes);
        {}
      }});
      return null;)JS",
                                        nlohmann::json(event).dump(), js(small), js(text), js(bytes), and_then));
  }
};

// Under AddressSanitizer every byte costs far more: sizes stay modest there.
constexpr std::size_t kMiB = 1024 * 1024;

// Ten rounds of each pattern an autosave or a log makes without waiting,
// each call after a large write made before that write's answer: the later
// call lands later, every round.
TEST_F(GtkOrderTest, APagesCallsAreTakenInTheOrderMadeWhicheverWayTheirBytesGo) {
  const auto dir = data_dir();
  const auto save = dir / "order-save.txt", log = dir / "order-log.txt", read = dir / "order-read.txt",
             handle = dir / "order-handle.bin";
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  for (int round = 0; round < 10; ++round) {
    std::ofstream(read, std::ios::binary) << "old";
    auto got = run_in_page(view, fmt::format(R"JS(
      const fs = window.__QUORLIN__.fs, mib = new Uint8Array(1024 * 1024).fill(120);
      const two = new Uint8Array(2 * 1024 * 1024).fill(65), enc = (t) => new TextEncoder().encode(t);
      const calls = [
        fs.writeFile({0}, two), fs.writeTextFile({0}, "BBBB"),
        fs.writeTextFile({1}, "HEAD"), fs.writeFile({1}, mib, {{append: true}}),
        fs.writeTextFile({1}, "TAIL", {{append: true}}),
        fs.writeFile({2}, mib), fs.readTextFile({2}),
      ];
      const file = await fs.create({3});
      calls.push(file.write(mib), file.write(enc("END!")));
      try {{
        const out = await Promise.all(calls);
        await file.close();
        return {{read: out[6].length}};
      }} catch (e) {{ return {{error: String(e)}}; }})JS",
                                             js(save), js(log), js(read), js(handle)));
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->contains("error")) << got->dump();
    const std::string saved = read_file(save);
    EXPECT_TRUE(saved == "BBBB") << "round " << round << ": the file holds " << saved.size() << " bytes, not \"BBBB\"";
    const std::string appended = read_file(log);
    EXPECT_EQ(appended.size(), 8 + kMiB) << "round " << round;
    EXPECT_TRUE(appended.starts_with("HEAD") && appended.ends_with("TAIL")) << "round " << round;
    EXPECT_EQ((*got)["read"], kMiB) << "round " << round << ": the read after a write saw the old text";
    const std::string written = read_file(handle);
    EXPECT_EQ(written.size(), 4 + kMiB) << "round " << round;
    EXPECT_TRUE(written.ends_with("END!")) << "round " << round;
  }

  // The honest concurrency beside: 20 writes of 1 MiB and 200 small calls
  // at once, none refused.
  auto many = run_in_page(view, fmt::format(R"JS(
    const fs = window.__QUORLIN__.fs, writes = [], small = [];
    for (let i = 0; i < 20; ++i) writes.push(fs.writeFile({} + "." + i, new Uint8Array(1024 * 1024).fill(i)));
    for (let i = 0; i < 200; ++i) small.push(window.__QUORLIN__.app.getVersion());
    const settled = await Promise.allSettled(writes.concat(small));
    return settled.filter((s) => s.status !== "fulfilled").map((s) => String(s.reason));)JS",
                                            js(dir / "many")));
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(*many, nlohmann::json::array());
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(read_file(dir / fmt::format("many.{}", i)) == std::string(kMiB, static_cast<char>(i))) << "write " << i;
  }
  (void)windows().destroy("main");
}

// A page that asks for room and never sends the bytes (a fetch that never
// reached the native side, or a hostile page) holds only its own later
// calls, and never another page's; its room goes back after a while, and
// what waited behind it runs when the page has gone. A ticket is good
// once, for the call it was given for.
TEST_F(GtkOrderTest, RoomAskedForAndNeverUsedHoldsOnlyItsOwnPageUntilItGoes) {
  const auto dir = data_dir();
  const auto held = dir / "held-behind.txt", honest = dir / "honest-after.bin";
  std::filesystem::remove(held);
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  WebKitWebView* other = open("main-watch", platform::WebviewUrl::app("/fixture/page.html"));
  const std::string page = platform::page_turn(platform::WebviewInfo{"main", "main", {}});
  const std::size_t before = platform::page_memory().held_by(page);
  // The room of a ticket whose POST has not come goes back at once.
  const TicketRoomWait at_once(std::chrono::milliseconds(0));

  auto ticket = run_in_page(view, R"JS(
    const ipc = window.__QUORLIN_IPC__;
    const ticket = await ipc.invoke("__quorlin__|room", ["plugin:fs|write_file", 10, 100000]);
    window.__after = "waiting";
    window.__QUORLIN__.app.getVersion().then((v) => { window.__after = "answered"; });
    return ticket;)JS");
  ASSERT_TRUE(ticket.has_value() && ticket->is_string()) << (ticket ? ticket->dump() : "no answer");
  // Its room goes back; the ticket and the call behind it hold little.
  EXPECT_TRUE(pump_until([&] { return platform::page_memory().held_by(page) < before + 100000; }));
  // Another page is never held by it.
  auto other_answer = run_in_page(other, "return await window.__QUORLIN__.app.getVersion();");
  ASSERT_TRUE(other_answer.has_value());
  EXPECT_TRUE(other_answer->is_string());
  // Its own later call waits, however long, while the page is there.
  auto still = run_in_page(view, "return window.__after;");
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(*still, "waiting") << "a call made after one that asked for room went before it";

  // A ticket is good once, and for its own call only.
  auto reused = run_in_page(view, R"JS(
    const ipc = window.__QUORLIN_IPC__, out = {};
    const post = async (ticket, command, size) => {
      const reply = await fetch("/__quorlin__/call", {method: "POST", body: new Uint8Array(size),
          headers: {"X-Quorlin-Ticket": ticket, "X-Quorlin-Command": encodeURIComponent(command),
                    "X-Quorlin-Bytes-Length": String(size)}});
      return JSON.parse(await reply.text());
    };
    const a = await ipc.invoke("__quorlin__|room", ["plugin:fs|write_file", null, 100000]);
    out.other = (await post(a, "plugin:fs|write", 100000)).error;
    out.again = (await post(a, "plugin:fs|write_file", 100000)).error;
    out.unknown = (await post("0123456789abcdef0123456789abcdef", "plugin:fs|write_file", 100000)).error;
    try { await ipc.invoke("__quorlin__|room", {cmd: "x"}); } catch (e) { out.unreadable = String(e); }
    try { await ipc.invoke("__quorlin__|room", ["plugin:fs|write_file", null, 67108865]); }
    catch (e) { out.larger = String(e); }
    return out;)JS");
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ((*reused)["other"], "the call plugin:fs|write is not the one its ticket was given for");
  EXPECT_EQ((*reused)["again"], "Command plugin:fs|write_file not allowed by ACL");
  EXPECT_EQ((*reused)["unknown"], "Command plugin:fs|write_file not allowed by ACL");
  EXPECT_EQ((*reused)["unreadable"],
            "the arguments of __quorlin__|room are not [command, arguments' bytes, bytes]");
  EXPECT_EQ((*reused)["larger"], "the byte body of plugin:fs|write_file is larger than 67108864 bytes");

  // What waits behind a ticket still runs when its page has gone, and what
  // the ticket held goes back.
  (void)run_in_page(view, fmt::format(R"JS(
    window.__QUORLIN_IPC__.invoke("__quorlin__|room", ["plugin:fs|write_file", 10, 100000]).then(() => {{
      window.__QUORLIN__.fs.writeTextFile({}, "kept");
      location.href = "/fixture/host.html";
    }});
    return null;)JS", js(held)));
  EXPECT_TRUE(pump_until([&] { return read_file(held) == "kept"; })) << "the write held behind a ticket was lost";
  EXPECT_TRUE(pump_until([&] { return platform::page_memory().held_by(page) <= before; }));

  // The honest use beside: the transport's own large write with its room.
  wait_loaded(view);
  auto wrote = run_in_page(view, fmt::format(R"JS(
    await window.__QUORLIN__.fs.writeFile({}, new Uint8Array(100000).fill(7));
    return "written";)JS", js(honest)));
  ASSERT_TRUE(wrote.has_value());
  EXPECT_EQ(*wrote, "written");
  EXPECT_TRUE(read_file(honest) == std::string(100000, '\7'));
  EXPECT_TRUE(pump_until([&] { return platform::page_memory().held_by(page) <= before; }));
  (void)windows().destroy("main");
  (void)windows().destroy("main-watch");
}

// A page busy after its saves sends their bytes late, after the room they
// waited for was let go (at once, or while the page still computes): each
// call is still run, in its order, its room taken again; none is refused
// for coming late, and none made after it runs before it. Beside: a
// ticket's POST that comes in time.
TEST_F(GtkOrderTest, ACallWhoseBytesComeLateKeepsItsPlace) {
  const auto dir = data_dir();
  const auto big = dir / "late-big.bin", small = dir / "late-small.bin", log = dir / "late-log.txt";
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  const std::string page = platform::page_turn(platform::WebviewInfo{"main", "main", {}});
  const std::size_t before = platform::page_memory().held_by(page);
  struct Late {
    std::chrono::milliseconds wait;  // how long a ticket holds its room
    int busy_ms;                     // how long the page computes after its calls
    std::size_t big;
  };
  // The last: a page that computes longer than its tickets hold their
  // room (8 MiB and 70 KiB written, then appends), the room let go while it
  // computes (the wait shortened from 5 s, the page busy three times as long).
  const Late cases[] = {{std::chrono::milliseconds(0), 300, 2 * kMiB},
                        {platform::gtk::kTicketRoomWait, 300, 2 * kMiB},
                        {std::chrono::milliseconds(500), 1500, 8 * kMiB}};
  for (const Late& c : cases) {
    SCOPED_TRACE(fmt::format("room held {} ms, the page busy {} ms", c.wait.count(), c.busy_ms));
    const TicketRoomWait room_wait(c.wait);
    for (const auto& path : {big, small, log}) std::filesystem::remove(path);
    auto got = run_in_page(view, fmt::format(R"JS(
      const fs = window.__QUORLIN__.fs, enc = (t) => new TextEncoder().encode(t);
      const big = new Uint8Array({3}), small = new Uint8Array(70 * 1024);
      for (let i = 0; i < big.length; ++i) big[i] = (i * 13) & 255;
      small.fill(115);
      const calls = [fs.writeFile({0}, big), fs.writeFile({1}, small), fs.writeTextFile({2}, "before"),
                     fs.writeFile({0}, enc("after"), {{append: true}}),
                     fs.writeTextFile({1}, "after", {{append: true}}),
                     fs.writeTextFile({2}, "after", {{append: true}})];
      // Busy: the answers with the tickets wait until this returns.
      const until = Date.now() + {4};
      while (Date.now() < until) {{}}
      const settled = await Promise.allSettled(calls);
      return settled.filter((s) => s.status !== "fulfilled").map((s) => String(s.reason));)JS",
                                           js(big), js(small), js(log), c.big, c.busy_ms));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, nlohmann::json::array());
    const std::string on_big = read_file(big), on_small = read_file(small);
    std::string want_big(c.big, '\0');
    for (std::size_t i = 0; i < want_big.size(); ++i) want_big[i] = static_cast<char>((i * 13) & 255);
    EXPECT_TRUE(on_big == want_big + "after") << "the large write holds " << on_big.size() << " bytes";
    EXPECT_TRUE(on_small == std::string(70 * 1024, 's') + "after") << "the 70 KiB write holds " << on_small.size();
    EXPECT_EQ(read_file(log), "beforeafter");
  }
  EXPECT_TRUE(pump_until([&] { return platform::page_memory().held_by(page) <= before; }));
  (void)windows().destroy("main");
}

// A call whose POST fails on its way (here the page's own policy forbids
// the request) is answered that it could not be sent, and gives its place
// up: the page's later calls go on. Beside: the same page's small write.
TEST_F(GtkOrderTest, ACallWhosePostFailsHoldsNoLaterCall) {
  const auto dir = data_dir();
  const auto large = dir / "unsent-large.bin", after = dir / "unsent-after.txt";
  for (const auto& path : {large, after}) std::filesystem::remove(path);
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  auto got = run_in_page(view, fmt::format(R"JS(
    const policy = document.createElement("meta");
    policy.httpEquiv = "Content-Security-Policy";
    policy.content = "connect-src 'none'";
    document.head.appendChild(policy);
    const fs = window.__QUORLIN__.fs, outcome = (p) => p.then(() => "written", (e) => String(e));
    const large = outcome(fs.writeFile({0}, new Uint8Array(100 * 1024).fill(1)));
    const after = outcome(fs.writeTextFile({1}, "after"));
    const limit = new Promise((r) => setTimeout(() => r("still waiting after 30 s"), 30000));
    return {{large: await large, after: await Promise.race([after, limit])}};)JS",
                                           js(large), js(after)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["large"], "the call plugin:fs|write_file could not be sent");
  EXPECT_EQ((*got)["after"], "written");
  EXPECT_EQ(read_file(after), "after");
  EXPECT_FALSE(std::filesystem::exists(large));
  (void)windows().destroy("main");
}

// 200 writes and appends made without waiting (1 KiB to 8 MiB, over five
// files, their bytes made beforehand, the burst inside the pages' budget),
// from a seeded generator: every answer is ok, and each file ends as the
// last write and the appends after it make it, in the order made. Two seeds.
TEST_F(GtkOrderTest, ABurstOfWritesAndAppendsEndsAsMadeInOrder) {
  const auto dir = data_dir();
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  // The bytes of call `seed` of `size`, as the page makes them.
  auto bytes_of = [](std::size_t size, std::size_t seed) {
    std::string out(size, '\0');
    for (std::size_t j = 0; j < size; ++j) out[j] = static_cast<char>((j * 7 + seed * 131) >> 1);
    return out;
  };
  // Twice the burst (a POST's room) stays well inside the budget; under
  // AddressSanitizer, where every byte costs far more, the burst is smaller.
  const std::size_t burst_most = (kResidentSizeCounts ? 100 : 40) * kMiB;
  constexpr int kFiles = 5, kCalls = 200;
  for (const unsigned seed : {52u, 2026u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> log_size(std::log(1024.0), std::log(8.0 * kMiB));
    std::uniform_int_distribution<int> pick(0, kFiles - 1);
    nlohmann::json plan = nlohmann::json::array();
    std::vector<std::string> want(kFiles);
    std::vector<bool> made(kFiles, false);
    std::size_t total = 0;
    for (int i = 0; i < kCalls; ++i) {
      const int file = pick(random);
      // The first file's first write is of 8 MiB, the second's of 1 KiB:
      // both ends of the range come in every burst.
      std::size_t size = i == 0 ? 8 * kMiB : i == 1 ? 1024 : static_cast<std::size_t>(std::exp(log_size(random)));
      if (total + size + static_cast<std::size_t>(kCalls - i) * 1024 > burst_most) size = 1024;
      total += size;
      const bool append = made[file] && (random() & 1) != 0;
      made[file] = true;
      const std::string bytes = bytes_of(size, static_cast<std::size_t>(i));
      want[file] = append ? want[file] + bytes : bytes;
      plan.push_back({file, append, size});
    }
    for (int f = 0; f < kFiles; ++f) std::filesystem::remove(dir / fmt::format("burst.{}", f));
    auto got = run_in_page(view, fmt::format(R"JS(
      const fs = window.__QUORLIN__.fs, base = {0}, plan = {1};
      const make = (size, seed) => {{
        const out = new Uint8Array(size);
        for (let j = 0; j < size; ++j) out[j] = ((j * 7 + seed * 131) >>> 1) & 255;
        return out;
      }};
      const bytes = plan.map(([file, append, size], i) => make(size, i));
      const calls = plan.map(([file, append], i) => fs.writeFile(base + "." + file, bytes[i], {{append}}));
      const settled = await Promise.allSettled(calls);
      return settled.map((s, i) => [i, s.status === "fulfilled" ? "ok" : String(s.reason)])
                    .filter(([i, outcome]) => outcome !== "ok");)JS",
                                             js(dir / "burst"), plan.dump()),
                           std::chrono::seconds(300));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, nlohmann::json::array()) << "a burst of " << (total / kMiB) << " MiB";
    for (int f = 0; f < kFiles; ++f) {
      const std::string on_disk = read_file(dir / fmt::format("burst.{}", f));
      EXPECT_TRUE(on_disk == want[f]) << "file " << f << " holds " << on_disk.size() << " bytes, not "
                                      << want[f].size();
    }
  }
  (void)windows().destroy("main");
}

// Drafts written as the page goes, small and large, text and bytes, are
// all on disk exact: in `pagehide` as it navigates away (three runs), and
// in `beforeunload` as it reloads.
TEST_F(GtkOrderTest, APagesLastWritesReachTheDiskAtAnySize) {
  const auto dir = data_dir();
  const std::string big_text(200 * 1024, 't');
  std::string big_bytes(200 * 1024, '\0');
  for (std::size_t i = 0; i < big_bytes.size(); ++i) big_bytes[i] = static_cast<char>(i * 7);
  struct Going {
    const char* event;
    const char* leave;
  };
  const Going goings[] = {{"pagehide", "location.href = '/fixture/host.html'"},
                          {"pagehide", "location.href = '/fixture/host.html'"},
                          {"pagehide", "location.href = '/fixture/host.html'"},
                          {"beforeunload", "location.reload()"}};
  int run = 0;
  for (const Going& going : goings) {
    SCOPED_TRACE(fmt::format("run {}: {}", run, going.event));
    const auto small = dir / fmt::format("draft-small-{}.txt", run), text = dir / fmt::format("draft-text-{}.txt", run),
               bytes = dir / fmt::format("draft-bytes-{}.bin", run);
    ++run;
    WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
    write_drafts_in(view, going.event, small, text, bytes);
    (void)run_in_page(view, fmt::format("setTimeout(() => {{ {}; }}, 0); return null;", going.leave));
    EXPECT_TRUE(pump_until([&] {
      return read_file(small) == "the draft!!" && read_file(text) == big_text && read_file(bytes) == big_bytes;
    })) << "on disk: " << read_file(small).size() << ", " << read_file(text).size() << ", "
        << read_file(bytes).size() << " bytes";
  }
  // The honest use beside: a large write of a page that stays goes as a
  // POST and is answered.
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  auto wrote = run_in_page(view, fmt::format(R"JS(
    await window.__QUORLIN__.fs.writeTextFile({}, "t".repeat(200 * 1024));
    return "written";)JS", js(dir / "draft-stays.txt")));
  ASSERT_TRUE(wrote.has_value());
  EXPECT_EQ(*wrote, "written");
  EXPECT_TRUE(read_file(dir / "draft-stays.txt") == big_text);
  (void)windows().destroy("main");
}

// Drafts written as the page goes when its window is closed as a user
// closes it (`pagehide`; `beforeunload`, also asking to stay) are all on
// disk exact, and the window is gone at once for the application. Beside
// it: a window with no handlers closes, and a label closed then created
// again at once works.
TEST_F(GtkOrderTest, AClosedWindowsPageWritesItsDraftsAsItGoes) {
  const auto dir = data_dir();
  const std::string big_text(200 * 1024, 't');
  std::string big_bytes(200 * 1024, '\0');
  for (std::size_t i = 0; i < big_bytes.size(); ++i) big_bytes[i] = static_cast<char>(i * 7);
  auto destroyed = [] {
    return std::count_if(shared->window_events.begin(), shared->window_events.end(),
                         [](const auto& e) { return e.kind == platform::WindowEvent::Kind::Destroyed; });
  };
  int run = 0;
  for (const char* event : {"pagehide", "beforeunload"}) {
    SCOPED_TRACE(event);
    const auto small = dir / fmt::format("closed-small-{}.txt", run), text = dir / fmt::format("closed-text-{}.txt", run),
               bytes = dir / fmt::format("closed-bytes-{}.bin", run);
    ++run;
    WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
    // In `beforeunload` the page also asks to stay: nobody is asked.
    write_drafts_in(view, event, small, text, bytes,
                    std::string(event) == "beforeunload" ? "e.preventDefault(); e.returnValue = 'stay';" : "");
    const auto before = destroyed();
    ASSERT_TRUE(windows().close("main"));
    EXPECT_FALSE(windows().exists("main"));
    EXPECT_TRUE(pump_until([&] { return destroyed() == before + 1; }));
    EXPECT_TRUE(pump_until([&] {
      return read_file(small) == "the draft!!" && read_file(text) == big_text && read_file(bytes) == big_bytes;
    })) << "on disk: " << read_file(small).size() << ", " << read_file(text).size() << ", "
        << read_file(bytes).size() << " bytes";
  }
  // A window with no handlers goes.
  (void)open("main", platform::WebviewUrl::app("/fixture/page.html"));
  auto before = destroyed();
  ASSERT_TRUE(windows().close("main"));
  EXPECT_TRUE(pump_until([&] { return destroyed() == before + 1; }));
  // A label closed and created again at once: the new window works and the
  // closed one goes.
  (void)open("main", platform::WebviewUrl::app("/fixture/page.html"));
  before = destroyed();
  ASSERT_TRUE(windows().close("main"));
  WebKitWebView* again = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  ASSERT_NE(again, nullptr);
  auto answered = run_in_page(again, "return await window.__QUORLIN__.app.getVersion();");
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(answered->is_string());
  EXPECT_EQ(destroyed(), before + 1);
  EXPECT_TRUE(windows().exists("main"));
  (void)windows().destroy("main");
}

// Getters on Object.prototype for every name a request reads from its
// options (and a headers object's iterator) never see anything of the
// transport's requests while the page writes 100 KiB and 10 bytes; both are
// answered ok. A hand-made POST, also from a same-origin frame, has no
// ticket and is refused.
TEST_F(GtkOrderTest, TheKeyStaysInTheBridge) {
  const auto dir = data_dir();
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  auto got = run_in_page(view, fmt::format(R"JS(
    const names = ["body", "cache", "credentials", "duplex", "headers", "integrity", "keepalive", "method", "mode",
                   "priority", "redirect", "referrer", "referrerPolicy", "signal", "window", "X-Quorlin-Key",
                   "X-Quorlin-Ticket", "X-Quorlin-Command", "toJSON", "then"];
    const seen = [];
    const watch = (name) => Object.defineProperty(Object.prototype, name, {{configurable: true,
        get() {{ try {{ seen.push(name + ": " + Object.keys(this).join(",")); }} catch (e) {{}} return undefined; }}}});
    names.forEach(watch);
    watch(Symbol.iterator);
    const out = {{}};
    try {{
      await window.__QUORLIN__.fs.writeFile({}, new Uint8Array(100 * 1024).fill(1));
      await window.__QUORLIN__.fs.writeFile({}, new Uint8Array(10).fill(2));
      out.written = true;
    }} catch (e) {{ out.error = String(e); }}
    names.forEach((name) => delete Object.prototype[name]);
    delete Object.prototype[Symbol.iterator];
    out.seen = seen.filter((s) => /X-Quorlin|[0-9a-f]{{32}}/.test(s));
    const frame = document.createElement("iframe");
    frame.srcdoc = "<p>frame</p>";
    document.body.appendChild(frame);
    await new Promise((r) => frame.onload = r);
    const reply = await frame.contentWindow.fetch("/__quorlin__/call", {{method: "POST", body: new Uint8Array(100000),
        headers: {{"X-Quorlin-Command": "plugin%3Afs%7Cwrite_file", "X-Quorlin-Bytes-Length": "100000"}}}});
    out.frame = JSON.parse(await reply.text()).error;
    return out;)JS",
                                         js(dir / "key-large.bin"), js(dir / "key-small.bin")));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["written"], true) << got->dump();
  EXPECT_EQ((*got)["seen"], nlohmann::json::array());
  EXPECT_EQ((*got)["frame"], "Command plugin:fs|write_file not allowed by ACL");
  EXPECT_TRUE(read_file(dir / "key-large.bin") == std::string(100 * 1024, '\1'));
  EXPECT_EQ(read_file(dir / "key-small.bin"), std::string(10, '\2'));
  (void)windows().destroy("main");
}

// A listener of the page on the answer events that calls again, a call the
// bridge refuses at once, inside them: both calls are answered. A call
// whose arguments cannot be read, or that the transport refuses, answers a
// rejected promise instead of throwing.
TEST_F(GtkOrderTest, EveryCallIsAnsweredAlsoWhenAListenerCallsAgainInsideItsAnswer) {
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  auto got = run_in_page(view, R"JS(
    const ipc = window.__QUORLIN_IPC__, inner = [];
    let calls = 0;
    const again = () => {
      if (calls++ < 4) inner.push(ipc.invoke("x".repeat(300), {}).catch((e) => String(e)));
    };
    window.addEventListener("quorlin-bridge:reply-to", again);
    window.addEventListener("quorlin-bridge:reply", again);
    const outer = await Promise.race([ipc.invoke("plugin:app|version", {}),
                                      new Promise((r) => setTimeout(() => r("never answered"), 10000))]);
    window.removeEventListener("quorlin-bridge:reply-to", again);
    window.removeEventListener("quorlin-bridge:reply", again);
    const refused = await Promise.all(inner);
    const out = {outer: typeof outer, refused: refused.length, texts: Array.from(new Set(refused.map((t) => t.slice(0, 12))))};
    const bad = {get x() { throw new Error("no reading"); }};
    let thrown = "nothing";
    try {
      const p = ipc.invoke("plugin:app|version", bad);
      out.promise = p instanceof Promise;
      await p;
    } catch (e) { thrown = String(e); }
    out.thrown = thrown;
    try { await ipc.invoke("plugin:app|version", {a: "x".repeat(67108865)}); } catch (e) { out.large = String(e); }
    out.after = typeof (await window.__QUORLIN__.app.getVersion());
    return out;)JS");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["outer"], "string") << got->dump();
  EXPECT_EQ((*got)["refused"], 4);
  EXPECT_EQ((*got)["texts"], nlohmann::json::array({"Command xxxx"}));
  EXPECT_EQ((*got)["promise"], true);
  EXPECT_EQ((*got)["thrown"], "Error: no reading");
  EXPECT_EQ((*got)["large"], "the arguments of plugin:app|version are larger than 67108864 bytes");
  EXPECT_EQ((*got)["after"], "string");
  (void)windows().destroy("main");
}

// Sixteen large writes in flight at once take their room in the page's
// share before their bodies are held: served one after another as each
// gives its room back (a wait whose queue moves waits on, however long
// the last one's turn takes), all are answered ok and exact as first sent,
// and the UI process grows within a bound whatever their number (measured
// where resident sizes count); another window's waits are printed.
TEST_F(GtkOrderTest, WritesInFlightTakeTheirRoomBeforeTheyAreHeld) {
  const auto dir = data_dir();
  const std::size_t size = kResidentSizeCounts ? 64 * kMiB : 4 * kMiB;
  WebKitWebView* view = open("main", platform::WebviewUrl::app("/fixture/page.html"));
  WebKitWebView* other = open("main-watch", platform::WebviewUrl::app("/fixture/page.html"));
  auto prepared = run_in_page(view, fmt::format(R"JS(
    const bytes = new Uint8Array({});
    for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * 13) >> 3;
    window.__bytes = bytes;
    return bytes.length;)JS", size),
                              std::chrono::seconds(120));
  ASSERT_TRUE(prepared.has_value());
  Watcher watcher(other);
  const std::size_t rss_before = status_bytes("VmRSS:");
  reset_peak();
  auto wrote = run_in_page(view, fmt::format(R"JS(
    const fs = window.__QUORLIN__.fs, writes = [];
    for (let i = 0; i < 16; ++i) writes.push(fs.writeFile({} + "." + i, window.__bytes));
    const settled = await Promise.allSettled(writes);
    return settled.filter((s) => s.status !== "fulfilled").map((s) => String(s.reason));)JS",
                                             js(dir / "in-flight")),
                           std::chrono::seconds(300));
  const std::size_t grown = status_bytes("VmHWM:") - std::min(rss_before, status_bytes("VmHWM:"));
  const auto [longest, answered] = watcher.stop();
  ASSERT_TRUE(wrote.has_value());
  EXPECT_EQ(*wrote, nlohmann::json::array());
  std::string expected(size, '\0');
  for (std::size_t i = 0; i < size; ++i) expected[i] = static_cast<char>((i * 13) >> 3);
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(read_file(dir / fmt::format("in-flight.{}", i)) == expected) << "write " << i << " not exact";
    std::filesystem::remove(dir / fmt::format("in-flight.{}", i));
  }
  if (kResidentSizeCounts) {
    EXPECT_LE(grown, std::size_t{512} * kMiB) << "the UI process grew " << (grown / kMiB) << " MiB";
  }
  std::printf("16 writes of %zu MiB in flight: the UI process grew %zu MiB; the other window waited at most %.0f ms "
              "(%zu answers)\n",
              size / kMiB, grown / kMiB, longest, answered);
  (void)windows().destroy("main");
  (void)windows().destroy("main-watch");
}

}  // namespace
}  // namespace quorlin
