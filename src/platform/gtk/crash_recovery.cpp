#include "platform/gtk/crash_recovery.h"

namespace quorlin::platform::gtk {

bool CrashRecovery::reload_after_crash(Clock::time_point now) {
  while (!crashes_.empty() && now - crashes_.front() > kWindow) crashes_.pop_front();
  crashes_.push_back(now);
  return crashes_.size() <= kMaxReloads;
}

namespace {

// `text` with the characters HTML gives a meaning escaped.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string crash_message_html(std::string_view page) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quorlin</title>"
         // The message paints its own opaque background: a transparent window
         // shows whatever lies behind it, often black.
         "<style>html{background:#fff;color:#222;color-scheme:light}"
         "body{font:15px sans-serif;margin:15vh auto;max-width:28em;padding:0 1em;background:#fff;color:#222}"
         "h1{color:#222}p{color:#333}"
         "a{display:inline-block;margin-top:1em;padding:.5em 1.2em;border-radius:4px;background:#3b5bdb;"
         "color:#fff;text-decoration:none}</style></head><body>"
         "<h1>This window stopped working</h1>"
         "<p>Its page ended unexpectedly several times in a row.</p>"
         "<a href=\"" +
         escaped(page) + "\">Try again</a></body></html>";
}

}  // namespace quorlin::platform::gtk
