/*
 * Writes a select's rows straight into a leased JSON string, checking every piece before it is
 * appended. begin_statement turns the column names into quoted keys once per statement; add_row
 * then calls count before each opening brace and each value, so the byte cap, the value cap and
 * the memory lease are all settled before any text is written. When the budget makes reserve let
 * go, the text and lease are freed and their size kept, and take_turn must start a fresh "[" in a
 * larger lease before the query runs again. finish closes the list and hands the text over
 * together with its lease.
 */
#include "lib/facilities/sql_reply.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/text.h"

namespace quorlin::shell::facilities {

namespace {

// A number as the application's answers have always written it (the JSON
// library's shortest form: "2.5", "1e+100", "-0.0"; null when not finite).
std::string_view number_text(double v, char (&buffer)[64]) {
  // JSON has no NaN or infinity, so those values are written as null.
  if (!std::isfinite(v)) return "null";
  char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, v);
  return {buffer, static_cast<std::size_t>(end - buffer)};
}

// Integers are written in plain decimal; the longest, INT64_MIN, takes 20 characters.
std::string_view number_text(sqlite3_int64 v, char (&buffer)[64]) {
  auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  return {buffer, static_cast<std::size_t>(r.ptr - buffer)};
}

}  // namespace

// The text starts as the opening "[" under an empty lease; values_ starts at 1 because the list
// itself counts as a value.
SqlReply::SqlReply(platform::MemoryBudget& budget, std::chrono::milliseconds wait, const std::atomic<bool>* cancel)
    : budget_(budget), wait_(wait), cancel_(cancel), out_{std::string("["), budget.empty()} {}

// Example: with 100 bytes written, a 10-byte value needs 100 + 10 + 2 = 112 within
// kMaxSqlReplyBytes. The values test subtracts rather than adds, so it cannot overflow.
Status SqlReply::count(std::size_t bytes, std::size_t values) {
  // The text as it stands, this value, and the row's and list's closing brackets.
  if (out_.text.size() + bytes + 2 > kMaxSqlReplyBytes || values > kMaxSqlReplyValues - values_) {
    return fail(fmt::format(
        "query result too large: a reply may hold at most {} bytes and {} values; select fewer rows or smaller values",
        kMaxSqlReplyBytes, kMaxSqlReplyValues));
  }
  values_ += values;
  return reserve(bytes);
}

Status SqlReply::reserve(std::size_t bytes) {
  platform::MemoryBudget::Room room{};
  // Asks the lease to cover the growth plus kRawJsonSlack, waiting at most wait_ and letting go
  // only when may_let_go_ is set; it returns the bytes it could not get (0 when it got them) and
  // sets how the wait ended.
  const std::size_t asked = platform::reserve_leased(out_.text, out_.lease, bytes + platform::kRawJsonSlack,
                                                     {wait_, may_let_go_, cancel_}, room);
  if (room == platform::MemoryBudget::Room::kLetGo) {
    let_go_ = true;
    // The size held is kept so that take_turn can ask for twice as much.
    had_ = out_.lease.size();
    out_.text = std::string();  // freed before its lease goes
    out_.lease.release();
    return fail("the reply let go of its memory");
  }
  if (asked != 0) return fail(budget_.refusal("the answer of this query", asked));
  return {};
}

// Resets the per-query state to what the constructor sets, so the rerun query rebuilds the reply
// from the start.
Status SqlReply::take_turn() {
  let_go_ = false;
  columns_.clear();
  values_ = 1;
  first_row_ = true;
  // Room for what it held and as much again, within the cap (and its
  // slack), the budget, and never less than it held.
  const std::size_t most = std::min(kMaxSqlReplyBytes + 2 * platform::kRawJsonSlack, budget_.capacity());
  // Example: a reply that let go at 3 MiB asks for 6 MiB; at 12 MiB it asks for the cap plus
  // slack; above that it asks for had_ itself. This wait may not let go.
  const std::size_t want = std::max(had_, std::min(2 * had_, most));
  if (out_.lease.ask(want, {wait_, false, cancel_}) != platform::MemoryBudget::Room::kGiven) {
    return fail(budget_.refusal("the answer of this query", want));
  }
  std::string text;
  text.reserve(want);
  // reserve may round the capacity up, and the lease grows to cover the capacity the string really
  // took.
  if (text.capacity() > out_.lease.size()) out_.lease.grow(text.capacity() - out_.lease.size());
  text.push_back('[');
  out_.text = std::move(text);
  return {};
}

Status SqlReply::begin_statement(sqlite3_stmt* stmt) {
  columns_.clear();
  const int count = sqlite3_column_count(stmt);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    std::string key;
    // When the quick quoting refuses the name, the JSON library writes it instead, replacing bytes
    // that are not valid UTF-8.
    if (!json::append_quoted(key, name != nullptr ? name : "")) {
      key = platform::OrderedJson(std::string(name)).dump(-1, ' ', false, platform::OrderedJson::error_handler_t::replace);
    }
    // The ':' is part of the key, so add_row writes the key and then the value with nothing
    // between.
    key.push_back(':');
    auto same = std::find_if(columns_.begin(), columns_.end(), [&key](const Column& c) { return c.key == key; });
    if (same != columns_.end()) {
      same->source = i;  // a later column of the same name gives the value
    } else {
      columns_.push_back(Column{std::move(key), i});
    }
  }
  return {};
}

Status SqlReply::add_row(sqlite3_stmt* stmt) {
  std::string& text = out_.text;
  // The row's "}" is not counted here: count's extra 2 bytes keep room for it and the list's "]".
  if (auto st = count(first_row_ ? 1 : 2, 1); !st) return st;  // "{" and a comma
  if (!first_row_) text.push_back(',');
  first_row_ = false;
  text.push_back('{');
  bool first = true;
  for (const Column& column : columns_) {
    const int i = column.source;
    // Every column after the first also needs a separating comma.
    const std::size_t head = column.key.size() + (first ? 0 : 1);
    char buffer[64];
    // Runs only after count has passed, so no text is written unchecked.
    auto write_head = [&] {
      if (!first) text.push_back(',');
      first = false;
      text += column.key;
    };
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
      case SQLITE_FLOAT: {
        const std::string_view number = sqlite3_column_type(stmt, i) == SQLITE_INTEGER
                                            ? number_text(sqlite3_column_int64(stmt, i), buffer)
                                            : number_text(sqlite3_column_double(stmt, i), buffer);
        if (auto st = count(head + number.size(), 1); !st) return st;
        write_head();
        text += number;
        break;
      }
      case SQLITE_TEXT: {
        const auto* p = sqlite3_column_text(stmt, i);
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        std::string_view value(reinterpret_cast<const char*>(p), size);
        // Text that is not valid UTF-8 becomes a list of byte values, like a blob.
        if (text::is_valid_utf8(value)) {
          if (auto st = count(head + json::quoted_size(value), 1); !st) return st;
          write_head();
          if (!json::append_quoted(text, value)) {
            text += platform::OrderedJson(std::string(value)).dump(-1, ' ', false, platform::OrderedJson::error_handler_t::replace);
          }
        } else {  // not text after all
          // One value for the list and one for each byte: 3 invalid bytes count as 4 values.
          if (auto st = count(head + json::byte_list_size(value), 1 + size); !st) return st;
          write_head();
          json::append_byte_list(text, value);
        }
        break;
      }
      case SQLITE_BLOB: {
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        const std::string_view blob(static_cast<const char*>(sqlite3_column_blob(stmt, i)), size);
        // A 5-byte blob counts as 6 values.
        if (auto st = count(head + json::byte_list_size(blob), 1 + size); !st) return st;
        write_head();
        json::append_byte_list(text, blob);
        break;
      }
      default:
        // NULL, and any other type, is written as the 4 bytes of "null".
        if (auto st = count(head + 4, 1); !st) return st;
        write_head();
        text += "null";
        break;
    }
  }
  text.push_back('}');
  return {};
}

platform::RawJson SqlReply::finish() {
  out_.text.push_back(']');  // within the slack
  return std::move(out_);
}

}  // namespace quorlin::shell::facilities
