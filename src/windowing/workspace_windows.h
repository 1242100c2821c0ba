// Workspace windows: one window per workspace context, labelled
// "workspace-{}" after the normalised context key.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace quorlin::windowing {

// Each code point of the (trimmed) key becomes one ASCII character: a-z,
// 0-9 and "_" stay, A-Z become lower case, everything else becomes "-".
std::string normalize_context_key(std::string_view trimmed_key);

// "workspace-" and the normalised key; the key, trimmed of Unicode white
// space, must hold 1 to 96 bytes ("Workspace window context key is invalid").
Result<std::string> workspace_window_label(std::string_view key);

}  // namespace quorlin::windowing
