// The program a relaunch starts: the one a user would start now, by its
// installed path. That is the launcher the user started (it names itself
// to the program in QUORLIN_LAUNCHER_VARIABLE, launcher_variable.h, by
// the path it was started by; the program obeys only its own launcher),
// or, for a program started without one, the program's own path as found
// at start-up. Not /proc/self/exe: a program exec'd through it is named
// "exe", and it names the file this process runs, which a package upgrade
// that moved a new file over the installed one has deleted. Through the
// launcher, the new program holds the ending signals from its first
// instruction.
#pragma once

#include <string>

#include "util/result.h"

namespace quorlin::platform {

// That path. It is found as the program starts, before main() and any
// thread of it, and the launcher's variable is then taken out of the
// environment (nothing the program starts inherits it); empty when it
// cannot be found.
const std::string& relaunch_program();

// Whether that program can be started now (there, and executable), and,
// where it is a launcher, the program the launcher would start (beside the
// launcher's file, as it is found now); the error names the file that
// cannot be started and why not.
Status relaunch_startable();

}  // namespace quorlin::platform
