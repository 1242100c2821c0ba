#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "lib/headless/session.h"
#include "util/encoding.h"

namespace quorlin::headless {

namespace {
std::mutex g_out_mu;  // held while a line is written
// While a byte answer's long line is written, the lines emitted meanwhile
// wait here (up to kHeldLinesMax bytes) and follow it, so no other call's
// answer, nor the main thread, waits for the whole long line.
constexpr std::size_t kHeldLinesMax = 16 * 1024 * 1024;
std::mutex g_held_mu;
bool g_streaming = false;
std::string g_held_lines;
}  // namespace

void emit_line(const OrderedJson& j) {
  std::string text = j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  text += '\n';
  {
    std::lock_guard held(g_held_mu);
    if (g_streaming && g_held_lines.size() + text.size() <= kHeldLinesMax) {
      g_held_lines += text;
      return;
    }
  }
  std::lock_guard lock(g_out_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void emit_raw_answer(const OrderedJson& id, bool ok, const std::string& json_text) {
  std::string head = "{\"id\":" + id.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) +
                     (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":");
  std::lock_guard lock(g_out_mu);
  std::fwrite(head.data(), 1, head.size(), stdout);
  std::fwrite(json_text.data(), 1, json_text.size(), stdout);
  std::fputs("}\n", stdout);
  std::fflush(stdout);
}

void emit_byte_answer(const OrderedJson& id, const platform::ByteAnswer& answer) {
  // Written piece by piece, so the line never stands whole in memory. Pieces
  // of base64 are whole groups of three bytes; pieces of text end on a
  // character (the text is UTF-8, checked by the answer's maker).
  constexpr std::size_t kPiece = 3 * 64 * 1024;
  std::string head = "{\"id\":" + id.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) +
                     (answer.text ? ",\"ok\":true,\"value\":\"" : ",\"ok\":true,\"bytes\":\"");
  const std::string_view bytes = answer.bytes;
  std::string piece;
  std::lock_guard lock(g_out_mu);
  {
    std::lock_guard held(g_held_mu);
    g_streaming = true;
  }
  std::fwrite(head.data(), 1, head.size(), stdout);
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t n = std::min(kPiece, bytes.size() - at);
    if (answer.text) {
      while (at + n < bytes.size() && (static_cast<unsigned char>(bytes[at + n]) & 0xC0) == 0x80) --n;
      piece.clear();
      if (!json::append_quoted(piece, bytes.substr(at, n))) piece = "\"\"";
      std::fwrite(piece.data() + 1, 1, piece.size() - 2, stdout);
    } else {
      piece = encoding::base64_encode(bytes.substr(at, n));
      std::fwrite(piece.data(), 1, piece.size(), stdout);
    }
    at += n;
  }
  std::fputs("\"}\n", stdout);
  std::string waited;
  {
    std::lock_guard held(g_held_mu);
    g_streaming = false;
    waited.swap(g_held_lines);
  }
  std::fwrite(waited.data(), 1, waited.size(), stdout);
  std::fflush(stdout);
}

void emit_error(const std::string& why) {
  OrderedJson j;
  j["error"] = why;
  emit_line(j);
}

}  // namespace quorlin::headless
