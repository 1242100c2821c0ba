// An end of the program that does not wait for its windows: a signal sent
// again during the orderly end, or the display gone. It still never cuts a
// page's write in the middle, and never leaves a process it started behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/log.h"

namespace quorlin::platform {

// How long an end at once waits for the page writes under way.
inline constexpr std::chrono::milliseconds kEndAtOnceWrites{3000};
// How long its output (the line it logs, what is buffered of standard
// output and error) may still take once the writes have been waited for
// and the processes below ended, when the writes' wait left it less.
inline constexpr std::chrono::milliseconds kEndAtOnceOutput{250};

// Ends the program with `status`, from any thread: waits at most `writes`
// for the page writes under way (PageWrites) to finish, ends every process
// below this one (its web processes and their sandboxes: SIGKILL, looked at
// again until none is left or a short bound has passed), writes out what is
// buffered of standard output, and ends the process (_exit).
//
// Nothing on the way waits without a bound on the program's output: the
// output goes through threads of its own, given until the writes' deadline
// (at least kEndAtOnceOutput after the processes are ended), so a thread
// stuck on a full pipe or a stopped terminal, holding standard output's
// lock or the logger's, cannot hold the end. `line`, when not empty, is
// logged (at `level`, target "app") that way as the end begins.
[[noreturn]] void end_at_once(int status, std::chrono::milliseconds writes = kEndAtOnceWrites);
[[noreturn]] void end_at_once(int status, std::string line, log::Level level = log::Level::Info,
                              std::chrono::milliseconds writes = kEndAtOnceWrites);

// Where the orderly end ends the process (its last step, or a restart):
// once an end at once has begun, this thread waits for it to end the
// process, with its own status; returns at once otherwise.
void yield_to_end_at_once();

// The processes below `root` (children, their children, ...), from /proc.
std::vector<pid_t> descendants(pid_t root);
// Sends SIGKILL to every process below this one until none is left (new
// ones a dying parent started included), or until `bound` has passed. All
// of them are the program's own (its web processes, their bwrap sandboxes,
// the network process, the D-Bus proxy): what it opens with the user's
// applications is started outside its tree (XdgOpener). Each is signalled
// through a pidfd taken on the process found, never by its number alone: a
// process gone meanwhile, its number reused, is left alone.
void end_descendants(std::chrono::milliseconds bound = std::chrono::milliseconds(500));

}  // namespace quorlin::platform
