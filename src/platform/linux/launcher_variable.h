// The environment variable in which a program's launcher
// (src/lib/launcher_main.cpp) names itself, by its path, to the program it
// execs: what a relaunch starts again (relaunch_program.h). Header-only,
// with no include: the launcher is written with libc alone.
#pragma once

#define QUORLIN_LAUNCHER_VARIABLE "QUORLIN_LAUNCHER"
