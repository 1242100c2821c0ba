// What other windows' calls cost a window through the headless application,
// each beside the same calls made alone in the same run (the baseline):
//  - BM_FourthWindowBesideFlood: three windows each send 20,000 reads of a
//    100 MiB file at once; a fourth window reads a small file every 100 ms
//    and selects every 200 ms for 20 s: the 99th percentile of its answers;
//  - BM_SmallCallsBesideHeldBudget: one window reads a 127 MiB file with
//    2,000 calls waiting behind it, five times; another window calls
//    `fs|exists` and `app|version` every 50 ms: the 99th percentile;
//  - BM_LargeReadBesideSmallReads: 20 windows each keep three reads of a
//    1.94 MiB file in flight; another window reads a 100 MiB file: the
//    median of three reads, beside the same read alone;
//  - BM_CallBehindFloodEndingInLargeWrite: one window sends 24,000 calls and
//    then a 1.1 MiB write; the main window calls `app|version` right after:
//    the median of its answer's time over three runs, beside the same flood
//    without the write;
//  - BM_CallsAtLongAddress: a window's page at an address of its own origin
//    30 MB long makes 100 calls one after another: their median, beside the
//    same at a short address (counter other_window_seconds: another
//    window's call sent behind four of them);
//  - BM_LinesBesideHeldWrites: one window holds nearly the whole page
//    memory with images; three windows each send a 2 MiB write, which waits
//    for room; a window event and a listing of the windows are sent behind
//    them, and the holder closes its images 1.5 s later, while another
//    window calls `app|version` every 50 ms: the slower of the two lines'
//    answers (counters: each line's, the longest wait of the other window's
//    calls, and when the writes were answered, all ok);
//  - BM_ReadBackWhileMemoryComesAndGoes: one window holds 200 MiB of
//    pictures, another reads back a 32 MiB document it saved while a third
//    saves 2 MiB documents one after another, and two pictures are closed
//    9 s after the read was sent: the read's answer (counters: ok, the
//    saves made and refused);
//  - BM_WholeTableSelectsOfManyWindows: 64 windows each select a whole
//    table of about 10 MB of answer text at once: the last answer
//    (counters: answered ok, refused);
//  - BM_VersionBesideImagePixels: one window holds pictures of 8 and 12
//    megapixels (read with `image|from_path` from PNG files, their pixels
//    noise, as long as a photo's written as numbers) and asks for their
//    pixels with `image|rgba`, one after the other; another window calls
//    `app|version` every 20 ms meanwhile: the longest of its waits, beside
//    the longest of the same calls alone (counters: each answer's time, its
//    size in lines of output, and how many were answered ok with all
//    their pixels).
// A refused call of the measured window fails the row.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "headless_process.h"
#include "support/black_png.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorlin::testing::HeadlessProcess;

constexpr std::size_t kMiB = 1024 * 1024;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100 * static_cast<double>(v.size() - 1) + 0.5))];
}

// The application with a thread reading its answers: when each call's
// answer (its last line) came, and whether it was ok.
class Driven {
 public:
  Driven() : app_(QUORLIN_HEADLESS_BIN, {"--real-clock"}) {
    fs::create_directories(app_.root() / "data");
    reader_ = std::thread([this] {
      std::string raw;
      while (app_.read_raw_line(raw)) {
        if (!raw.starts_with("{\"id\":")) {
          if (raw.starts_with("{\"") && raw.find('"', 2) != std::string::npos) {
            std::lock_guard lock(mu_);
            lines_.try_emplace(raw.substr(2, raw.find('"', 2) - 2), Clock::now());
            changed_.notify_all();
          }
          continue;
        }
        const long id = std::strtol(raw.c_str() + 6, nullptr, 10);
        {
          std::lock_guard lock(mu_);
          sizes_[id] += raw.size() + 1;
        }
        const bool more = raw.ends_with(",\"more\":true}");
        if (more) continue;
        const bool ok = raw.find("\"ok\":true") != std::string::npos && raw.find("\"ok\":true") < 32;
        std::string value;
        if (raw.size() < 4096) {
          auto line = nlohmann::json::parse(raw, nullptr, false);
          if (line.is_object() && line.contains("value")) value = line["value"].dump();
        }
        std::lock_guard lock(mu_);
        done_[id] = {Clock::now(), ok, std::move(value)};
        changed_.notify_all();
      }
    });
  }
  // The answer of a line that is not a call: its first member names it.
  Clock::time_point wait_line(const std::string& key) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return lines_.count(key) > 0; });
    return lines_[key];
  }
  ~Driven() {
    // Ended at once: what it still had to answer is not measured.
    ::kill(app_.pid(), SIGKILL);
    if (reader_.joinable()) reader_.join();
  }
  fs::path data() const { return app_.root() / "data"; }

  void send(long id, const std::string& name, const std::string& window, const nlohmann::json& args) {
    send_text(nlohmann::json{{"id", id}, {"invoke", name}, {"window", window}, {"args", args}}.dump(), id);
  }
  void send_text(const std::string& lines, long id = 0) {
    std::lock_guard lock(send_mu_);
    if (id != 0) {
      std::lock_guard l(mu_);
      sent_[id] = Clock::now();
    }
    app_.send_text(lines);
  }
  struct Done {
    Clock::time_point at;
    bool ok;
    std::string value;
  };
  // Waits for the answer of `id`.
  Done wait(long id) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return done_.count(id) > 0; });
    return done_[id];
  }
  // The bytes of output that the answer of `id` took, all its lines.
  std::size_t answer_bytes(long id) {
    wait(id);
    std::lock_guard lock(mu_);
    return sizes_[id];
  }
  bool answered(long id) {
    std::lock_guard lock(mu_);
    return done_.count(id) > 0;
  }
  double seconds(long id) {
    const Done d = wait(id);
    std::lock_guard lock(mu_);
    return std::chrono::duration<double>(d.at - sent_[id]).count();
  }
  std::vector<std::string> open_windows(int n) {
    std::vector<std::string> labels;
    for (int i = 0; i < n; ++i) {
      const long id = 900000000 + next_window_;
      send(id, "open_focus_window", "main", {{"path", "/notes/" + std::to_string(++next_window_)}, {"title", "N"}});
      labels.push_back(nlohmann::json::parse(wait(id).value).get<std::string>());
    }
    return labels;
  }

 private:
  HeadlessProcess app_;
  std::thread reader_;
  std::mutex mu_, send_mu_;
  std::condition_variable changed_;
  std::map<long, Clock::time_point> sent_;
  std::map<long, Done> done_;
  std::map<long, std::size_t> sizes_;
  std::map<std::string, Clock::time_point> lines_;  // the first answer line of each kind
  int next_window_ = 0;
};

void make_file(const fs::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary).flush();
  fs::resize_file(path, size);
}

// Calls `each(id, step)` every `period` for `duration`; the answers' times,
// or a negative count of refused calls.
template <class Each>
std::vector<double> every(Driven& d, long first_id, std::chrono::milliseconds period, Clock::duration duration,
                          Each each, std::size_t& refused) {
  std::vector<long> ids;
  const auto start = Clock::now();
  for (int step = 0; Clock::now() - start < duration; ++step) {
    std::this_thread::sleep_until(start + period * step);
    for (long id : each(first_id + static_cast<long>(ids.size()), step)) ids.push_back(id);
  }
  std::vector<double> times;
  for (long id : ids) {
    if (!d.wait(id).ok) ++refused;
    times.push_back(d.seconds(id));
  }
  return times;
}

// Fills the page memory with `holder`'s images, of 64, 64, 64 and 63 MiB
// (calls `first_id` on): less than 1 MiB of the budget is left. Their
// resource ids, or none when one was refused.
std::optional<std::vector<long>> fill_with_images(Driven& d, const std::string& holder, long first_id) {
  const fs::path square = d.data() / "square.png", shorter = d.data() / "shorter.png";
  quorlin::test_support::write_black_png(square, 4096, 4096);
  quorlin::test_support::write_black_png(shorter, 4096, 4032);
  std::vector<long> images;
  for (const fs::path& image : {square, square, square, shorter}) {
    const long id = first_id + static_cast<long>(images.size());
    d.send(id, "plugin:image|from_path", holder, {{"path", image.string()}});
    const auto done = d.wait(id);
    if (!done.ok) return std::nullopt;
    images.push_back(std::stol(done.value));
  }
  return images;
}

void BM_FourthWindowBesideFlood(benchmark::State& state) {
  for (auto _ : state) {
    Driven d;
    make_file(d.data() / "large.bin", 100 * kMiB);
    std::ofstream(d.data() / "small.txt") << "small";
    const std::string small = (d.data() / "small.txt").string(), db = "sqlite:fourth.db";
    d.send(1, "plugin:sql|load", "main", {{"db", db}});
    if (!d.wait(1).ok) return state.SkipWithError("the database did not load");
    const auto flooding = d.open_windows(3);
    auto fourth = [&](long id, int step) {
      std::vector<long> ids{id};
      d.send(id, "plugin:fs|read_file", "main", {{"path", small}});
      if (step % 2 == 0) {
        d.send(id + 1, "plugin:sql|select", "main", {{"db", db}, {"query", "SELECT 1 AS n"}});
        ids.push_back(id + 1);
      }
      return ids;
    };
    std::size_t refused = 0;
    const double alone = percentile(every(d, 1000, std::chrono::milliseconds(100), std::chrono::seconds(5), fourth, refused), 99);
    std::string flood;
    for (int i = 0; i < 20000; ++i) {
      for (int w = 0; w < 3; ++w) {
        flood += nlohmann::json{{"id", 10000000 + w * 100000 + i},
                                {"invoke", "plugin:fs|read_file"},
                                {"window", flooding[static_cast<std::size_t>(w)]},
                                {"args", {{"path", (d.data() / "large.bin").string()}}}}
                     .dump() +
                 "\n";
      }
    }
    flood.pop_back();
    std::thread flooder([&] { d.send_text(flood); });
    const auto times = every(d, 100000, std::chrono::milliseconds(100), std::chrono::seconds(20), fourth, refused);
    flooder.join();
    if (refused > 0) return state.SkipWithError((std::to_string(refused) + " of the fourth window's calls refused").c_str());
    state.SetIterationTime(percentile(times, 99));
    state.counters["baseline_seconds"] = alone;
  }
  state.SetLabel("p99 of the same calls alone");
}
BENCHMARK(BM_FourthWindowBesideFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SmallCallsBesideHeldBudget(benchmark::State& state) {
  for (auto _ : state) {
    Driven d;
    make_file(d.data() / "largest.bin", 127 * kMiB);
    std::ofstream(d.data() / "small.txt") << "small";
    const std::string small = (d.data() / "small.txt").string(), largest = (d.data() / "largest.bin").string();
    const std::string reader = d.open_windows(1)[0];
    auto other = [&](long id, int) {
      d.send(id, "plugin:fs|exists", "main", {{"path", small}});
      d.send(id + 1, "plugin:app|version", "main", nlohmann::json::object());
      return std::vector<long>{id, id + 1};
    };
    std::size_t refused = 0;
    const double alone = percentile(every(d, 1000, std::chrono::milliseconds(50), std::chrono::seconds(2), other, refused), 99);
    std::vector<double> times;
    long next = 100000;
    for (int round = 0; round < 5; ++round) {
      const long read = 10000000 + round * 10000;
      std::string lines = nlohmann::json{{"id", read}, {"invoke", "plugin:fs|read_file"}, {"window", reader},
                                         {"args", {{"path", largest}}}}.dump();
      for (int i = 1; i <= 2000; ++i) {
        lines += "\n" + nlohmann::json{{"id", read + i}, {"invoke", "plugin:fs|exists"}, {"window", reader},
                                       {"args", {{"path", small}}}}.dump();
      }
      d.send_text(lines);
      std::vector<long> ids;
      const auto start = Clock::now();
      for (int step = 0; !d.answered(read); ++step) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(50) * step);
        for (long id : other(next, step)) ids.push_back(id);
        next += 2;
      }
      d.wait(read + 2000);
      for (long id : ids) {
        if (!d.wait(id).ok) ++refused;
        times.push_back(d.seconds(id));
      }
    }
    if (refused > 0) return state.SkipWithError((std::to_string(refused) + " of the other window's calls refused").c_str());
    state.SetIterationTime(percentile(times, 99));
    state.counters["baseline_seconds"] = alone;
  }
  state.SetLabel("p99 of the same calls alone");
}
BENCHMARK(BM_SmallCallsBesideHeldBudget)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LargeReadBesideSmallReads(benchmark::State& state) {
  for (auto _ : state) {
    Driven d;
    make_file(d.data() / "large.bin", 100 * kMiB);
    make_file(d.data() / "small.bin", 2034237);  // 1.94 MiB
    const std::string large = (d.data() / "large.bin").string(), small = (d.data() / "small.bin").string();
    const auto windows = d.open_windows(21);
    std::vector<double> alone, beside;
    for (int round = 0; round < 3; ++round) {
      d.send(1000 + round, "plugin:fs|read_file", windows[20], {{"path", large}});
      if (!d.wait(1000 + round).ok) return state.SkipWithError("the large read alone was refused");
      alone.push_back(d.seconds(1000 + round));
    }
    std::atomic<bool> stop{false};
    std::atomic<long> next{100000};
    std::vector<std::thread> keepers;
    for (int w = 0; w < 20; ++w) {
      keepers.emplace_back([&, w] {
        std::vector<long> in_flight;
        while (!stop) {
          while (in_flight.size() < 3) {
            const long id = next++;
            d.send(id, "plugin:fs|read_file", windows[static_cast<std::size_t>(w)], {{"path", small}});
            in_flight.push_back(id);
          }
          d.wait(in_flight.front());
          in_flight.erase(in_flight.begin());
        }
        for (long id : in_flight) d.wait(id);
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    bool refused = false;
    for (int round = 0; round < 3; ++round) {
      d.send(2000 + round, "plugin:fs|read_file", windows[20], {{"path", large}});
      refused = refused || !d.wait(2000 + round).ok;
      beside.push_back(d.seconds(2000 + round));
    }
    stop = true;
    for (auto& t : keepers) t.join();
    if (refused) return state.SkipWithError("the large read was refused beside the small ones");
    std::sort(alone.begin(), alone.end());
    state.SetIterationTime(percentile(beside, 50));
    state.counters["baseline_seconds"] = percentile(alone, 50);
  }
  state.SetLabel("the same read alone");
}
BENCHMARK(BM_LargeReadBesideSmallReads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CallBehindFloodEndingInLargeWrite(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> beside, alone;
    for (int round = 0; round < 6; ++round) {
      const bool with_write = round % 2 == 0;
      Driven d;
      const std::string flooding = d.open_windows(1)[0];
      std::string flood;
      for (int i = 0; i < 24000; ++i) {
        flood += nlohmann::json{{"id", 10000000 + i}, {"invoke", "plugin:app|version"}, {"window", flooding}}.dump() + "\n";
      }
      if (with_write) {
        flood += nlohmann::json{{"id", 2},
                                {"invoke", "plugin:fs|write_file"},
                                {"window", flooding},
                                {"args", {{"path", (d.data() / "large.bin").string()}}},
                                {"bytes", std::string((kMiB + kMiB / 10) / 3 * 4, 'A')}}
                     .dump() +
                 "\n";
      }
      flood.pop_back();
      d.send_text(flood);
      d.send(1, "plugin:app|version", "main", nlohmann::json::object());
      if (!d.wait(1).ok) return state.SkipWithError("the main window's call was refused");
      (with_write ? beside : alone).push_back(d.seconds(1));
    }
    state.SetIterationTime(percentile(beside, 50));
    state.counters["baseline_seconds"] = percentile(alone, 50);
  }
  state.SetLabel("the same flood without the write");
}
BENCHMARK(BM_CallBehindFloodEndingInLargeWrite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CallsAtLongAddress(benchmark::State& state) {
  for (auto _ : state) {
    Driven d;
    const std::string window = d.open_windows(1)[0];
    long next = 1000;
    // The median of 100 calls of the window at `url`, and another window's
    // wait behind four of them.
    auto at = [&](const std::string& url, double& other) {
      d.send_text(nlohmann::json{{"page", {{"window", window}, {"action", "navigate"}, {"url", url}}}}.dump());
      std::vector<double> times;
      for (int i = 0; i < 100; ++i, ++next) {
        d.send(next, "plugin:app|version", window, nlohmann::json::object());
        if (!d.wait(next).ok) return std::vector<double>{};
        times.push_back(d.seconds(next));
      }
      for (int i = 0; i < 4; ++i) d.send(next++, "plugin:app|version", window, nlohmann::json::object());
      d.send(next, "plugin:app|version", "main", nlohmann::json::object());
      other = d.seconds(next++);
      return times;
    };
    double other_short = 0, other_long = 0;
    const auto short_times = at("https://quorlin-app.localhost/index.html", other_short);
    const auto long_times = at("https://quorlin-app.localhost/index.html?state=" + std::string(30000000, 'a'), other_long);
    if (short_times.empty() || long_times.empty()) return state.SkipWithError("the window's calls were refused");
    state.SetIterationTime(percentile(long_times, 50));
    state.counters["baseline_seconds"] = percentile(short_times, 50);
    state.counters["other_window_seconds"] = other_long;
  }
  state.SetLabel("the same calls at a short address");
}
BENCHMARK(BM_CallsAtLongAddress)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LinesBesideHeldWrites(benchmark::State& state) {
  for (auto _ : state) {
    Driven d;
    const std::vector<std::string> labels = d.open_windows(4);
    const std::string& holder = labels[0];
    const auto images = fill_with_images(d, holder, 1000);
    if (!images) return state.SkipWithError("an image of the holder was refused");
    const std::string body((2 * kMiB) / 3 * 4, 'A');
    std::string writes;
    for (int i = 1; i <= 3; ++i) {
      writes += nlohmann::json{{"id", 2000 + i},
                               {"invoke", "plugin:fs|write_file"},
                               {"window", labels[static_cast<std::size_t>(i)]},
                               {"args", {{"path", (d.data() / ("w" + std::to_string(i))).string()}}},
                               {"bytes", body}}
                    .dump() +
                "\n";
    }
    writes.pop_back();
    d.send_text(writes);
    // The other window's calls, every 50 ms for 3 s, beside what follows.
    std::size_t refused = 0;
    std::vector<double> other;
    std::thread others([&] {
      other = every(d, 3000, std::chrono::milliseconds(50), std::chrono::seconds(3),
                    [&](long id, int) {
                      d.send(id, "plugin:app|version", "main", nlohmann::json::object());
                      return std::vector<long>{id};
                    },
                    refused);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto sent = Clock::now();
    d.send_text(nlohmann::json{{"window_event", {{"window", labels[1]}, {"event", "focused"}, {"focused", true}}}}
                    .dump() +
                "\n" + nlohmann::json{{"windows", true}}.dump());
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(1500));
    const auto let_go = Clock::now();
    for (std::size_t i = 0; i < images->size(); ++i) {
      d.send(4000 + static_cast<long>(i), "plugin:resources|close", holder, {{"rid", (*images)[i]}});
    }
    int writes_ok = 0;
    double writes_seconds = 0;
    for (long id = 2001; id <= 2003; ++id) {
      const auto done = d.wait(id);
      writes_ok += done.ok ? 1 : 0;
      writes_seconds = std::max(writes_seconds, std::chrono::duration<double>(done.at - let_go).count());
    }
    others.join();
    const double event = std::chrono::duration<double>(d.wait_line("window_event") - sent).count();
    const double windows = std::chrono::duration<double>(d.wait_line("windows") - sent).count();
    state.SetIterationTime(std::max(event, windows));
    state.counters["window_event_seconds"] = event;
    state.counters["windows_seconds"] = windows;
    state.counters["other_window_max_seconds"] = other.empty() ? 0 : *std::max_element(other.begin(), other.end());
    state.counters["other_window_refused"] = static_cast<double>(refused);
    state.counters["writes_ok"] = writes_ok;
    state.counters["writes_after_let_go_seconds"] = writes_seconds;
  }
  state.SetLabel("no baseline: the lines alone are answered at once");
}
BENCHMARK(BM_LinesBesideHeldWrites)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A read-back while memory comes and goes: one window holds 200 MiB of
// pictures (4 of 50 MiB); another saves a 32 MiB document and reads it back
// (its room, twice the file, is not there yet); a third saves 2 MiB
// documents one after another, each awaited, until the read is answered;
// 9 s after the read was sent, two pictures are closed. The row's time is
// the read's answer; counters: whether it was ok and its bytes of output,
// the saves made and refused. Bound: answered ok within 20 s, every save ok.
void BM_ReadBackWhileMemoryComesAndGoes(benchmark::State& state) {
  for (auto _ : state) {
    Driven d;
    const std::vector<std::string> labels = d.open_windows(3);
    const std::string &holder = labels[0], &reader = labels[1], &saver = labels[2];
    const fs::path picture = d.data() / "picture.png";
    quorlin::test_support::write_black_png(picture, 4096, 3200);  // 50 MiB of pixels
    std::vector<long> pictures;
    for (long id = 1; id <= 4; ++id) {
      d.send(id, "plugin:image|from_path", holder, {{"path", picture.string()}});
      const auto done = d.wait(id);
      if (!done.ok) return state.SkipWithError("a picture was refused");
      pictures.push_back(std::stol(done.value));
    }
    auto save = [&](long id, const std::string& window, const fs::path& path, std::size_t bytes) {
      d.send_text(nlohmann::json{{"id", id},
                                 {"invoke", "plugin:fs|write_file"},
                                 {"window", window},
                                 {"args", {{"path", path.string()}}},
                                 {"bytes", std::string(bytes / 3 * 4, 'A')}}
                      .dump(),
                  id);
    };
    const fs::path document = d.data() / "document.bin";
    save(10, reader, document, 32 * kMiB + 2);  // 32 MiB and 2 bytes: whole base64 groups
    if (!d.wait(10).ok) return state.SkipWithError("the document's save was refused");
    const auto sent = Clock::now();
    d.send(20, "plugin:fs|read_file", reader, {{"path", document.string()}});
    std::thread closer([&] {
      std::this_thread::sleep_until(sent + std::chrono::seconds(9));
      for (long i = 0; i < 2; ++i) d.send(30 + i, "plugin:resources|close", holder, {{"rid", pictures[static_cast<std::size_t>(i)]}});
    });
    int saves_ok = 0, saves_refused = 0;
    for (long id = 1000; !d.answered(20); ++id) {
      save(id, saver, d.data() / "save.bin", 2 * kMiB + 2);
      (d.wait(id).ok ? saves_ok : saves_refused) += 1;
    }
    closer.join();
    const Driven::Done read = d.wait(20);
    const double read_s = std::chrono::duration<double>(read.at - sent).count();
    state.SetIterationTime(read_s);
    state.counters["read_ok"] = read.ok ? 1 : 0;
    state.counters["read_output_bytes"] = static_cast<double>(d.answer_bytes(20));
    state.counters["saves_ok"] = saves_ok;
    state.counters["saves_refused"] = saves_refused;
  }
  state.SetLabel("no baseline: bound 20 s for the read, every save ok");
}
BENCHMARK(BM_ReadBackWhileMemoryComesAndGoes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 64 windows each select a whole table of about 10 MB of answer text
// (40,000 rows) at once, from one database file each window has loaded (a
// connection each: as many as may be open at once).
// The row's time is the last answer; counters: the answers ok, the
// refused, and the first answer's time.
void BM_WholeTableSelectsOfManyWindows(benchmark::State& state) {
  for (auto _ : state) {
    Driven d;
    constexpr int kWindows = 64;
    const std::string db = "sqlite:table.db";
    d.send(1, "plugin:sql|load", "main", {{"db", db}});
    if (!d.wait(1).ok) return state.SkipWithError("the database did not load");
    d.send(2, "plugin:sql|execute", "main",
           {{"db", db},
            {"query",
             "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
             "INSERT INTO t SELECT i, hex(randomblob(120)) FROM n"}});
    if (!d.wait(2).ok) return state.SkipWithError("the table was not made");
    // "main" and 63 more: 64 connections, as many as may be open at once.
    std::vector<std::string> labels = d.open_windows(kWindows - 1);
    labels.insert(labels.begin(), "main");
    for (int w = 1; w < kWindows; ++w) {
      d.send(100 + w, "plugin:sql|load", labels[static_cast<std::size_t>(w)], {{"db", db}});
      if (!d.wait(100 + w).ok) return state.SkipWithError("a window's database did not load");
    }
    std::string lines;
    for (int w = 0; w < kWindows; ++w) {
      lines += nlohmann::json{{"id", 1000 + w},
                              {"invoke", "plugin:sql|select"},
                              {"window", labels[static_cast<std::size_t>(w)]},
                              {"args", {{"db", db}, {"query", "SELECT * FROM t"}}}}
                   .dump() +
               "\n";
    }
    lines.pop_back();
    const auto sent = Clock::now();
    d.send_text(lines);
    int ok = 0, refused = 0;
    double first = 0, last = 0;
    for (int w = 0; w < kWindows; ++w) {
      const Driven::Done done = d.wait(1000 + w);
      (done.ok ? ok : refused) += 1;
      const double s = std::chrono::duration<double>(done.at - sent).count();
      first = w == 0 ? s : std::min(first, s);
      last = std::max(last, s);
    }
    state.SetIterationTime(last);
    state.counters["answered_ok"] = ok;
    state.counters["refused"] = refused;
    state.counters["first_answer_seconds"] = first;
    state.counters["answer_bytes_each"] = static_cast<double>(d.answer_bytes(1000));
  }
  state.SetLabel("no baseline: all 64 answered with their rows");
}
BENCHMARK(BM_WholeTableSelectsOfManyWindows)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// With the page memory full and never given back (a window's images fill
// it), four windows each send a 2 MiB write at once, each with a small call
// right behind it; a fifth window calls `app|version` every 100 ms until
// every write is answered. The row's time is the slowest write's answer;
// counters: each write's seconds from being sent to its answer (all four
// are refused with the budget's text: no room ever comes), each window's
// next call's seconds after its write's answer, and the fifth window's
// longest wait. Bound: each write within 21 s, each next call within 1 s.
void BM_WritesRefusedBesideFullMemory(benchmark::State& state) {
  for (auto _ : state) {
    Driven d;
    // The holder, four writers; the fifth window is "main".
    const std::vector<std::string> labels = d.open_windows(5);
    const std::string& holder = labels[0];
    if (!fill_with_images(d, holder, 5001)) return state.SkipWithError("an image of the holder was refused");
    constexpr int kWriters = 4;
    const std::string body((2 * kMiB) / 3 * 4, 'A');
    std::string lines;
    for (int i = 1; i <= kWriters; ++i) {
      const std::string& writer = labels[static_cast<std::size_t>(i)];
      lines += nlohmann::json{{"id", 6000 + i},
                              {"invoke", "plugin:fs|write_file"},
                              {"window", writer},
                              {"args", {{"path", (d.data() / ("w" + std::to_string(i))).string()}}},
                              {"bytes", body}}
                   .dump() +
               "\n" +
               nlohmann::json{{"id", 6100 + i}, {"invoke", "plugin:app|version"}, {"window", writer}, {"args", nlohmann::json::object()}}
                   .dump() +
               "\n";
    }
    lines.pop_back();
    const auto sent = Clock::now();
    d.send_text(lines);
    std::atomic<bool> writes_done{false};
    double other_max = 0;
    std::size_t other_refused = 0;
    std::thread other([&] {
      std::vector<long> ids;
      for (int step = 0; !writes_done; ++step) {
        std::this_thread::sleep_until(sent + std::chrono::milliseconds(100) * step);
        const long id = 7000 + step;
        d.send(id, "plugin:app|version", "main", nlohmann::json::object());
        ids.push_back(id);
      }
      for (long id : ids) {
        if (!d.wait(id).ok) ++other_refused;
        other_max = std::max(other_max, d.seconds(id));
      }
    });
    double slowest = 0, next_slowest = 0;
    int writes_refused = 0;
    for (int i = 1; i <= kWriters; ++i) {
      const Driven::Done write = d.wait(6000 + i), next = d.wait(6100 + i);
      const double write_s = std::chrono::duration<double>(write.at - sent).count();
      const double next_s = std::chrono::duration<double>(next.at - write.at).count();
      writes_refused += write.ok ? 0 : 1;
      slowest = std::max(slowest, write_s);
      next_slowest = std::max(next_slowest, next_s);
      state.counters["write" + std::to_string(i) + "_seconds"] = write_s;
      state.counters["next" + std::to_string(i) + "_after_seconds"] = next_s;
    }
    writes_done = true;
    other.join();
    state.SetIterationTime(slowest);
    state.counters["writes_refused"] = writes_refused;
    state.counters["next_call_after_refusal_max_seconds"] = next_slowest;
    state.counters["fifth_window_max_seconds"] = other_max;
    state.counters["fifth_window_refused"] = static_cast<double>(other_refused);
  }
  state.SetLabel("no baseline: bound 21 s for each write, 1 s for the next call");
}
BENCHMARK(BM_WritesRefusedBesideFullMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_VersionBesideImagePixels(benchmark::State& state) {
  for (auto _ : state) {
    Driven d;
    const std::string pictures = d.open_windows(1)[0];
    struct Picture {
      std::uint32_t width, height;
      long rid = 0;
    };
    std::vector<Picture> shown = {{3264, 2448}, {4000, 3000}};  // 8 and 12 megapixels
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const fs::path file = d.data() / ("picture" + std::to_string(i) + ".png");
      if (!quorlin::test_support::write_noise_png(file, shown[i].width, shown[i].height)) {
        return state.SkipWithError("the picture could not be written");
      }
      const long id = 1000 + static_cast<long>(i);
      d.send(id, "plugin:image|from_path", pictures, {{"path", file.string()}});
      const auto done = d.wait(id);
      if (!done.ok) return state.SkipWithError("a picture was refused");
      shown[i].rid = std::stol(done.value);
    }
    auto version = [&](long id, int) {
      d.send(id, "plugin:app|version", "main", nlohmann::json::object());
      return std::vector<long>{id};
    };
    std::size_t refused = 0;
    const auto alone = every(d, 10000, std::chrono::milliseconds(20), std::chrono::seconds(2), version, refused);
    // The other window's calls every 20 ms from just before the first
    // `rgba` until the last one's answer has come whole.
    std::vector<long> ids;
    long next = 100000;
    int pixels_ok = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const long id = 2000 + static_cast<long>(i);
      const auto start = Clock::now();
      for (int step = 0; step < 2 || !d.answered(id); ++step) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20) * step);
        ids.push_back(next);
        version(next++, step);
        if (step == 1) d.send(id, "plugin:image|rgba", pictures, {{"rid", shown[i].rid}});
      }
      // All its pixels: four bytes each, in base64 as bytes, else as a list
      // of at least two characters a number.
      const std::size_t pixels = std::size_t{shown[i].width} * shown[i].height * 4;
      const std::string key = i == 0 ? "rgba_8mp" : "rgba_12mp";
      if (d.wait(id).ok && d.answer_bytes(id) >= pixels / 3 * 4) ++pixels_ok;
      state.counters[key + "_seconds"] = d.seconds(id);
      state.counters[key + "_output_mb"] = static_cast<double>(d.answer_bytes(id)) / 1e6;
    }
    std::vector<double> beside;
    for (long id : ids) {
      if (!d.wait(id).ok) ++refused;
      beside.push_back(d.seconds(id));
    }
    if (refused > 0) return state.SkipWithError((std::to_string(refused) + " of the other window's calls refused").c_str());
    state.SetIterationTime(*std::max_element(beside.begin(), beside.end()));
    state.counters["baseline_seconds"] = *std::max_element(alone.begin(), alone.end());
    state.counters["other_window_p99_seconds"] = percentile(beside, 99);
    state.counters["pixels_ok"] = pixels_ok;
  }
  state.SetLabel("the longest wait of the same calls alone");
}
BENCHMARK(BM_VersionBesideImagePixels)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
