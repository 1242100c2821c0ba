#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "lib/headless/session.h"
#include "util/encoding.h"

namespace quorlin::headless {

namespace {

// Standard output in turns. A writer of a line that may be large (a piece
// of a large answer, a large raw answer) draws a ticket and writes when its
// number comes up, so it cannot take the output again ahead of the lines
// that wait for it. A small line never waits for a turn: it is put after the
// small lines already waiting, and whoever writes next (the line's own
// thread when the output is free, else the writer that holds the output,
// when it has written) writes them in order. So a thread that answers many
// calls (the reader, refusing a flood) is never held behind the pieces of
// large answers; the small lines waiting are bounded in bytes, and a small
// line that finds no room waits for it.
class Output {
 public:
  static constexpr std::size_t kSmallLine = 64 * 1024;
  static constexpr std::size_t kPendingMax = 8 * 1024 * 1024;

  // Writes a small line now, or leaves it to whoever holds the output.
  void small(std::string_view line) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return pending_.empty() || pending_.size() + line.size() <= kPendingMax; });
    pending_.append(line);
    if (busy_ || serving_ != next_) return;  // written by whoever writes next
    busy_ = true;
    flush_pending(lock);
    busy_ = false;
    up_.notify_all();
  }
  // Takes the output for a line written in parts; the small lines waiting
  // go first.
  void take() {
    std::unique_lock lock(mu_);
    const std::uint64_t mine = next_++;
    up_.wait(lock, [&] { return serving_ == mine && !busy_; });
    busy_ = true;
    flush_pending(lock);
  }
  // Gives the output back; the small lines that came meanwhile go first.
  void give() {
    std::unique_lock lock(mu_);
    std::fflush(stdout);
    flush_pending(lock);
    busy_ = false;
    ++serving_;
    up_.notify_all();
  }
  // Waits (at most `limit`) until every line has been written.
  void drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    up_.wait_for(lock, limit, [&] { return !busy_ && serving_ == next_ && pending_.empty(); });
    std::fflush(stdout);
  }

 private:
  // With mu_ held, released while writing.
  void flush_pending(std::unique_lock<std::mutex>& lock) {
    while (!pending_.empty()) {
      std::string out;
      out.swap(pending_);
      room_.notify_all();
      lock.unlock();
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable up_;
  std::condition_variable room_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  bool busy_ = false;
  std::string pending_;
};

Output g_output;

// The output for one line (or the parts of one line), held while it lives.
class Turn {
 public:
  Turn() { g_output.take(); }
  ~Turn() { g_output.give(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
};

void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Answer lines made to fail (fail_answer_lines).
struct Faults {
  std::mutex mu;
  std::uint64_t skip = 0;
  std::uint64_t fail = 0;
};
Faults g_faults;

// Called as an answer line is built.
void building_line() {
  std::lock_guard lock(g_faults.mu);
  if (g_faults.skip > 0) {
    --g_faults.skip;
  } else if (g_faults.fail > 0) {
    --g_faults.fail;
    throw std::bad_alloc();
  }
}

// Writes `{"id":ID,"ok":false,"error":"not enough memory to answer NAME"}`
// through a buffer on the stack: nothing is allocated. The name is escaped
// as the JSON writer escapes it, so the line reads as the one
// commands::reject_thrown would answer.
void write_out_of_memory(const AnswerTo& to) noexcept {
  char buffer[256];
  std::size_t used = 0;
  auto put = [&](std::string_view text) {
    for (char c : text) {
      if (used == sizeof buffer) {
        write_out({buffer, used});
        used = 0;
      }
      buffer[used++] = c;
    }
  };
  Turn turn;
  put("{\"id\":");
  put(to.id);
  put(",\"ok\":false,\"error\":\"not enough memory to answer ");
  for (char c : to.command) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': put("\\\""); break;
      case '\\': put("\\\\"); break;
      case '\b': put("\\b"); break;
      case '\f': put("\\f"); break;
      case '\n': put("\\n"); break;
      case '\r': put("\\r"); break;
      case '\t': put("\\t"); break;
      default:
        if (byte < 0x20) {
          constexpr std::string_view kHex = "0123456789abcdef";
          const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
          put({escaped, sizeof escaped});
        } else {
          put({&c, 1});
        }
    }
  }
  put("\"}\n");
  write_out({buffer, used});
}

std::string dumped(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// `{"id":ID,"ok":true,"value":` and the like.
std::string answer_head(const AnswerTo& to, bool ok, std::string_view member) {
  std::string head;
  head.reserve(to.id.size() + member.size() + 24);
  head += "{\"id\":";
  head += to.id;
  head += ok ? ",\"ok\":true,\"" : ",\"ok\":false,\"";
  head += member;
  head += "\":";
  return head;
}

// Builds the line of one piece of a byte answer into `line` (its room is
// kept from piece to piece).
void build_piece(std::string& line, const AnswerTo& to, bool text, std::string_view piece, bool more) {
  building_line();
  line.clear();
  line += "{\"id\":";
  line += to.id;
  if (text) {
    line += ",\"ok\":true,\"value\":";
    // The text is UTF-8, checked by the answer's maker.
    if (!json::append_quoted(line, piece)) line += "\"\"";
  } else {
    line += ",\"ok\":true,\"bytes\":\"";
    line += encoding::base64_encode(piece);
    line += '"';
  }
  line += more ? ",\"more\":true}\n" : "}\n";
}

// Writes one whole line: small ones without waiting for a turn.
void write_line(std::string_view line) {
  if (line.size() <= Output::kSmallLine) return g_output.small(line);
  Turn turn;
  write_out(line);
}

}  // namespace

void drain_output(std::chrono::milliseconds limit) { g_output.drain(limit); }

void emit_line(const OrderedJson& j) {
  std::string text = dumped(j);
  text += '\n';
  write_line(text);
}

namespace {
// The id of the request handle_line handles on this thread.
thread_local const OrderedJson* t_request_id = nullptr;
}  // namespace

RequestId::RequestId(const OrderedJson& id) : previous_(t_request_id) { t_request_id = &id; }
RequestId::~RequestId() { t_request_id = previous_; }

void emit_error(const std::string& why, const OrderedJson& id) {
  OrderedJson j;
  if (!id.is_null()) {
    j["id"] = id;
  } else if (t_request_id != nullptr && !t_request_id->is_null()) {
    j["id"] = *t_request_id;
  }
  j["error"] = why;
  emit_line(j);
}

void emit_answer(const AnswerTo& to, bool ok, const OrderedJson& value) {
  std::string line;
  try {
    building_line();
    line = answer_head(to, ok, ok ? "value" : "error");
    line += dumped(value);
    line += "}\n";
  } catch (const std::bad_alloc&) {
    if (ok) throw;
    return write_out_of_memory(to);
  }
  write_line(line);
}

void emit_raw_answer(const AnswerTo& to, bool ok, const std::string& json_text) {
  std::string head;
  try {
    building_line();
    head = answer_head(to, ok, ok ? "value" : "error");
  } catch (const std::bad_alloc&) {
    if (ok) throw;
    return write_out_of_memory(to);
  }
  if (head.size() + json_text.size() + 2 <= Output::kSmallLine) {
    head += json_text;
    head += "}\n";
    return write_line(head);
  }
  Turn turn;
  write_out(head);
  write_out(json_text);
  write_out("}\n");
}

void emit_byte_answer(const AnswerTo& to, const platform::ByteAnswer& answer) {
  // Pieces of base64 are whole groups of three bytes; pieces of text end on
  // a character.
  const std::string_view bytes = answer.data();
  auto piece_at = [&](std::size_t at) {
    std::size_t n = std::min(kAnswerPieceBytes, bytes.size() - at);
    if (answer.text) {
      while (n > 0 && at + n < bytes.size() && (static_cast<unsigned char>(bytes[at + n]) & 0xC0) == 0x80) --n;
    }
    return bytes.substr(at, n);
  };
  std::string line;
  std::string_view piece = piece_at(0);
  // The first line is built before anything is written: when it cannot be,
  // the call is still open for its error.
  build_piece(line, to, answer.text, piece, piece.size() < bytes.size());
  std::size_t at = piece.size();
  {
    Turn turn;
    write_out(line);
  }
  try {
    while (at < bytes.size()) {
      // The answer moves on: what waits for its room has not stood still.
      platform::page_memory().stir();
      piece = piece_at(at);
      at += piece.size();
      build_piece(line, to, answer.text, piece, at < bytes.size());
      Turn turn;
      write_out(line);
    }
  } catch (...) {
    // Pieces went out: the answer ends with an error, never half a line.
    write_out_of_memory(to);
  }
}

void fail_answer_lines(std::uint64_t skip, std::uint64_t fail) {
  std::lock_guard lock(g_faults.mu);
  g_faults.skip = skip;
  g_faults.fail = fail;
}

}  // namespace quorlin::headless

namespace quorlin::headless {

OrderedJson leading_id(std::string_view start) {
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < start.size() && (start[i] == ' ' || start[i] == '\t' || start[i] == '\r')) ++i;
  };
  auto expect = [&](std::string_view what) {
    blanks();
    if (start.substr(i, what.size()) != what) return false;
    i += what.size();
    return true;
  };
  if (!expect("{") || !expect("\"id\"") || !expect(":")) return nullptr;
  blanks();
  std::size_t end = i;
  if (end < start.size() && start[end] == '"') {
    for (++end; end < start.size() && start[end] != '"'; ++end) {
      if (start[end] == '\\') ++end;
    }
    ++end;
  } else {
    while (end < start.size() && std::string_view("-+.0123456789eE").find(start[end]) != std::string_view::npos) ++end;
  }
  if (end > start.size() || end == i) return nullptr;
  Result<json::Document> value = json::parse_strict(start.substr(i, end - i));
  if (!value || (value->root().kind() != json::Kind::String && value->root().kind() != json::Kind::Integer &&
                 value->root().kind() != json::Kind::Float)) {
    return nullptr;
  }
  return value->root().to_ordered_json();
}

}  // namespace quorlin::headless
