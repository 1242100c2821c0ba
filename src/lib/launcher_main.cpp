// The program a user or a service manager starts: it holds SIGTERM, SIGHUP
// and SIGINT, then replaces itself with the application
// (QUORLIN_LAUNCHED, a path relative to this executable's folder), with
// the same arguments, environment and process. It names itself to the
// program (QUORLIN_LAUNCHER_VARIABLE): a relaunch starts it again, by the
// path it was started by. It changes no signal's disposition: one its starter ignored
// (nohup) stays ignored in the program.
//
// Why it exists: the application loads some fifty shared libraries before
// its first instruction runs (about 18 ms), and a signal in that time
// would end it by the signal's default action, with nothing logged. This
// executable is linked statically where the system allows it (libc only,
// no dynamic loader) and, on x86-64, holds the signals from its first
// instruction. A held signal stays pending across exec, and the application
// takes it once it watches the signals (EndSignals::start): the program
// ends in order, as at Quit.
//
// Written with libc alone, on purpose: nothing here may need the loader.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "platform/linux/ending_signal_set.h"
#include "platform/linux/launcher_variable.h"

#ifndef QUORLIN_LAUNCHED
#error "QUORLIN_LAUNCHED names the program to start, relative to this executable's folder"
#endif

// Before anything else in the process, also before main(): libc's own
// start-up (a millisecond or more of it in a static executable) comes
// after this.
#if defined(QUORLIN_LAUNCHER_ENTRY) && defined(__x86_64__)
// The executable's entry point (-e quorlin_launcher_entry): the signals are
// blocked by its very first instructions, with the system call itself, and
// then libc's _start runs as it would have. %rdx (the function _start hands
// to atexit, if any) is kept across the call; the system call changes only
// %rax, %rcx and %r11, which _start does not read.
static_assert(SIGHUP == 1 && SIGINT == 2 && SIGTERM == 15);
asm(R"(
  .text
  .globl quorlin_launcher_entry
  .type quorlin_launcher_entry, @function
quorlin_launcher_entry:
  mov %rdx, %r12
  mov $14, %eax                          # rt_sigprocmask
  xor %edi, %edi                         # SIG_BLOCK
  lea quorlin_launcher_held(%rip), %rsi  # SIGHUP, SIGINT, SIGTERM
  xor %edx, %edx
  mov $8, %r10d
  syscall
  mov %r12, %rdx
  jmp _start
  .size quorlin_launcher_entry, .-quorlin_launcher_entry
  .section .rodata
  .balign 8
quorlin_launcher_held:
  .quad (1 << (1 - 1)) | (1 << (2 - 1)) | (1 << (15 - 1))
  .text
)");
#endif
// Elsewhere, or should the entry point not be in place: as early as libc
// lets a program run.
QUORLIN_HOLD_END_SIGNALS_FROM_EXEC;

// The launcher's path as it was started (AT_EXECFN, made absolute), a link
// on the way kept: after an upgrade that repoints a link to a new version's
// folder, a relaunch follows it. /proc/self/exe where that path is not one
// (an exec through a descriptor) or no longer names an executable file.
static int started_path(char* out, size_t size) {
  const char* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (execfn != nullptr && execfn[0] != '\0' && ::strncmp(execfn, "/dev/fd/", 8) != 0 &&
      ::strncmp(execfn, "/proc/", 6) != 0) {
    size_t at = 0;
    if (execfn[0] != '/') {
      if (::getcwd(out, size) == nullptr) return -1;
      at = ::strlen(out);
      if (at + 1 >= size) return -1;
      if (at == 0 || out[at - 1] != '/') out[at++] = '/';
    }
    if (at + ::strlen(execfn) < size) {
      ::strcpy(out + at, execfn);
      if (::access(out, X_OK) == 0) return 0;
    }
  }
  const ssize_t n = ::readlink("/proc/self/exe", out, size - 1);
  if (n <= 0) return -1;
  out[n] = '\0';
  return 0;
}

int main(int, char** argv) {
  // Where the user's program is installed: what a relaunch starts, named
  // to the program with this process's number ("PID:PATH", which the
  // program checks against its own). Without it (no memory for it), the
  // program's own path.
  char named[PATH_MAX + 32];
  const int pid_length = ::snprintf(named, sizeof named, "%ld:", static_cast<long>(::getpid()));
  if (pid_length > 0 && started_path(named + pid_length, sizeof named - static_cast<size_t>(pid_length)) == 0) {
    (void)::setenv(QUORLIN_LAUNCHER_VARIABLE, named, 1);
  }
  // This executable's own path (a link to it resolved), so that the
  // program is found beside it wherever it is installed.
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) {
    ::fprintf(stderr, "quorlin: cannot find the program's folder: %s\n", ::strerror(errno));
    return 127;
  }
  path[n] = '\0';
  char* slash = ::strrchr(path, '/');
  const char* launched = QUORLIN_LAUNCHED;
  if (slash == nullptr || static_cast<size_t>(slash + 1 - path) + ::strlen(launched) >= sizeof path) {
    ::fprintf(stderr, "quorlin: cannot find the program's folder: %s\n", path);
    return 127;
  }
  ::strcpy(slash + 1, launched);
  ::execv(path, argv);
  ::fprintf(stderr, "quorlin: cannot start %s: %s\n", path, ::strerror(errno));
  return 127;
}
