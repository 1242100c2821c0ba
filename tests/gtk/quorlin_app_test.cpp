// The quorlin executable on a display: the placeholder interface boots from
// the embedded assets, reports it through the bridge, the main window
// becomes visible, and a screenshot shows the placeholder's rendering. A
// second launch hands its link to the running instance and ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "display.h"
#include "tests/support/temp_dir.h"

namespace quorlin {
namespace {

// The placeholder page's background (web/dist/index.html).
constexpr const char* kPlaceholderColour = "#F4F6FA";

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class QuorlinAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TestDisplay::ensure()) GTEST_SKIP() << "no display can be opened or started (Xvfb)";
    // The single instance lives below this test's own runtime folder.
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl(QUORLIN_BIN, QUORLIN_BIN, "--data-root", root_.path().c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(out[1]);
    from_ = ::fdopen(out[0], "r");
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (from_) std::fclose(from_);
  }
  // Reads log lines until one holds `text`; false at the end of the output.
  bool wait_for_line(const std::string& text) {
    char line[8192];
    while (std::fgets(line, sizeof line, from_)) {
      if (std::string(line).find(text) != std::string::npos) return true;
    }
    return false;
  }

  test_support::TempDir runtime_{"quorlin-run"};
  test_support::TempDir root_{"quorlin-app"};
  pid_t pid_ = -1;
  FILE* from_ = nullptr;
};

TEST_F(QuorlinAppTest, PlaceholderBootsAndTheMainWindowShowsIt) {
  ASSERT_TRUE(wait_for_line("Frontend boot ready")) << "the page never called frontend_boot_ready";
  std::string window = run("xdotool search --sync --onlyvisible --pid " + std::to_string(pid_) + " --name '^Quorlin$' | head -1");
  ASSERT_FALSE(window.empty()) << "the main window is not visible";
  auto shot = root_.path() / "shot.png";
  // The page paints shortly after it boots: take screenshots until it has.
  std::string pixel;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    run(fmt::format("import -window {} {}", window, shot.string()));
    pixel = run(fmt::format("convert {} -crop 1x1+300+300 -depth 8 txt:- 2>/dev/null", shot.string()));
    if (pixel.find(kPlaceholderColour) != std::string::npos) break;
  }
  EXPECT_NE(pixel.find(kPlaceholderColour), std::string::npos) << pixel;
}

TEST_F(QuorlinAppTest, ASecondLaunchHandsItsLinkToTheRunningInstanceAndEnds) {
  ASSERT_TRUE(wait_for_line("Frontend boot ready"));
  test_support::TempDir other{"quorlin-app-2"};
  pid_t second = ::fork();
  if (second == 0) {
    ::execl(QUORLIN_BIN, QUORLIN_BIN, "--data-root", other.path().c_str(), "quorlin://auth/callback?code=secret",
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ASSERT_GT(second, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The running instance receives the link and hands it to the interface;
  // the log line stops before the query.
  ASSERT_TRUE(wait_for_line("Processing deep link URL: quorlin://auth/callback\n"));
}

}  // namespace
}  // namespace quorlin
