// The bounds of what a page may send through the bridge, and the short echo
// of a page's text in a refusal: one rule for every place that checks them
// (the page's transport and bridge scripts, the real window's message front
// door and its POST path, the readers of command.cpp). Every size is counted
// in bytes of UTF-8, the form the native side reads; a text with a lone
// UTF-16 surrogate counts it as U+FFFD (3 bytes), which it becomes when
// converted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorlin::platform {

// How large a page's arguments may be as text, and a raw byte body once
// decoded. A page's own byte arrays travel as JSON lists of numbers, about
// four bytes of text each, so this admits a write of some 16 MiB from a page
// while bounding what one call may make the native side allocate.
inline constexpr std::size_t kArgsMaxBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kByteBodyMaxBytes = 64 * 1024 * 1024;

// The longest base64 text that can decode to at most kByteBodyMaxBytes
// (padding included): a longer one is refused by its length alone.
inline constexpr std::size_t kBase64MaxChars = (kByteBodyMaxBytes + 2) / 3 * 4;

// No command's name is longer than this: a longer one is not read at all.
inline constexpr std::size_t kCommandMaxBytes = 256;

// The most argument text one script message carries in the real window
// (whose main thread converts a message's strings): the transport sends
// larger arguments as the body of a POST, read and parsed off the main thread.
inline constexpr std::size_t kMessageArgsMaxBytes = 1024 * 1024;

// At most this many bytes of a page's text are repeated in a refusal.
inline constexpr std::size_t kEchoBytes = 64;

// `text` (UTF-8) as a refusal repeats it: whole when it has at most
// kEchoBytes bytes, else its longest prefix of at most kEchoBytes bytes that
// ends on a character boundary, followed by "…".
std::string echo(std::string_view text);

// The refusals of the bounds above.
std::string args_too_large(std::string_view command, std::size_t bound = kArgsMaxBytes);
std::string byte_body_too_large(std::string_view command);
// "Command {echo(name)} not found".
std::string command_not_found(std::string_view name);
// "Command {echo(name)} not allowed by ACL".
std::string command_not_allowed(std::string_view name);

// A JavaScript function expression `(s, limit) => units`: how many UTF-16
// units of the string `s` begin it with at most `limit` bytes of UTF-8,
// never splitting a character; `s` fits in `limit` bytes when that is
// `s.length`. It reads `s` once, copies nothing and stops at `limit`.
std::string_view utf8_prefix_function();

// JavaScript statements for the bridge's page scripts: `utf8Prefix` (the
// function above), `fitsUtf8(s, limit)`, `echo(s)` (as echo() above) and
// `bounds` (`command`, `args`, `messageArgs`, `bytes`, `base64`, `echo`:
// the constants above).
std::string bounds_script();

}  // namespace quorlin::platform
