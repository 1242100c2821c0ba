#include <cstdio>
#include <mutex>

#include "lib/headless/session.h"

namespace quorlin::headless {

namespace {
std::mutex g_out_mu;
}

void emit_line(const OrderedJson& j) {
  std::string text = j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  std::lock_guard lock(g_out_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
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

void emit_error(const std::string& why) {
  OrderedJson j;
  j["error"] = why;
  emit_line(j);
}

}  // namespace quorlin::headless
