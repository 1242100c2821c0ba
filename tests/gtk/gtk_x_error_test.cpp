// X errors on the program's display, in a process of the test's own on the
// test display: the errors GDK traps on purpose, whether they come in while
// their trap is pushed (popped with a sync) or after it was popped without
// one (the error read at a later sync), stay GDK's and the program runs on;
// the first X error nothing traps ends it as the display's loss does
// (logged with the error, status 1) where GDK would end it unlogged.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "display.h"
#include "platform/gtk/display_loss.h"
#include "platform/log.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

// Last: the X library's headers define macros (Status, None, Bool).
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace quorlin {
namespace {

// A window number no client holds: each request on it fails (BadWindow).
constexpr Window kNoWindow = 0x3fffffe;

[[noreturn]] void trapped_then_untrapped() {
  if (!platform::log::start({}) || !gtk_init_check(nullptr, nullptr)) ::_exit(3);
  platform::gtk::take_display_loss();
  GdkDisplay* display = gdk_display_get_default();
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // Trapped, its code asked for (GDK syncs before the pop).
  gdk_x11_display_error_trap_push(display);
  XMapWindow(x, kNoWindow);
  const int code = gdk_x11_display_error_trap_pop(display);
  std::printf("trapped with its code: %d\n", code);
  // Trapped, popped without a sync: the error is read at the next one.
  gdk_x11_display_error_trap_push(display);
  XMapWindow(x, kNoWindow);
  gdk_x11_display_error_trap_pop_ignored(display);
  XSync(x, False);
  std::printf("trapped, read after its pop\n");
  std::fflush(stdout);
  // Nothing traps this one.
  XMapWindow(x, kNoWindow);
  XSync(x, False);
  std::printf("ran on past an untrapped error\n");
  std::fflush(stdout);
  ::_exit(0);
}

TEST(GtkXError, TrappedErrorsStayGdksAnUntrappedOneEndsTheProgramAsTheDisplaysLoss) {
  if (!testing::TestDisplay::ensure()) GTEST_SKIP() << "no display";
  test_support::TempDir dir{"quorlin-x-error"};
  const auto log = dir.path() / "output.log";
  const pid_t program = ::fork();
  if (program == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    trapped_then_untrapped();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  const std::string said = test_support::read_all(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << "; " << said;
  EXPECT_NE(said.find("trapped with its code: 3\n"), std::string::npos) << said;  // BadWindow
  EXPECT_NE(said.find("trapped, read after its pop\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("ran on past"), std::string::npos) << said;
  EXPECT_NE(said.find(std::string("the display ") + std::getenv("DISPLAY") +
                      " is going (an X error nothing traps: BadWindow (invalid Window parameter); serial "),
            std::string::npos)
      << said;
}

}  // namespace
}  // namespace quorlin
