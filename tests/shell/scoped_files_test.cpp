// Opening below a folder without following links, by both walks: what is
// refused, and a folder swapped for a link while files are read and written
// below it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/facilities/scoped_files.h"
#include "support/temp_dir.h"

using quorlin::shell::facilities::BeneathWalk;
using quorlin::shell::facilities::open_beneath;
using quorlin::test_support::read_file;
using quorlin::test_support::TempDir;
using quorlin::test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Reads until read returns 0 at end of file or a negative value on error. In either case the bytes
// gathered so far are returned.
std::string read_fd(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Parameterised by walk, so every test runs once with each BeneathWalk value.
class ScopedFilesTest : public ::testing::TestWithParam<BeneathWalk> {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    outside_ = dir_.path() / "outside";
    // sub/f.txt holds "inside" and outside/f.txt holds "outside", so the content read shows which
    // side a path reached.
    fs::create_directories(root_ / "sub");
    fs::create_directories(outside_);
    write_file(root_ / "sub" / "f.txt", "inside");
    write_file(outside_ / "f.txt", "outside");
    // This O_PATH handle on root is the base for every open_beneath call, and TearDown closes it.
    fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }

  TempDir dir_{"quorlin-beneath"};
  fs::path root_, outside_;
  int fd_ = -1;
};

TEST_P(ScopedFilesTest, OpensBelowTheFolderAndRefusesEveryLink) {
  // One link leads to the sibling folder and one to the file inside it.
  fs::create_symlink(outside_, root_ / "out");
  fs::create_symlink(outside_ / "f.txt", root_ / "f-out.txt");
  fs::create_symlink(root_ / "sub", root_ / "sub-again");  // a link that stays inside is refused too
  struct Case {
    std::string relative;
    int flags;
    int error;  // 0: opens
  };
  // An error of -1 accepts any of ELOOP, ENOTDIR or EXDEV. A ".." escape must give EXDEV and a
  // missing file ENOENT, and an empty relative path opens root itself.
  const Case cases[] = {
      {"sub/f.txt", O_RDONLY, 0},
      {"sub", O_RDONLY | O_DIRECTORY, 0},
      {"", O_PATH | O_DIRECTORY, 0},
      {"sub/new.txt", O_WRONLY | O_CREAT, 0},
      {"out/f.txt", O_RDONLY, -1},
      {"out/new.txt", O_WRONLY | O_CREAT, -1},
      {"f-out.txt", O_RDONLY, -1},
      {"f-out.txt", O_PATH, -1},
      {"f-out.txt", O_WRONLY | O_CREAT | O_TRUNC, -1},
      {"sub-again/f.txt", O_RDONLY, -1},
      {"../outside/f.txt", O_RDONLY, EXDEV},
      {"sub/missing.txt", O_RDONLY, ENOENT},
  };
  for (const Case& c : cases) {
    // errno is cleared so that a value left over from an earlier case can neither pass the check
    // nor mislead the failure message.
    errno = 0;
    int fd = open_beneath(fd_, c.relative, c.flags, 0644, GetParam());
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << c.relative << ": " << std::strerror(errno);
    } else {
      EXPECT_LT(fd, 0) << c.relative;
      if (c.error > 0) {
        EXPECT_EQ(errno, c.error) << c.relative;
      } else {
        EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR || errno == EXDEV) << c.relative << ": " << std::strerror(errno);
      }
    }
    if (fd >= 0) ::close(fd);
  }
  // No write went out through a link: the outside file is unchanged and nothing was created next
  // to it, while the create under sub did land.
  EXPECT_EQ(read_file(outside_ / "f.txt"), "outside");
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  EXPECT_TRUE(fs::exists(root_ / "sub" / "new.txt"));
}

// A local process swaps "sub" for a link out of the folder and back, over and
// over, while files below it are read and written: nothing read comes from
// outside, nothing written lands there.
TEST_P(ScopedFilesTest, AFolderSwappedForALinkNeverLeadsOut) {
  std::atomic<bool> stop{false};
  // Each round renames sub aside, puts a link to outside under its name, removes the link and
  // renames sub back.
  std::thread swapper([&] {
    const fs::path sub = root_ / "sub", kept = root_ / "sub-kept";
    while (!stop.load()) {
      // A failed rename skips the round and tries again.
      if (::rename(sub.c_str(), kept.c_str()) != 0) continue;
      (void)::symlink(outside_.c_str(), sub.c_str());
      (void)::unlink(sub.c_str());
      (void)::rename(kept.c_str(), sub.c_str());
    }
  });
  // Only escapes is asserted; inside is just recorded as a test property.
  int escapes = 0, inside = 0;
  for (int i = 0; i < 3000; ++i) {
    int fd = open_beneath(fd_, "sub/f.txt", O_RDONLY, 0, GetParam());
    if (fd >= 0) {
      std::string got = read_fd(fd);
      ::close(fd);
      escapes += got == "outside" ? 1 : 0;
      inside += got == "inside" ? 1 : 0;
    }
    // i % 8 cycles through eight file names, and O_TRUNC rewrites each one on reuse.
    fd = open_beneath(fd_, "sub/w" + std::to_string(i % 8), O_WRONLY | O_CREAT | O_TRUNC, 0644, GetParam());
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, "w", 1), 1);
      ::close(fd);
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(escapes, 0);
  // Afterwards outside must hold nothing but its own f.txt.
  for (const auto& e : fs::directory_iterator(outside_)) EXPECT_EQ(e.path().filename(), "f.txt");
  EXPECT_EQ(read_file(outside_ / "f.txt"), "outside");
  // Reads that met the real folder read it.
  RecordProperty("reads_inside", inside);
}

// Gives the two instances the readable names Openat2 and Components.
INSTANTIATE_TEST_SUITE_P(BothWalks, ScopedFilesTest, ::testing::Values(BeneathWalk::kOpenat2, BeneathWalk::kComponents),
                         [](const auto& info) { return info.param == BeneathWalk::kOpenat2 ? "Openat2" : "Components"; });

}  // namespace
