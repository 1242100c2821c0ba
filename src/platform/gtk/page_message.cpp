/*
 * Reads the members of a page's script message without relying on their types: each reader fetches
 * the named property afresh, answers as absent for anything but a string, and drops its reference
 * before returning. Lengths and the UTF-8 size check run as small JavaScript functions in the
 * message's own context, evaluated once per context by context_function and kept on it, so units
 * are counted without converting the text first.
 */
#include "platform/gtk/page_message.h"

#include <jsc/jsc.h>

#include <cmath>
#include <string>

#include "platform/bridge_bounds.h"

namespace quorlin::platform::gtk {

namespace {

// The context's own functions, made once per context and kept with it.
JSCValue* context_function(JSCContext* context, const char* name, const char* source) {
  // The function is kept as object data under its name; the context unrefs it when it goes, and
  // callers borrow it without a reference of their own.
  auto* fn = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(context), name));
  if (fn == nullptr) {
    fn = jsc_context_evaluate(context, source, -1);
    g_object_set_data_full(G_OBJECT(context), name, fn, g_object_unref);
  }
  return fn;
}

// Non-strings answer -1, which length leaves as nullopt.
constexpr const char* kLength = "(function (s) { return typeof s === \"string\" ? s.length : -1; })";
// The first units of a string.
constexpr const char* kPrefix = "(function (s, n) { return typeof s === \"string\" ? s.slice(0, n) : \"\"; })";

// Whether a string has at most `limit` bytes of UTF-8.
const std::string& fits_source() {
  // count is utf8_prefix_function's function, closed over once; s.length <= limit refuses early,
  // since each unit takes at least one byte, so 10 units never fit in 8 bytes.
  static const std::string source = "(function (count) { return function (s, limit) { return typeof s === \"string\" && "
                                    "s.length <= limit && count(s, limit) === s.length; }; })(" +
                                    std::string(utf8_prefix_function()) + ")";
  return source;
}

}  // namespace

PageMessage::PageMessage(JSCValue* message) : message_(message), object_(jsc_value_is_object(message)) {}

JSCValue* PageMessage::member(const char* name) const {
  // A message that is not an object has no members: every reader then answers as absent.
  if (!object_) return nullptr;
  return jsc_value_object_get_property(message_, name);
}

std::optional<std::size_t> PageMessage::length(const char* name) const {
  JSCValue* value = member(name);
  if (value == nullptr) return std::nullopt;
  std::optional<std::size_t> out;
  if (jsc_value_is_string(value)) {
    JSCValue* fn = context_function(jsc_value_get_context(value), "quorlin-length", kLength);
    JSCValue* got = fn ? jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE) : nullptr;
    if (got != nullptr && jsc_value_is_number(got)) {
      const double n = jsc_value_to_double(got);
      // Units, not bytes: "héllo" answers 5; a negative, NaN or infinite answer stays nullopt.
      if (n >= 0 && std::isfinite(n)) out = static_cast<std::size_t>(n);
    }
    if (got != nullptr) g_object_unref(got);
  }
  g_object_unref(value);
  return out;
}

std::optional<bool> PageMessage::fits(const char* name, std::size_t limit) const {
  JSCValue* value = member(name);
  if (value == nullptr) return std::nullopt;
  // nullopt unless the member is a string; a string whose check cannot run answers false, which
  // callers comparing with != true refuse like one too large.
  std::optional<bool> out;
  if (jsc_value_is_string(value)) {
    JSCValue* fn = context_function(jsc_value_get_context(value), "quorlin-fits", fits_source().c_str());
    JSCValue* got = fn ? jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_DOUBLE, static_cast<double>(limit),
                                                 G_TYPE_NONE)
                       : nullptr;
    out = got != nullptr && jsc_value_is_boolean(got) && jsc_value_to_boolean(got);
    if (got != nullptr) g_object_unref(got);
  }
  g_object_unref(value);
  return out;
}

std::string PageMessage::text(const char* name) const {
  JSCValue* value = member(name);
  std::string out;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    // An empty string and a non-string member both give empty text.
    if (s != nullptr) out = s;
    g_free(s);
  }
  if (value != nullptr) g_object_unref(value);
  return out;
}

GBytes* PageMessage::bytes(const char* name) const {
  JSCValue* value = member(name);
  GBytes* out = nullptr;
  // The caller owns the returned GBytes and unrefs it; a non-string member gives nullptr.
  if (value != nullptr && jsc_value_is_string(value)) out = jsc_value_to_string_as_bytes(value);
  if (value != nullptr) g_object_unref(value);
  return out;
}

std::string PageMessage::head(const char* name) const {
  JSCValue* value = member(name);
  std::string out;
  if (value != nullptr && jsc_value_is_string(value)) {
    JSCValue* fn = context_function(jsc_value_get_context(value), "quorlin-prefix", kPrefix);
    // A unit past kEchoBytes: had the text more bytes than that, its first
    // kEchoBytes + 1 units have more too (a lone surrogate cut there comes
    // after the cut).
    JSCValue* got = fn ? jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_UINT,
                                                 static_cast<guint>(kEchoBytes + 1), G_TYPE_NONE)
                       : nullptr;
    if (got != nullptr && jsc_value_is_string(got)) {
      char* s = jsc_value_to_string(got);
      if (s != nullptr) out = s;
      g_free(s);
    }
    // A failed slice gives an empty head, as a non-string member does.
    if (got != nullptr) g_object_unref(got);
  }
  if (value != nullptr) g_object_unref(value);
  return out;
}

}  // namespace quorlin::platform::gtk
