// A busy application's honest load through quorlin-headless, for the test
// of a dozen windows and the benchmark of the ten-minute load: `windows`
// windows each make one call at a time, 0-100 ms apart, what a busy page
// makes: small calls; a file of 100 KiB-32 MiB written and read back; a
// select of up to 12,000 rows of 800 characters; a picture of 1-12
// megapixels decoded from a PNG file, its pixels taken with `image|rgba`,
// then closed (half of a window's steps). One more window makes only small calls, 50 ms apart, and its
// waits are measured. Every answer is checked: read-backs and pixels byte
// for byte, selects by their rows.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_process.h"
#include "support/black_png.h"
#include "support/noise.h"
#include "support/proc_stats.h"
#include "util/encoding.h"

namespace quorlin::test_support {

class HonestLoad {
 public:
  using Clock = std::chrono::steady_clock;

  struct Result {
    std::size_t calls = 0;  // answered, of the loaded windows
    std::map<std::string, std::size_t> refused;  // by command
    std::vector<std::string> wrong;  // answers ok but not what was asked (or errors of another kind)
    std::vector<double> small_waits;  // the small window's, in seconds
    long rss_before_kib = 0, rss_peak_kib = 0, rss_after_kib = 0;  // after: when the load ended and settled
    double settle_seconds = 0;  // how long after the load's end the resident memory came back
    std::size_t pictures = 0, reads = 0, selects = 0;
  };

  explicit HonestLoad(const std::string& binary) : app_(binary, {"--real-clock"}) {
    std::filesystem::create_directories(data());
    reader_ = std::thread([this] { read_answers(); });
  }
  ~HonestLoad() {
    ::kill(app_.pid(), SIGKILL);
    if (reader_.joinable()) reader_.join();
    std::error_code ec;
    std::filesystem::remove_all(app_.root(), ec);
  }
  HonestLoad(const HonestLoad&) = delete;
  HonestLoad& operator=(const HonestLoad&) = delete;

  std::filesystem::path data() const { return app_.root() / "data"; }
  pid_t pid() const { return app_.pid(); }

  // Runs the load for `duration`, and on until each window has made
  // `min_steps` steps (a round of all it does takes 6), then waits until
  // every call is answered, and then up to `settle` for the resident memory
  // to come back within `settled_kib` of what it was before.
  Result run(int windows, Clock::duration duration, int min_steps = 0,
             Clock::duration settle = std::chrono::seconds(30), long settled_kib = 256 * 1024) {
    Result result;
    prepare();
    const std::vector<std::string> labels = open_windows(windows + 1);
    for (int w = 0; w < windows; ++w) {
      auto done = call(labels[static_cast<std::size_t>(w)], "plugin:sql|load", {{"db", kDb}});
      if (!done.ok) result.wrong.push_back("load: " + done.text);
    }
    result.rss_before_kib = proc_status(app_.pid(), "VmRSS");
    const auto until = Clock::now() + duration;
    std::atomic<bool> measuring{true};
    std::thread peak([&] {
      while (measuring.load()) {
        result.rss_peak_kib = std::max(result.rss_peak_kib, proc_status(app_.pid(), "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    std::mutex mu;
    std::atomic<int> busy{windows};
    std::vector<std::thread> threads;
    for (int w = 0; w < windows; ++w) {
      threads.emplace_back([&, w] {
        Window window{labels[static_cast<std::size_t>(w)], std::mt19937(static_cast<unsigned>(w + 1)), w};
        Result mine;
        while (Clock::now() < until || window.steps < min_steps) {
          step(window, mine);
          std::this_thread::sleep_for(std::chrono::milliseconds(window.random() % 101));
        }
        --busy;
        std::lock_guard lock(mu);
        result.calls += mine.calls;
        result.pictures += mine.pictures;
        result.reads += mine.reads;
        result.selects += mine.selects;
        for (auto& [command, n] : mine.refused) result.refused[command] += n;
        for (auto& text : mine.wrong) result.wrong.push_back(std::move(text));
      });
    }
    {
      const std::string& small = labels.back();
      while (Clock::now() < until || busy.load() > 0) {
        const auto sent = Clock::now();
        const auto next = sent + std::chrono::milliseconds(50);
        auto done = call(small, "plugin:app|version", nlohmann::json::object());
        result.small_waits.push_back(std::chrono::duration<double>(done.at - sent).count());
        if (!done.ok) ++result.refused["plugin:app|version"];
        std::this_thread::sleep_until(next);
      }
    }
    for (auto& t : threads) t.join();
    measuring = false;
    peak.join();
    const auto ended = Clock::now();
    for (;;) {
      result.rss_after_kib = proc_status(app_.pid(), "VmRSS");
      result.settle_seconds = std::chrono::duration<double>(Clock::now() - ended).count();
      if (result.rss_after_kib <= result.rss_before_kib + settled_kib || Clock::now() - ended >= settle) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return result;
  }

 private:
  static constexpr std::size_t kMiB = 1024 * 1024;
  static constexpr const char* kDb = "sqlite:load.db";
  static constexpr int kRows = 12000;
  struct Picture {
    std::filesystem::path path;
    std::uint32_t width, height;
    std::uint32_t crc;
  };
  struct Window {
    std::string label;
    std::mt19937 random;
    int index;
    int steps = 0;
  };
  // What a window does, step by step: half of its steps a picture.
  enum class Kind { kSmall, kFile, kSelect, kPicture };
  static constexpr Kind kCycle[] = {Kind::kPicture, Kind::kFile, Kind::kPicture,
                                    Kind::kSelect,  Kind::kPicture, Kind::kSmall};
  struct Done {
    Clock::time_point at;
    bool ok = false;
    std::string text;  // the value's JSON, the bytes' base64, or the error
    bool line = false;  // `text` is the answer's whole line, read by whoever waits for it
  };

  // What every window shares: the pictures, the bytes written, the table.
  void prepare() {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1000, 1000}, {2000, 2000}, {3264, 2448}, {4000, 3000}};
    for (auto [w, h] : sizes) {
      Picture p{data() / ("picture-" + std::to_string(w) + ".png"), w, h, 0};
      uLong crc = ::crc32(0, nullptr, 0);
      std::string row(static_cast<std::size_t>(w) * 4, '\0');
      auto fill = [w](std::uint32_t y, char* pixels) {
        for (std::uint32_t x = 0; x < w; ++x) {
          pixels[x * 4] = static_cast<char>(x);
          pixels[x * 4 + 1] = static_cast<char>(y);
          pixels[x * 4 + 2] = static_cast<char>((x >> 8) ^ (y >> 8) ^ w);
          pixels[x * 4 + 3] = static_cast<char>(255 - (x ^ y));
        }
      };
      write_png(p.path, w, h, [&](std::uint32_t y, auto* pixels) { fill(y, reinterpret_cast<char*>(pixels)); });
      for (std::uint32_t y = 0; y < h; ++y) {
        fill(y, row.data());
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(row.data()), static_cast<uInt>(row.size()));
      }
      p.crc = static_cast<std::uint32_t>(crc);
      pictures_.push_back(p);
    }
    written_ = noise(32 * kMiB);
    auto made = call("main", "plugin:sql|load", {{"db", kDb}});
    auto table = call("main", "plugin:sql|execute",
                      {{"db", kDb},
                       {"query",
                        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
                        "INSERT INTO t SELECT i, substr(printf('%d', i) || replace(hex(zeroblob(400)), '0', "
                        "char(65 + i % 26)), 1, 800) FROM n"}});
    // "main" lets its connection go: each window then has one of those
    // that may be open at once.
    auto closed = call("main", "plugin:sql|close", {{"db", kDb}});
    if (!made.ok || !table.ok || !closed.ok) std::abort();
  }

  static std::string row_name(int id) {
    std::string name = std::to_string(id);
    name.resize(800, static_cast<char>('A' + id % 26));
    return name;
  }

  void step(Window& w, Result& r) {
    // Each window's steps go round kCycle, from a place of its own.
    const Kind kind = kCycle[static_cast<std::size_t>(w.index + w.steps++) % std::size(kCycle)];
    if (kind == Kind::kSmall) {
      const unsigned which = w.random() % 2;
      const char* names[] = {"plugin:app|version", "plugin:fs|exists"};
      nlohmann::json args = which == 1 ? nlohmann::json{{"path", data().string()}} : nlohmann::json::object();
      check(r, names[which], call(w.label, names[which], args), [](const Done&) { return true; });
    } else if (kind == Kind::kFile) {
      const std::size_t size = 100 * 1024 + w.random() % (32 * kMiB - 100 * 1024);
      const std::size_t at = w.random() % (written_.size() - size + 1);
      const std::string_view bytes(written_.data() + at, size);
      const auto path = data() / ("file-" + std::to_string(w.index) + ".bin");
      const long id = next_id_++;
      send_text(nlohmann::json{{"id", id},
                               {"invoke", "plugin:fs|write_file"},
                               {"window", w.label},
                               {"args", {{"path", path.string()}}},
                               {"bytes", encoding::base64_encode(bytes)}}
                    .dump());
      if (!check(r, "plugin:fs|write_file", wait(id), [](const Done&) { return true; })) return;
      ++r.reads;
      check(r, "plugin:fs|read_file", call(w.label, "plugin:fs|read_file", {{"path", path.string()}}),
            [&](const Done& d) { return d.text == encoding::base64_encode(bytes); });
    } else if (kind == Kind::kSelect) {
      const int rows = 1 + static_cast<int>(w.random() % kRows);
      ++r.selects;
      check(r, "plugin:sql|select",
            call(w.label, "plugin:sql|select",
                 {{"db", kDb}, {"query", "SELECT id, name FROM t WHERE id <= " + std::to_string(rows)}}),
            [&](const Done& d) {
              auto value = nlohmann::json::parse(d.text, nullptr, false);
              if (!value.is_array() || value.size() != static_cast<std::size_t>(rows)) return false;
              for (int i : {0, rows / 2, rows - 1}) {
                const auto& row = value[static_cast<std::size_t>(i)];
                if (row.value("id", 0) != i + 1 || row.value("name", std::string()) != row_name(i + 1)) return false;
              }
              return true;
            });
    } else {
      const Picture& p = pictures_[w.random() % pictures_.size()];
      Done held = call(w.label, "plugin:image|from_path", {{"path", p.path.string()}});
      if (!check(r, "plugin:image|from_path", held, [](const Done&) { return true; })) return;
      ++r.pictures;
      const long rid = std::stol(held.text);
      // The pixels taken, the picture is closed at once, before they are
      // checked: what the page holds goes as soon as it has what it asked.
      const Done taken = call(w.label, "plugin:image|rgba", {{"rid", rid}});
      const Done closed = call(w.label, "plugin:resources|close", {{"rid", rid}});
      check(r, "plugin:image|rgba", taken, [&](const Done& d) {
        std::vector<std::uint8_t> pixels;
        if (!encoding::base64_decode_into(d.text, pixels)) return false;
        const uLong crc = ::crc32(::crc32(0, nullptr, 0), pixels.data(), static_cast<uInt>(pixels.size()));
        return pixels.size() == std::size_t{p.width} * p.height * 4 && crc == p.crc;
      });
      check(r, "plugin:resources|close", closed, [](const Done&) { return true; });
    }
  }

  // Counts the answer: refused by the page memory, wrong, or right. True
  // when it was ok.
  template <class Right>
  static bool check(Result& r, const std::string& command, const Done& d, Right right) {
    ++r.calls;
    if (!d.ok) {
      if (d.text.find("than pages may hold at once") != std::string::npos) {
        ++r.refused[command];
      } else {
        r.wrong.push_back(command + ": " + d.text.substr(0, 300));
      }
      return false;
    }
    if (!right(d)) r.wrong.push_back(command + ": a wrong answer");
    return true;
  }

  std::vector<std::string> open_windows(int n) {
    std::vector<std::string> labels;
    for (int i = 0; i < n; ++i) {
      auto done = call("main", "open_focus_window", {{"path", "/notes/" + std::to_string(i + 1)}, {"title", "N"}});
      if (!done.ok) std::abort();
      labels.push_back(nlohmann::json::parse(done.text).get<std::string>());
    }
    return labels;
  }

  Done call(const std::string& window, const std::string& name, const nlohmann::json& args) {
    const long id = next_id_++;
    send_text(nlohmann::json{{"id", id}, {"invoke", name}, {"window", window}, {"args", args}}.dump());
    return wait(id);
  }
  void send_text(const std::string& line) {
    std::lock_guard lock(send_mu_);
    app_.send_text(line);
  }
  Done wait(long id) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return done_.count(id) > 0 || ended_; });
    auto it = done_.find(id);
    if (it == done_.end()) return Done{Clock::now(), false, "the application ended"};
    Done d = std::move(it->second);
    done_.erase(it);
    lock.unlock();
    if (d.line) {
      // Read here, not on the reading thread: a large select's answer
      // keeps no other window's answer waiting while it is parsed.
      auto parsed = nlohmann::json::parse(d.text, nullptr, false);
      d.line = false;
      d.ok = parsed.is_object() && parsed.value("ok", false);
      d.text.clear();
      if (!parsed.is_object()) {
        d.text = "an answer that is not JSON";
      } else if (d.ok && parsed.contains("value")) {
        d.text = parsed["value"].dump();
      } else if (parsed.contains("error")) {
        d.text = parsed["error"].is_string() ? parsed["error"].get<std::string>() : parsed["error"].dump();
      }
    }
    return d;
  }

  // Reads every answer line as it comes; the pieces of a large answer are
  // joined (base64 pieces are whole groups of three bytes).
  void read_answers() {
    std::string raw;
    std::map<long, std::string> partial;
    while (app_.read_raw_line(raw)) {
      if (!raw.starts_with("{\"id\":")) continue;
      const long id = std::strtol(raw.c_str() + 6, nullptr, 10);
      const bool more = raw.ends_with(",\"more\":true}");
      const std::size_t bytes = raw.find(",\"bytes\":\"");
      if (bytes != std::string::npos && raw.find("\"ok\":true") < bytes) {
        const std::size_t from = bytes + 10, to = raw.find('"', from);
        partial[id].append(raw, from, to - from);
        if (more) continue;
        finish(id, Done{Clock::now(), true, std::move(partial[id])});
        partial.erase(id);
        continue;
      }
      if (!more && partial.count(id) == 0) {
        finish(id, Done{Clock::now(), false, std::move(raw), true});
        raw = std::string();
        continue;
      }
      auto line = nlohmann::json::parse(raw, nullptr, false);
      if (!line.is_object()) continue;
      const bool ok = line.value("ok", false);
      std::string text;
      if (ok && line.contains("value")) {
        text = line["value"].is_string() && more ? line["value"].get<std::string>() : line["value"].dump();
      } else if (line.contains("error")) {
        text = line["error"].is_string() ? line["error"].get<std::string>() : line["error"].dump();
      }
      if (more) {
        partial[id] += text;
        continue;
      }
      partial.erase(id);
      finish(id, Done{Clock::now(), ok, std::move(text)});
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }
  void finish(long id, Done d) {
    std::lock_guard lock(mu_);
    done_[id] = std::move(d);
    changed_.notify_all();
  }

  quorlin::testing::HeadlessProcess app_;
  std::thread reader_;
  std::vector<Picture> pictures_;
  std::string written_;
  std::atomic<long> next_id_{1};
  std::mutex mu_, send_mu_;
  std::condition_variable changed_;
  std::map<long, Done> done_;
  bool ended_ = false;
};

}  // namespace quorlin::test_support
