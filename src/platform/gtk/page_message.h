// A message a page posted to the bridge, read member by member without
// converting more than is asked: a string member is measured (in UTF-16
// units, or in bytes of UTF-8 up to a limit) in the UI side's own JavaScript
// context before any of it is copied, so a message can be refused by its
// size, and a refusal can name a short prefix of what it refuses, at the
// cost of a function call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <glib.h>

#include "platform/gtk/page_bridge.h"

typedef struct _JSCValue JSCValue;

namespace quorlin::platform::gtk {

class PageMessage {
 public:
  // `message` is the value the page posted (any kind of value).
  explicit PageMessage(JSCValue* message);
  PageMessage(const PageMessage&) = delete;
  PageMessage& operator=(const PageMessage&) = delete;

  bool is_object() const { return object_; }
  // The length in UTF-16 code units of the string member `name`; nullopt
  // when the message has no such string member. Its UTF-8 form has at least
  // this many bytes and at most three times as many.
  std::optional<std::size_t> length(const char* name) const;
  // Whether the string member `name` has at most `limit` bytes as UTF-8
  // (bridge_bounds.h's count, which reads at most `limit` units of it);
  // nullopt when the message has no such string member.
  std::optional<bool> fits(const char* name, std::size_t limit) const;
  // The string member `name` as UTF-8 (a copy, the caller checked its
  // length first); empty when it is not a string.
  std::string text(const char* name) const;
  // The same, converted into GLib's memory: the caller bounds and leases
  // it, reads it where it lies and lets it go (nullptr when not a string).
  GBytes* bytes(const char* name) const;
  // The start of the string member `name` as UTF-8, enough for echo() of
  // bridge_bounds.h to repeat it in a refusal as it would the whole (empty
  // when it is not a string).
  std::string head(const char* name) const;

 private:
  JSCValue* member(const char* name) const;  // a new reference, or nullptr
  JSCValue* message_;
  bool object_;
};

}  // namespace quorlin::platform::gtk
