// What the program's starter gave it that the program changes for itself:
// the open-file limit (the program raises its soft limit at start) and the
// environment variables it sets aside (a GDK_BACKEND naming another backend
// than X11). They are the user's: what the program opens with the user's
// applications (XdgOpener), and the program a relaunch starts, get them
// back as the starter gave them, after any number of relaunches.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorlin::platform {

// Notes the open-file limit as the starter gave it; called once, before
// the program changes it (the first call's value is kept).
void note_starter_open_file_limit(const rlimit& limit);
// That limit; nothing when none was noted.
std::optional<rlimit> starter_open_file_limit();

// Takes `name` out of the program's environment, its value kept as the
// starter's. Answers that value (nothing where it was not set).
std::optional<std::string> set_aside_starter_variable(const std::string& name);
// The variables set aside so far (name, value), in the order taken.
std::vector<std::pair<std::string, std::string>> starter_variables();

// The program's environment ("NAME=value" each) with `restored` given
// those values again (an entry of the same name replaced).
std::vector<std::string> starter_environment(const std::vector<std::pair<std::string, std::string>>& restored);

}  // namespace quorlin::platform
