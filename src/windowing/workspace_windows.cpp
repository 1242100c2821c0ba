/*
 * Opens or focuses the window of one workspace context. The context key is trimmed, limited to 96
 * bytes and normalised into a "workspace-" label, which is both the window's identity and the
 * value returned to the caller. open_workspace_window validates the page path first, then looks
 * the label up: an existing window is only brought to the front, otherwise a standard window is
 * described and created.
 */
#include "windowing/workspace_windows.h"

#include <fmt/format.h>

#include "util/text.h"
#include "windowing/internal_path.h"
#include "windowing/service.h"
#include "windowing/window_conventions.h"

namespace quorlin::windowing {

std::string normalize_context_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    char32_t cp = 0;
    const std::size_t n = text::decode_utf8_char(key, i, cp);
    // A decode that reports zero bytes still advances one byte, so a byte that cannot be decoded
    // cannot stall the loop and turns into one "-". A multi-byte code point also gives a single
    // "-", so "Café" becomes "caf-".
    i += n == 0 ? 1 : n;
    if (n == 1 && ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_')) {
      out.push_back(static_cast<char>(cp));
    } else if (n == 1 && cp >= 'A' && cp <= 'Z') {
      out.push_back(static_cast<char>(cp - 'A' + 'a'));
    } else {
      out.push_back('-');
    }
  }
  return out;
}

Result<std::string> workspace_window_label(std::string_view key) {
  const std::string_view trimmed = text::trim_unicode_whitespace(key);
  // The limit counts bytes of the trimmed view, not code points: 40 three-byte characters are 120
  // bytes and fail.
  if (trimmed.empty() || trimmed.size() > 96) return fail("Workspace window context key is invalid");
  return "workspace-" + normalize_context_key(trimmed);
}

Result<std::string> open_workspace_window(const platform::AppHandle& app, const std::string& context_key,
                                          const std::string& path, const std::string& title) {
  // The path is checked before the label is looked up, so a bad path fails even when the window is
  // already open.
  auto page = validate_internal_path(path);
  if (!page) return fail(page.error());
  auto label = workspace_window_label(context_key);
  if (!label) return fail(label.error());
  // An open window is brought to the front as it is: not navigated to `path`,
  // not retitled, and its menu is not set again.
  if (auto open = app.get_window(*label)) {
    if (auto st = bring_to_front(*open, "workspace window"); !st) return fail(st.error());
    return std::move(label.value());
  }
  StandardWindow w;
  w.label = *label;
  w.page = *page;
  // A title of only white space still gets the suffix, leaving the title to start with " - ".
  w.title = fmt::format("{} - Quorlin", text::trim_unicode_whitespace(title));
  w.inner_size = {1400, 900};
  w.min_inner_size = platform::LogicalSize{1024, 768};
  auto built = create_window(app, standard_window_spec(app, w), "workspace window", true);
  if (!built) return fail(built.error());
  return std::move(label.value());
}

}  // namespace quorlin::windowing
