// UTF-8 and Unicode text helpers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::text {

// ASCII lower case ('A'-'Z' to 'a'-'z'; every other byte unchanged), free of
// the locale.
constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes the UTF-8 sequence that starts at s[pos]. On success returns its
// length in bytes (1 to 4) and stores the code point in `cp`; returns 0 when
// the bytes there are not a well-formed sequence (truncated, overlong, a
// surrogate, above U+10FFFF, or a stray continuation byte).
std::size_t decode_utf8_char(std::string_view s, std::size_t pos, char32_t& cp) noexcept;

// True when `s` is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view s) noexcept;

// The code points of `s`, or nullopt when `s` is not well-formed UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view s);

// Appends the UTF-8 form of a Unicode scalar value (surrogates and values
// above U+10FFFF are written as U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_whitespace(char32_t cp) noexcept;

// `s` without the White_Space characters at both ends. Trimming stops at an
// ill-formed byte, which is kept.
std::string_view trim_unicode_whitespace(std::string_view s) noexcept;

// Number of code points in `s`; each ill-formed byte counts as one.
std::size_t count_chars(std::string_view s) noexcept;

// The first `n` code points of `s` (all of `s` when it has fewer). Never
// splits a UTF-8 sequence; each ill-formed byte counts as one code point.
std::string truncate_chars(std::string_view s, std::size_t n);

}  // namespace quorlin::text
