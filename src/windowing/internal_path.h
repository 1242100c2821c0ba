// Internal app paths ("/tasks/42?tab=comments") of the web interface: the
// one rule that admits them, the popup URL made from them, and the size of
// an internal popup window. Pure functions of their input.
#pragma once

#include <string>
#include <string_view>

#include "platform/geometry.h"
#include "util/result.h"

namespace quorlin::windowing {

inline constexpr std::string_view kNotAnInternalPath = "Expected an internal app path";

// Trims Unicode white space from both ends and admits the rest when it is
// not empty, holds no C0 or C1 control character, and its path part (before
// the first "?" or "#") neither begins with "//", nor holds a backslash, nor
// parses as an absolute URL. Answers the text with a leading "/" added when
// it has none; query and fragment are kept as they came.
Result<std::string> validate_internal_path(std::string_view path);

// The popup URL of an internal app path: its query without empty pieces and
// without pieces named "popup" (the name form-decoded), then "popup=true" as
// the last piece, then the fragment if the path had a "#".
Result<std::string> build_popup_url(std::string_view path);

// 1120 by 900 on a task or ticket detail page ("tasks" or "tickets" followed
// by a further segment of the path part), otherwise 800 by 900.
platform::LogicalSize internal_popup_size(std::string_view popup_url);

}  // namespace quorlin::windowing
