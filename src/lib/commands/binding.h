// The binding of one command: parameter descriptors (supplied ones and named
// arguments with their kinds), the reply conversion and `row`, which turns a
// command's name, thread, reply kind, operation and parameters into a
// CommandSpec.
//
//   row<Thread::Main, Reply::Null>("set_badge_count", desktop::set_badge_count, i32("count"))
//
// Reading stops at the first parameter that fails; the call is then rejected
// with that parameter's message and the operation is not called. The
// operation's result answers the call: nothing or Unit resolves with null, a
// value with its JSON form, Result/Status failures reject with the message.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/commands/arguments.h"
#include "lib/commands/command_table.h"
#include "recording/mod.h"
#include "util/json.h"
#include "util/result.h"

namespace quorlin::shell::commands::binding {

using platform::OrderedJson;

// Reply JSON that an operation has written itself.
struct JsonText {
  std::string text;
};
// The result of an operation whose call is never answered.
struct NoAnswer {};

// ---------------------------------------------------------------------------
// Named arguments

template <class T, class R, bool Optional>
struct NamedArg {
  using stored = std::conditional_t<Optional, std::optional<T>, T>;

  std::string_view name;
  ArgKind kind;
  R reader;

  Param info() const { return Param{std::nullopt, name, kind}; }

  // A null member is the value null for a required argument (which its
  // reader then refuses) and not given for an optional one.
  bool read(const Invocation& in, std::optional<stored>& out, std::string& error) const {
    Result<Argument> member = find_argument(in.call, name, Optional ? NullIs::Absent : NullIs::Value);
    if (!member) {
      error = std::move(member).error();
      return false;
    }
    if (!member->found()) {
      if constexpr (Optional) {
        out.emplace(std::nullopt);
        return true;
      } else {
        error = missing_argument(in.call, name);
        return false;
      }
    }
    Result<T> value = member->arg ? json::read<T>(*member->arg, reader) : json::read<T>(*member->value, reader);
    if (!value) {
      error = invalid_argument(in.call, name, value.error());
      return false;
    }
    out.emplace(std::move(value).value());
    return true;
  }

  static stored&& pass(std::optional<stored>& v) { return std::move(*v); }
};

template <class T, class R = json::Read<T>>
using Required = NamedArg<T, R, false>;
template <class T, class R = json::Read<T>>
using Optional = NamedArg<T, R, true>;

constexpr Required<std::string> str(std::string_view name) { return {name, ArgKind::String, {}}; }
constexpr Optional<std::string> opt_str(std::string_view name) { return {name, ArgKind::OptionalString, {}}; }
constexpr Required<bool> boolean(std::string_view name) { return {name, ArgKind::Bool, {}}; }
constexpr Optional<bool> opt_bool(std::string_view name) { return {name, ArgKind::OptionalBool, {}}; }
constexpr Required<double> number(std::string_view name) { return {name, ArgKind::Number, {}}; }
constexpr Required<std::int32_t> i32(std::string_view name) { return {name, ArgKind::I32, {}}; }
constexpr Required<std::uint32_t> u32(std::string_view name) { return {name, ArgKind::U32, {}}; }
constexpr Required<nlohmann::json, json::ObjectReader> object(std::string_view name) {
  return {name, ArgKind::Object, json::as_object};
}
template <class T>
constexpr Required<T> record(std::string_view name) {
  return {name, ArgKind::Record, {}};
}
template <class T>
constexpr Optional<T> opt_record(std::string_view name) {
  return {name, ArgKind::OptionalRecord, {}};
}
template <class T>
constexpr Required<std::vector<T>> list(std::string_view name) {
  return {name, ArgKind::List, {}};
}

// ---------------------------------------------------------------------------
// Supplied parameters

struct AppParam {
  using stored = platform::AppHandle;
  Param info() const { return Param{Supplied::App, {}, {}}; }
  bool read(const Invocation& in, std::optional<stored>& out, std::string&) const {
    out = in.app;
    return true;
  }
  static const stored& pass(std::optional<stored>& v) { return *v; }
};

struct WindowParam {
  using stored = platform::Window;
  Param info() const { return Param{Supplied::Window, {}, {}}; }
  bool read(const Invocation& in, std::optional<stored>& out, std::string&) const {
    out.emplace(in.app.core(), in.call.webview().window_label);
    return true;
  }
  static const stored& pass(std::optional<stored>& v) { return *v; }
};

struct WebviewParam {
  using stored = platform::WebviewInfo;
  Param info() const { return Param{Supplied::Webview, {}, {}}; }
  bool read(const Invocation& in, std::optional<stored>& out, std::string&) const {
    out = in.call.webview();
    return true;
  }
  static const stored& pass(std::optional<stored>& v) { return *v; }
};

// The message of a call whose recording manager was never set up.
inline constexpr std::string_view kManagerMissing = "the recording manager is not set up";

struct ManagerParam {
  using stored = std::shared_ptr<recording::RecordingManager>;
  Param info() const { return Param{Supplied::Manager, {}, {}}; }
  bool read(const Invocation& in, std::optional<stored>& out, std::string& error) const {
    stored manager = in.app.try_state<recording::RecordingManager>();
    if (!manager) {
      error = std::string(kManagerMissing);
      return false;
    }
    out = std::move(manager);
    return true;
  }
  static recording::RecordingManager& pass(std::optional<stored>& v) { return **v; }
};

inline constexpr AppParam app{};
inline constexpr WindowParam window{};
inline constexpr WebviewParam webview{};
inline constexpr ManagerParam manager{};

// ---------------------------------------------------------------------------
// Replies

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {
  using value_type = T;
};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A record writes itself with `write_json(json::Writer&, const T&)`, found
// by argument-dependent lookup next to its type.
template <class T>
concept WritableRecord = std::is_class_v<T> && requires(json::Writer& w, const T& v) { write_json(w, v); };

// The success value of an operation's result type (void for Status).
template <class T>
struct value_of_impl {
  using type = T;
};
template <class T>
struct value_of_impl<Result<T>> {
  using type = T;
};
template <class T>
using value_of = typename value_of_impl<T>::type;

template <Reply R, class T>
constexpr bool reply_matches() {
  if constexpr (R == Reply::Null) {
    return std::is_void_v<T> || std::is_same_v<T, Unit>;
  } else if constexpr (R == Reply::Bool) {
    return std::is_same_v<T, bool>;
  } else if constexpr (R == Reply::Integer) {
    return std::is_integral_v<T> && !std::is_same_v<T, bool>;
  } else if constexpr (R == Reply::String) {
    return std::is_same_v<T, std::string>;
  } else if constexpr (R == Reply::OptionalString) {
    return std::is_same_v<T, std::optional<std::string>>;
  } else if constexpr (R == Reply::Record) {
    return std::is_same_v<T, JsonText> || WritableRecord<T>;
  } else if constexpr (R == Reply::List) {
    return is_vector<T>::value;
  } else {
    return std::is_same_v<T, NoAnswer>;
  }
}

// Non-template pieces of the conversion.
Result<OrderedJson> string_reply(const std::string& s);
Result<OrderedJson> path_reply(const std::filesystem::path& p);
Result<OrderedJson> text_reply(const std::string& json_text);
Result<OrderedJson> written_reply(json::Writer&& writer);

// The JSON form of a success value, or the writer's message when it cannot
// be written.
template <class T>
Result<OrderedJson> to_reply(const T& v) {
  if constexpr (std::is_same_v<T, Unit>) {
    return OrderedJson(nullptr);
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return OrderedJson(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return string_reply(v);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return path_reply(v);
  } else if constexpr (std::is_same_v<T, JsonText>) {
    return text_reply(v.text);
  } else if constexpr (is_optional<T>::value) {
    if (!v) return OrderedJson(nullptr);
    return to_reply(*v);
  } else if constexpr (is_vector<T>::value) {
    OrderedJson out = OrderedJson::array();
    for (const auto& element : v) {
      Result<OrderedJson> item = to_reply(element);
      if (!item) return item;
      out.push_back(std::move(item).value());
    }
    return out;
  } else {
    static_assert(WritableRecord<T>, "a reply value must be a JSON-writable type");
    json::Writer writer;
    write_json(writer, v);
    return written_reply(std::move(writer));
  }
}

template <class T>
void answer_value(const platform::CommandCall& call, const T& v) {
  if constexpr (std::is_same_v<T, NoAnswer>) {
    return;
  } else {
    Result<OrderedJson> reply = to_reply(v);
    if (reply) {
      call.resolve(std::move(reply).value());
    } else {
      call.reject(OrderedJson(reply.error()));
    }
  }
}

template <class T>
void answer(const platform::CommandCall& call, const T& out) {
  if constexpr (is_result<T>::value) {
    if (!out.ok()) {
      call.reject(OrderedJson(out.error()));
    } else if constexpr (std::is_void_v<typename is_result<T>::value_type>) {
      call.resolve(nullptr);
    } else {
      answer_value(call, out.value());
    }
  } else {
    answer_value(call, out);
  }
}

// ---------------------------------------------------------------------------
// Rows

template <class Op, class... P>
void run_binding(const Invocation& in, const Op& op, const P&... params) {
  std::tuple<std::optional<typename P::stored>...> values;
  std::string error;
  const bool read = [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = true;
    ((ok = ok && params.read(in, std::get<I>(values), error)), ...);
    return ok;
  }(std::index_sequence_for<P...>{});
  if (!read) {
    in.call.reject(OrderedJson(error));
    return;
  }
  auto call_op = [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
    return std::invoke(op, P::pass(std::get<I>(values))...);
  };
  using Out = decltype(call_op(std::index_sequence_for<P...>{}));
  if constexpr (std::is_void_v<Out>) {
    call_op(std::index_sequence_for<P...>{});
    in.call.resolve(nullptr);
  } else {
    answer(in.call, call_op(std::index_sequence_for<P...>{}));
  }
}

template <Thread Th, Reply R, class Op, class... P>
CommandSpec row(std::string_view name, Op op, P... params) {
  using Out = std::invoke_result_t<const Op&, decltype(P::pass(std::declval<std::optional<typename P::stored>&>()))...>;
  static_assert(reply_matches<R, value_of<std::remove_cvref_t<Out>>>(),
                "the operation's result does not have the declared reply kind");
  return CommandSpec{name, Th, R, std::vector<Param>{params.info()...},
                     [op, params...](const Invocation& in) {
                       // Whatever the operation throws (std::bad_alloc above all) is the call's
                       // answer; nothing escapes to the task or the main loop.
                       try {
                         binding::run_binding(in, op, params...);
                       } catch (...) {
                         reject_thrown(in.call, std::current_exception());
                       }
                     }};
}

}  // namespace quorlin::shell::commands::binding
