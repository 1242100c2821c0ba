// A page's opener calls start the system's opener off the main thread: while
// one is still starting (an opener here that holds until released), the
// main thread answers the page's other calls. Calls of one page still run
// in the order made, and each is answered once its opener has started.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/setup.h"
#include "platform/headless/headless_platform.h"
#include "platform/opener.h"
#include "tests/support/app_recorder.h"
#include "tests/support/assembled_app.h"
#include "tests/support/temp_dir.h"

using namespace quorlin;
using namespace std::chrono_literals;

namespace {

// Holds each open until released (at most 10 s: a held main thread fails
// the test instead of hanging it), noting the thread and the order.
class HeldOpener final : public platform::Opener {
 public:
  Status open(const std::string& target) override {
    std::unique_lock lock(mu_);
    opened_.push_back(target);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return released_; });
    return Status{};
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  bool wait_opened(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return opened_.size() >= n; });
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<std::string> opened_;
  std::vector<std::thread::id> threads_;
};

struct Answers {
  std::mutex mu;
  std::vector<std::string> seen;  // "name ok" / "name error", in answer order
  void add(const std::string& s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(OpenerThreadTest, OpeningLeavesTheMainThreadFree) {
  test_support::TempDir root{"quorlin-opener"};
  platform::HeadlessPlatform platform(test_support::headless_options(root.path()));
  test_support::assemble_whole_application(platform.app());
  auto setup = platform.on_main([&] { return shell::setup_application(platform.app()); });
  ASSERT_TRUE(setup && *setup);
  ASSERT_TRUE(platform.settle());
  auto opener = std::make_shared<HeldOpener>();
  platform::AppHandle app = platform.app();
  app.manage<platform::Opener>(opener);
  const auto main_thread = platform.on_main([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(main_thread);

  Answers answers;
  auto call = [&](const std::string& command, platform::Json args) {
    return platform.on_main([&app, &answers, command, args] {
      app.invoke(platform::CommandCall(command, {"main", "main", "https://quorlin-app.localhost/index.html"}, args,
                                       platform::Responder([&answers, command](bool ok, const platform::OrderedJson&) {
                                         answers.add(command + (ok ? " ok" : " error"));
                                       })));
    });
  };
  const std::string open = "plugin:opener|open_url";
  ASSERT_TRUE(call(open, {{"url", "https://example.org/a"}}));
  ASSERT_TRUE(call(open, {{"url", "https://example.org/b"}}));
  ASSERT_TRUE(opener->wait_opened(1));
  // The first opener still starting: a call the main thread answers is
  // answered now, and the second open waits behind the first.
  ASSERT_TRUE(call("frontend_boot_ready", platform::Json::object()));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (answers.all().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(answers.all(), std::vector<std::string>{"frontend_boot_ready ok"});
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://example.org/a"});
  opener->release();
  ASSERT_TRUE(opener->wait_opened(2));
  ASSERT_TRUE(platform.settle());
  EXPECT_EQ(answers.all(), (std::vector<std::string>{"frontend_boot_ready ok", open + " ok", open + " ok"}));
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{"https://example.org/a", "https://example.org/b"}));
  for (const std::thread::id& t : opener->threads()) EXPECT_NE(t, *main_thread) << "an open ran on the main thread";
}

}  // namespace
