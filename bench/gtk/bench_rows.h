// What the benchmarks that run whole WebKitGTK programs share: their command
// line, the display and temporary folder they need, the median of a
// program's runs, and the rows of ours beside the baseline, printed as a
// table and written as JSON for scripts/bench.sh.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "display.h"

namespace quorlin::bench {

struct Options {
  int rounds = 0;
  std::string json_file;  // empty: no JSON
};

// Says why the command line was refused and how it is used; answers the exit
// status for it.
inline int usage(const char* program, int default_rounds, const char* why) {
  std::fprintf(stderr,
               "%s: %s\n"
               "usage: %s [--rounds N] [--json FILE]\n"
               "  --rounds N   runs of each program, alternating which starts first (default %d)\n"
               "  --json FILE  also write the rows as JSON (hot path, ours, baseline, ratio)\n",
               program, why, program, default_rounds);
  return 2;
}

// Reads --rounds N and --json FILE (each also as --name=VALUE); the
// --benchmark_* flags a caller passes to every benchmark program are not
// ours and are passed over. Nullopt, after saying why, on anything else.
inline std::optional<Options> parse_options(const char* program, int default_rounds, int argc, char** argv) {
  Options options{default_rounds, ""};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      if (arg == name && i + 1 < argc) return std::string(argv[++i]);
      if (arg.starts_with(name + "=")) return arg.substr(name.size() + 1);
      return std::nullopt;
    };
    if (auto v = value("--rounds")) {
      char* end = nullptr;
      long n = std::strtol(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0' || n < 1 || n > 1000) {
        usage(program, default_rounds, "--rounds takes a number from 1 to 1000");
        return std::nullopt;
      }
      options.rounds = static_cast<int>(n);
    } else if (auto f = value("--json")) {
      options.json_file = *f;
    } else if (arg.starts_with("--benchmark_")) {
      // Google Benchmark flags that a caller passes to every program: not ours.
    } else {
      usage(program, default_rounds, ("unknown argument " + arg).c_str());
      return std::nullopt;
    }
  }
  return options;
}

// Opens a display, starting one (Xvfb) if there is none; false, after saying
// so, when neither can be done.
inline bool ensure_display(const char* program) {
  if (quorlin::testing::TestDisplay::ensure()) return true;
  std::fprintf(stderr, "%s: no display can be opened or started (Xvfb): nothing measured\n", program);
  return false;
}

// Makes a new folder from `pattern` (ending in XXXXXX); nullopt, after saying
// so, when it cannot.
inline std::optional<std::string> make_temp_folder(const char* program, std::string pattern) {
  const char* made = ::mkdtemp(pattern.data());
  if (!made) {
    std::fprintf(stderr, "%s: cannot make a temporary folder\n", program);
    return std::nullopt;
  }
  return std::string(made);
}

// Runs `ours` and `baseline` once each per round, alternating which starts
// first, collecting their samples; false at the first run that fails.
template <class Sample, class Ours, class Baseline>
bool alternate_rounds(int rounds, std::vector<Sample>& ours_runs, std::vector<Sample>& baseline_runs, Ours ours,
                      Baseline baseline) {
  for (int i = 0; i < rounds; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      Sample sample;
      const bool first = (i + turn) % 2 == 0;
      if (!(first ? ours(sample) : baseline(sample))) return false;
      (first ? ours_runs : baseline_runs).push_back(sample);
    }
  }
  return true;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The median of one figure over a program's runs.
template <class Sample>
double median_of(const std::vector<Sample>& runs, double Sample::*field) {
  std::vector<double> out;
  for (const auto& s : runs) out.push_back(s.*field);
  return median(out);
}

// One measured figure: ours beside the baseline's, in seconds ("s", shown to
// the millisecond) or another unit (shown to a tenth); a row without a
// baseline has kNoBaseline, shown as "-".
inline constexpr double kNoBaseline = -1;
struct Row {
  std::string path;
  double ours, baseline;
  const char* unit;
};

// Prints the rows as a table whose first column is `width` wide and, when
// `json_file` is not empty, writes them there as JSON, each baseline figure
// followed by ` (baseline_name)`. False, after saying so, when the JSON
// cannot be written.
inline bool report_rows(const char* program, int rounds, const std::vector<Row>& rows, int width,
                        const std::string& baseline_name, const std::string& json_file) {
  std::printf("medians of %d runs each, alternating which starts first; ratio = minimal / quorlin "
              "(above 1: quorlin is faster or smaller)\n",
              rounds);
  std::printf("%-*s %10s %10s %8s\n", width, "", "quorlin", "minimal", "ratio");
  std::string json = "[";
  for (const auto& r : rows) {
    const double ratio = r.ours > 0 ? r.baseline / r.ours : 0;
    char ours[32], base[32], rat[32];
    std::snprintf(ours, sizeof ours, r.unit[0] == 's' ? "%.3f %s" : "%.1f %s", r.ours, r.unit);
    std::snprintf(base, sizeof base, r.unit[0] == 's' ? "%.3f %s" : "%.1f %s", r.baseline, r.unit);
    std::snprintf(rat, sizeof rat, "%.2f", ratio);
    if (r.baseline < 0) {
      std::snprintf(base, sizeof base, "-");
      std::snprintf(rat, sizeof rat, "-");
    }
    std::printf("%-*s %10s %10s %8s\n", width, r.path.c_str(), ours, base, rat);
    if (json.size() > 1) json += ",";
    const std::string baseline = r.baseline < 0 ? "-" : std::string(base) + " (" + baseline_name + ")";
    json += std::string("{\"path\":\"") + r.path + "\",\"ours\":\"" + ours + "\",\"baseline\":\"" + baseline +
            "\",\"ratio\":\"" + rat + "\"}";
  }
  json += "]\n";
  if (!json_file.empty()) {
    std::ofstream out(json_file, std::ios::trunc);
    out << json;
    if (!out) {
      std::fprintf(stderr, "%s: cannot write %s\n", program, json_file.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace quorlin::bench
