// The environment variable in which a program's launcher
// (src/lib/launcher_main.cpp) names itself to the program it execs: what a
// relaunch starts again (relaunch_program.h). Its value is "PID:PATH": the
// process's number (the same in the program: exec keeps it), so that the
// program obeys only its own launcher and not a value it inherited, and
// the launcher's path as it was started (a symbolic link on the way not
// resolved). Header-only, with no include: the launcher is written with
// libc alone.
#pragma once

#define QUORLIN_LAUNCHER_VARIABLE "QUORLIN_LAUNCHER"
