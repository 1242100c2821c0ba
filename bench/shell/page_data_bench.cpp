// A page's data through the headless application, beside the least a
// program does for the same work:
//  - BM_PageWrite/32: `fs|write_file` of 32 MiB sent as the page's scripts
//    send it (arguments, the bytes beside them in base64), from the request
//    line to its answer, beside `cp` of the same bytes from a file;
//  - BM_PageSelects/8: eight databases answering 1,000 selects of 1,000 rows
//    each, all sent at once through the page interface, beside the same
//    statements run on SQLite directly from eight threads (rows stepped and
//    read, no answer made). SQLite's memory statistics, on for the pages'
//    heap limit, are paid by ours alone.
// Each figure is the median of rounds that alternate which goes first; the
// baseline's median is the `baseline_seconds` counter.
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "headless_process.h"
#include "support/noise.h"
#include "util/encoding.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quorlin::testing::HeadlessProcess;

constexpr std::size_t kMiB = 1024 * 1024;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs a program to its end; its wall time, or a negative value on failure.
double run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double t = seconds_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

void BM_PageWrite(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  for (auto _ : state) {
    HeadlessProcess app(QUORLIN_HEADLESS_BIN);
    app.call("native_glass_supported");  // the application is up
    const fs::path data = app.root() / "data";
    fs::create_directories(data);
    const std::string bytes = quorlin::test_support::noise(size);
    const fs::path source = data / "source.bin", ours_file = data / "ours.bin", cp_file = data / "cp.bin";
    std::ofstream(source, std::ios::binary) << bytes;
    const std::string line = nlohmann::json{{"id", 1},
                                            {"invoke", "plugin:fs|write_file"},
                                            {"args", {{"path", ours_file.string()}, {"options", nlohmann::json::object()}}},
                                            {"bytes", quorlin::encoding::base64_encode(bytes)}}
                                 .dump();
    std::vector<double> ours, cp;
    for (int round = 0; round < 5; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        fs::remove(ours_file);
        fs::remove(cp_file);
        if ((round + turn) % 2 == 0) {
          const double s = run({"cp", source.string(), cp_file.string()});
          if (s < 0) return state.SkipWithError("cp failed");
          cp.push_back(s);
        } else {
          const auto start = std::chrono::steady_clock::now();
          app.send_text(line);
          auto answer = app.read_until([](const nlohmann::ordered_json& l) { return l.contains("ok"); });
          const double s = seconds_since(start);
          if (answer["ok"] != true || fs::file_size(ours_file) != size) {
            return state.SkipWithError(("the write failed: " + answer.dump().substr(0, 200)).c_str());
          }
          ours.push_back(s);
        }
      }
    }
    state.SetIterationTime(median(ours));
    state.counters["baseline_seconds"] = median(cp);
  }
  state.SetLabel("cp");
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(BM_PageWrite)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int kSelects = 1000;
constexpr int kRows = 1000;
const char* const kQuery = "SELECT id, name, score FROM t ORDER BY id";

// SQLite directly: each thread runs the selects on its own database,
// stepping every row and reading its columns.
double direct_selects(const std::vector<fs::path>& files) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<bool> ok{true};
  for (const fs::path& file : files) {
    threads.emplace_back([&ok, file] {
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ok = false;
      std::size_t read = 0;
      for (int i = 0; i < kSelects && ok; ++i) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, kQuery, -1, &stmt, nullptr) != SQLITE_OK) ok = false;
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
          read += static_cast<std::size_t>(sqlite3_column_int64(stmt, 0)) +
                  static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)) +
                  static_cast<std::size_t>(sqlite3_column_double(stmt, 2));
        }
        sqlite3_finalize(stmt);
      }
      benchmark::DoNotOptimize(read);
      sqlite3_close(db);
    });
  }
  for (auto& t : threads) t.join();
  return ok ? seconds_since(start) : -1;
}

void BM_PageSelects(benchmark::State& state) {
  const int databases = static_cast<int>(state.range(0));
  for (auto _ : state) {
    HeadlessProcess app(QUORLIN_HEADLESS_BIN);
    std::vector<fs::path> files;
    for (int d = 0; d < databases; ++d) {
      const std::string db = "sqlite:bench" + std::to_string(d) + ".db";
      app.call("plugin:sql|load", {{"db", db}});
      app.call("plugin:sql|execute",
               {{"db", db},
                {"query",
                 "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(kRows) + ") INSERT INTO t SELECT i, 'name ' || i, i / 7.0 FROM n"}});
      files.push_back(app.root() / "data" / ("bench" + std::to_string(d) + ".db"));
    }
    std::string lines;
    for (int i = 0; i < kSelects; ++i) {
      for (int d = 0; d < databases; ++d) {
        lines += nlohmann::json{{"id", i * databases + d},
                                {"invoke", "plugin:sql|select"},
                                {"args", {{"db", "sqlite:bench" + std::to_string(d) + ".db"}, {"query", kQuery}}}}
                     .dump();
        lines += '\n';
      }
    }
    lines.pop_back();
    std::vector<double> ours, direct;
    for (int round = 0; round < 3; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        if ((round + turn) % 2 == 0) {
          const double s = direct_selects(files);
          if (s < 0) return state.SkipWithError("SQLite directly failed");
          direct.push_back(s);
        } else {
          const auto start = std::chrono::steady_clock::now();
          std::thread writer([&] { app.send_text(lines); });
          int answered = 0;
          std::string line;
          while (answered < kSelects * databases) {
            if (!app.read_raw_line(line)) {
              writer.join();
              return state.SkipWithError("the application ended");
            }
            if (!line.starts_with("{\"id\":")) continue;  // a log line
            if (line.substr(0, 40).find("\"ok\":true") == std::string::npos) {
              writer.join();
              return state.SkipWithError(("a select failed: " + line.substr(0, 200)).c_str());
            }
            ++answered;
          }
          writer.join();
          ours.push_back(seconds_since(start));
        }
      }
    }
    state.SetIterationTime(median(ours));
    state.counters["baseline_seconds"] = median(direct);
  }
  state.SetLabel("SQLite directly, 8 threads");
  state.SetItemsProcessed(static_cast<std::int64_t>(kSelects) * databases * state.iterations());
}
BENCHMARK(BM_PageSelects)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
