// Text in the encodings of the web: labels as the WHATWG Encoding Standard
// defines them, decoding to UTF-8 with byte-order-mark sniffing, and the
// charset parameter of a Content-Type value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::web_encoding {

// The encoding a label names ("latin1" -> "windows-1252"), matched without
// regard to ASCII case and surrounding ASCII white space; empty when the
// label names none.
std::string_view encoding_for_label(std::string_view label);

// The `charset` parameter of a Content-Type value, when the value holds only
// tabs and visible ASCII, parses as a MIME type and has one.
std::optional<std::string> content_type_charset(std::string_view content_type);

// Decodes `bytes` to UTF-8: a byte-order mark at the start (EF BB BF, FF FE,
// FE FF) picks UTF-8, UTF-16LE or UTF-16BE and is removed; otherwise the
// encoding `label` names, UTF-8 when it names none. Malformed sequences
// become U+FFFD.
std::string decode(std::string_view bytes, std::string_view label);

}  // namespace quorlin::web_encoding
