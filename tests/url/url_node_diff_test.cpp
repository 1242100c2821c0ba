// Differential test: the corpus in fixtures/corpus.jsonl is parsed by this
// parser and by Node's built-in URL class (a conforming implementation of the
// same standard); every component must agree, failures included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/url.h"

namespace quorlin::url {
namespace {

using nlohmann::json;

struct Case {
  int line = 0;
  std::string input;
  std::optional<std::string> base;
  bool known_difference = false;
  std::optional<std::string> expect;  // known differences only
  std::string reason;
};

std::string fixture_path(const char* name) { return std::string(QUORLIN_URL_FIXTURE_DIR) + "/" + name; }

std::vector<Case> load_corpus() {
  std::ifstream in(fixture_path("corpus.jsonl"));
  EXPECT_TRUE(in.good()) << "cannot open corpus";
  std::vector<Case> cases;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const json entry = json::parse(line);
    Case c;
    c.line = number;
    if (entry.is_array()) {
      c.input = entry.at(0).get<std::string>();
      if (entry.size() > 1) c.base = entry.at(1).get<std::string>();
    } else {
      c.known_difference = true;
      c.input = entry.at("input").get<std::string>();
      if (entry.contains("base")) c.base = entry.at("base").get<std::string>();
      if (!entry.at("expect").is_null()) c.expect = entry.at("expect").get<std::string>();
      c.reason = entry.at("reason").get<std::string>();
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

std::optional<Url> parse_case(const Case& c) {
  return c.base ? Url::parse(c.input, *c.base) : Url::parse(c.input);
}

std::string describe(const Case& c) {
  std::string out = "line " + std::to_string(c.line) + ": " + json(c.input).dump();
  if (c.base) out += " against " + json(*c.base).dump();
  return out;
}

std::optional<std::string> find_node() {
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      if (dir.empty()) continue;
      const std::string candidate = dir + "/node";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  if (::access("/usr/bin/node", X_OK) == 0) return std::string("/usr/bin/node");
  return std::nullopt;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Runs the oracle script once over the whole corpus; one JSON line per case.
std::optional<std::vector<json>> run_node(const std::string& node) {
  const std::string command = shell_quote(node) + " " + shell_quote(fixture_path("node_oracle.js")) +
                              " " + shell_quote(fixture_path("corpus.jsonl"));
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char chunk[65536];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  if (::pclose(pipe) != 0) return std::nullopt;
  std::vector<json> results;
  std::stringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) results.push_back(json::parse(line));
  }
  return results;
}

TEST(UrlNodeDifferential, EveryComponentMatchesNode) {
  const auto node = find_node();
  if (!node) GTEST_SKIP() << "node not found; differential test skipped";
  const std::vector<Case> cases = load_corpus();
  ASSERT_GT(cases.size(), 300u);
  const auto results = run_node(*node);
  ASSERT_TRUE(results.has_value()) << "running " << *node << " failed";
  ASSERT_EQ(results->size(), cases.size());

  int compared = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const json& theirs = (*results)[i];
    const auto ours = parse_case(c);
    if (c.known_difference) {
      std::cout << "[ known    ] " << describe(c) << ": node says "
                << (theirs.at("ok").get<bool>() ? theirs.at("href").get<std::string>() : "failure")
                << "; " << c.reason << "\n";
      continue;
    }
    ++compared;
    if (!theirs.at("ok").get<bool>()) {
      EXPECT_FALSE(ours.has_value()) << describe(c) << ": node fails, we give " << ours->href();
      continue;
    }
    if (!ours) {
      ADD_FAILURE() << describe(c) << ": we fail, node gives " << theirs.at("href").get<std::string>();
      continue;
    }
    const std::pair<const char*, std::string> fields[] = {
        {"href", std::string(ours->href())},         {"origin", ours->origin()},
        {"protocol", std::string(ours->protocol())}, {"username", std::string(ours->username())},
        {"password", std::string(ours->password())}, {"host", std::string(ours->host())},
        {"hostname", std::string(ours->hostname())}, {"port", std::string(ours->port())},
        {"pathname", std::string(ours->pathname())}, {"search", std::string(ours->search())},
        {"hash", std::string(ours->hash())},
    };
    for (const auto& [name, value] : fields) {
      EXPECT_EQ(value, theirs.at(name).get<std::string>()) << describe(c) << " (" << name << ")";
    }
  }
  EXPECT_GT(compared, 300);
}

// Known differences must still give the result written down for them.
TEST(UrlNodeDifferential, KnownDifferencesGiveTheirRecordedResult) {
  for (const Case& c : load_corpus()) {
    if (!c.known_difference) continue;
    const auto ours = parse_case(c);
    if (c.expect) {
      ASSERT_TRUE(ours.has_value()) << describe(c);
      EXPECT_EQ(ours->href(), *c.expect) << describe(c);
    } else {
      EXPECT_FALSE(ours.has_value()) << describe(c) << " gave " << ours->href();
    }
  }
}

// Serialising and parsing again is the identity for every URL in the corpus
// (runs without node).
TEST(UrlNodeDifferential, SerialisationReparsesToItself) {
  int checked = 0;
  for (const Case& c : load_corpus()) {
    const auto first = parse_case(c);
    if (!first) continue;
    const auto second = Url::parse(first->href());
    ASSERT_TRUE(second.has_value()) << describe(c) << " -> " << first->href();
    EXPECT_EQ(second->href(), first->href()) << describe(c);
    EXPECT_EQ(second->pathname(), first->pathname()) << describe(c);
    EXPECT_EQ(second->host(), first->host()) << describe(c);
    EXPECT_EQ(second->query(), first->query()) << describe(c);
    EXPECT_EQ(second->fragment(), first->fragment()) << describe(c);
    ++checked;
  }
  EXPECT_GT(checked, 200);
}

}  // namespace
}  // namespace quorlin::url
