// A quick look at the members of a JSON object's text without reading it:
// where the value of each named member stands, the nested values skipped
// over. For routing a line before it is read; the strict reader still reads
// it afterwards and decides what it is.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::json {

// The text of the values of the top-level members named `names` (the last
// one of a name given twice, however it is spelled: a name written with
// escapes is matched as what it means; nullopt for a name not given), or
// false when `text` does not look like one object. Linear in the text;
// allocates only to read a name written with escapes.
template <std::size_t N>
bool peek_members(std::string_view text, const std::array<std::string_view, N>& names,
                  std::array<std::optional<std::string_view>, N>& values);

// A string value's content when it has no escapes (nullopt otherwise).
std::optional<std::string_view> plain_string(std::string_view value);
// A string value's content, its escapes read as the strict reader reads
// them (nullopt when `value` is not one string; a string without escapes is
// taken as it is written).
std::optional<std::string> string_value(std::string_view value);

namespace detail {
// Calls `found(name, value)` for every top-level member (`name` as written,
// between its quotes); false when the text does not look like one object.
bool each_member(std::string_view text, void (*found)(void*, std::string_view, std::string_view), void* context);
}  // namespace detail

template <std::size_t N>
bool peek_members(std::string_view text, const std::array<std::string_view, N>& names,
                  std::array<std::optional<std::string_view>, N>& values) {
  struct Context {
    const std::array<std::string_view, N>* names;
    std::array<std::optional<std::string_view>, N>* values;
  } context{&names, &values};
  values.fill(std::nullopt);
  return detail::each_member(
      text,
      [](void* c, std::string_view name, std::string_view value) {
        auto* ctx = static_cast<Context*>(c);
        std::optional<std::string> read;
        if (name.find('\\') != std::string_view::npos) {
          // An escape spells one byte in at most six characters: a longer
          // name cannot mean one of those looked for.
          std::size_t longest = 0;
          for (std::string_view wanted : *ctx->names) longest = std::max(longest, wanted.size());
          if (name.size() > 6 * longest) return;
          read = string_value(std::string("\"").append(name).append("\""));
          if (!read) return;
          name = *read;
        }
        for (std::size_t i = 0; i < N; ++i) {
          if ((*ctx->names)[i] == name) (*ctx->values)[i] = value;
        }
      },
      &context);
}

}  // namespace quorlin::json
