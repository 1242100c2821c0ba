// A message a page posted to the bridge, read member by member without
// converting more than is asked: a string member's length is measured in the
// UI side's own JavaScript context before any of it is copied, so a message
// can be refused by its size, and a refusal can name a short prefix of what
// it refuses, at the cost of a function call.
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
  // The string member `name` as UTF-8 (a copy, the caller checked its
  // length first); empty when it is not a string.
  std::string text(const char* name) const;
  // The same, converted into GLib's memory: the caller bounds and leases
  // it, reads it where it lies and lets it go (nullptr when not a string).
  GBytes* bytes(const char* name) const;
  // At most kEchoChars characters of the string member `name`, with an
  // ellipsis when it is longer (empty when it is not a string).
  std::string prefix(const char* name) const;

 private:
  JSCValue* member(const char* name) const;  // a new reference, or nullptr
  JSCValue* message_;
  bool object_;
};

}  // namespace quorlin::platform::gtk
