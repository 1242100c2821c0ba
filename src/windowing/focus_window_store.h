// "focus-windows.json": the remembered focus windows under the key `windows`.
#pragma once

#include <string>

#include "platform/app.h"
#include "util/json.h"
#include "util/result.h"
#include "windowing/service.h"

namespace quorlin::windowing {

// The strict record: an object with `id`, `path`, `title` (strings) and
// `x`, `y` (i32), `width`, `height` (u32), each of the four missing or null
// when absent; or an array of exactly these seven values in that order.
const json::Record<FocusWindowConfig>& json_record(json::Tag<FocusWindowConfig>);

// The window-event handler's removal: every record of `window_id`, saved
// even when none was there, without a log line.
Status remove_focus_window_records(const platform::AppHandle& app, const std::string& window_id);

}  // namespace quorlin::windowing
