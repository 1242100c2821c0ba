/*
 * Checks that a text names a page inside the app rather than an outside address, and turns it into
 * the URL a popup window loads. validate_internal_path trims the text. It refuses control
 * characters, ill-formed UTF-8, a leading "//", backslashes and any path part that url::Url::parse
 * accepts, then adds a leading slash. build_popup_url starts from that result, drops every query
 * piece named popup and appends popup=true. internal_popup_size chooses a window size from the
 * path's segments.
 */
#include "windowing/internal_path.h"

#include <vector>

#include "util/text.h"
#include "util/url.h"

namespace quorlin::windowing {

namespace {

Err<std::string> refused() { return fail(std::string(kNotAnInternalPath)); }

// C0 controls, DEL and the C1 range.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Ill-formed UTF-8 counts as refused, like a control character.
bool has_control_or_bad_byte(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = text::decode_utf8_char(s, i, cp);
    if (n == 0 || is_control(cp)) return true;
    i += n;
  }
  return false;
}

// Everything before the first "?" or "#".
std::string_view path_part(std::string_view s) { return s.substr(0, s.find_first_of("?#")); }

// The name of a query piece, decoded as application/x-www-form-urlencoded.
std::string form_decoded_name(std::string_view piece) {
  // Only the name before "=" counts, so "popup=false", "popup" and "%70opup=1" are all treated as
  // popup.
  std::string name(piece.substr(0, piece.find('=')));
  for (char& c : name) {
    if (c == '+') c = ' ';
  }
  return url::percent_decode(name);
}

}  // namespace

Result<std::string> validate_internal_path(std::string_view path) {
  const std::string_view trimmed = text::trim_unicode_whitespace(path);
  if (trimmed.empty()) return refused();
  if (has_control_or_bad_byte(trimmed)) return refused();
  const std::string_view part = path_part(trimmed);
  if (part.substr(0, 2) == "//") return refused();
  if (part.find('\\') != std::string_view::npos) return refused();
  // Only the path part is tested, so text in the query or fragment cannot cause a refusal here.
  if (url::Url::parse(part)) return refused();
  std::string out;
  // Input without a leading slash gets one: "settings?a=1" becomes "/settings?a=1".
  if (trimmed.front() != '/') out.push_back('/');
  out.append(trimmed);
  return out;
}

Result<std::string> build_popup_url(std::string_view path) {
  auto normal = validate_internal_path(path);
  if (!normal) return fail(normal.error());
  const std::string_view text = *normal;
  const std::size_t hash = text.find('#');
  const std::string_view before = text.substr(0, hash);
  const std::size_t question = before.find('?');
  const std::string_view path_only = before.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : before.substr(question + 1);

  std::string out(path_only);
  out.push_back('?');
  std::size_t start = 0;
  // The <= bound also visits the piece after a trailing "&", and empty pieces are skipped. For
  // example, "/tasks/4?popup=0&b=2#x" becomes "/tasks/4?b=2&popup=true#x".
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty() && form_decoded_name(piece) != "popup") {
      out.append(piece);
      out.push_back('&');
    }
    start = end + 1;
  }
  out.append("popup=true");
  if (hash != std::string_view::npos) out.append(text.substr(hash));
  return out;
}

// Gives 1120x900 when a "tasks" or "tickets" segment is followed by another segment, as in
// "/tasks/42?popup=true". "/tasks" alone and all other paths get 800x900.
platform::LogicalSize internal_popup_size(std::string_view popup_url) {
  const std::string_view part = path_part(popup_url);
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= part.size()) {
    std::size_t end = part.find('/', start);
    if (end == std::string_view::npos) end = part.size();
    if (end > start) segments.push_back(part.substr(start, end - start));
    start = end + 1;
  }
  bool detail = false;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (segments[i] == "tasks" || segments[i] == "tickets") detail = true;
  }
  return {detail ? 1120.0 : 800.0, 900.0};
}

}  // namespace quorlin::windowing
