#include "lib/facilities/sql_reply.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace quorlin::shell::facilities {

namespace {

using platform::OrderedJson;

// Serialized sizes, as the JSON writer writes these values.
std::size_t string_bytes(std::string_view s) {
  std::size_t n = 2;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;  // \u00XX
    } else {
      n += 1;
    }
  }
  return n;
}

std::size_t bytes_list_bytes(const unsigned char* p, std::size_t size) {
  std::size_t n = size == 0 ? 2 : 1 + size;  // brackets and commas
  for (std::size_t i = 0; i < size; ++i) n += p[i] >= 100 ? 3 : p[i] >= 10 ? 2 : 1;
  return n;
}

template <class T>
std::size_t number_bytes(T value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? static_cast<std::size_t>(end - buffer) + 2 : sizeof buffer;  // room for ".0"
}

}  // namespace

Status SqlReply::count(std::size_t bytes, std::size_t values) {
  if (bytes > kMaxSqlReplyBytes - bytes_ || values > kMaxSqlReplyValues - values_) {
    return fail(fmt::format(
        "query result too large: a reply may hold at most {} bytes and {} values; select fewer rows or smaller values",
        kMaxSqlReplyBytes, kMaxSqlReplyValues));
  }
  bytes_ += bytes;
  values_ += values;
  return {};
}

Status SqlReply::add_row(sqlite3_stmt* stmt) {
  const int columns = sqlite3_column_count(stmt);
  if (auto st = count(rows_.empty() ? 2 : 3, 1); !st) return st;  // {} and a comma
  OrderedJson row = OrderedJson::object();
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    std::string key = name != nullptr ? name : "";
    std::size_t bytes = string_bytes(key) + 1 + (i > 0 ? 1 : 0);
    OrderedJson value;
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER: {
        const auto v = sqlite3_column_int64(stmt, i);
        if (auto st = count(bytes + number_bytes(v), 1); !st) return st;
        value = v;
        break;
      }
      case SQLITE_FLOAT: {
        const double v = sqlite3_column_double(stmt, i);
        if (auto st = count(bytes + number_bytes(v), 1); !st) return st;
        value = v;
        break;
      }
      case SQLITE_TEXT: {
        const auto* p = sqlite3_column_text(stmt, i);
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        std::string_view text(reinterpret_cast<const char*>(p), size);
        if (text::is_valid_utf8(text)) {
          if (auto st = count(bytes + string_bytes(text), 1); !st) return st;
          value = std::string(text);
        } else {  // not text after all
          if (auto st = count(bytes + bytes_list_bytes(p, size), 1 + size); !st) return st;
          value = std::vector<std::uint8_t>(p, p + size);
        }
        break;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        if (auto st = count(bytes + bytes_list_bytes(p, size), 1 + size); !st) return st;
        value = std::vector<std::uint8_t>(p, p + size);
        break;
      }
      default:
        if (auto st = count(bytes + 4, 1); !st) return st;
        break;
    }
    row[std::move(key)] = std::move(value);
  }
  rows_.push_back(std::move(row));
  return {};
}

}  // namespace quorlin::shell::facilities
