// A busy application's honest load, sized for CI: a dozen windows each
// writing and reading back files, selecting rows and taking the pixels of
// large pictures, one call at a time, beside a window of small calls. None
// of it is refused (the pages' waits never stand still together), and
// every answer is exact.
#include <chrono>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "support/honest_load.h"

#if defined(__SANITIZE_ADDRESS__)
// Everything here, the driver too, runs several times slower: half the
// windows make the same load on the pages' memory.
constexpr unsigned kWindows = 6;
#else
constexpr unsigned kWindows = 12;
#endif

TEST(HeadlessHonestLoad, ADozenBusyWindowsAreNeverRefusedAndEveryAnswerIsExact) {
  quorlin::test_support::HonestLoad load(QUORLIN_HEADLESS_BIN);
  // 30 s, and at least a round of each window's steps: three pictures of
  // 1-12 megapixels, a file and a select a window at least.
  const auto r = load.run(static_cast<int>(kWindows), std::chrono::seconds(30), 6, std::chrono::seconds(0));
  std::string refused;
  for (const auto& [command, n] : r.refused) refused += command + " " + std::to_string(n) + "; ";
  EXPECT_TRUE(r.refused.empty()) << "refused: " << refused << "of " << r.calls;
  for (const auto& wrong : r.wrong) ADD_FAILURE() << wrong;
  // The load did what it is for: pictures large enough to fill the pages'
  // memory together, files and selects beside them.
  EXPECT_GE(r.pictures, 3 * kWindows);
  EXPECT_GE(r.reads, kWindows);
  EXPECT_GE(r.selects, kWindows);
  EXPECT_FALSE(r.small_waits.empty());
  std::cout << r.calls << " calls: " << r.pictures << " pictures, " << r.reads << " files, " << r.selects
            << " selects\n";
}
