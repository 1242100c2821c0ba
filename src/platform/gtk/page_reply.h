// The answer to a page's call on its way back: the reply of its script
// message, or the request to the application's own scheme that carried it,
// handed over on the main thread whichever thread answered.
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <new>
#include <string>

#include "platform/memory_budget.h"

namespace quorlin::platform::gtk {

// Finishes `request` with `bytes` (the response takes its own reference),
// never kept by a cache.
void finish_with_bytes(WebKitURISchemeRequest* request, GBytes* bytes, const char* content_type);

// A pending answer to a page's call: the reply of its script message, or
// the request to the application's own scheme that carried it (a call with
// bytes). Its last owner may be any thread; the WebKit objects are used and
// released on the main thread, and a request never answered is finished
// with an error when the handle goes.
struct ReplyHandle {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  WebKitURISchemeRequest* request = nullptr;
  bool finished = false;  // main thread only
  ReplyHandle(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  explicit ReplyHandle(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  // Hands `text` to the page (main thread).
  void give(std::string text);
  ~ReplyHandle();
};

// An answer's text on its way to the page, with the lease that covers it
// until the page has it.
struct Answer {
  std::shared_ptr<ReplyHandle> handle;
  std::string text;
  MemoryBudget::Lease lease;
};

// Gives an Answer (owned by `data`) on the main thread.
gboolean deliver_answer(gpointer data);

// Gives `text` to the page on the main thread, from any thread.
void answer_on_main(std::shared_ptr<ReplyHandle> handle, std::string text, MemoryBudget::Lease lease = {});

// A call's error answer made ready when the call comes in ("not enough
// memory to answer {command}"): it settles the page's promise where the
// call's own error cannot be made, without allocating. Answered once at most
// (the call's sinks run one at a time).
class SpareAnswer {
 public:
  SpareAnswer(std::shared_ptr<ReplyHandle> handle, const std::string& command);
  void send() noexcept {
    if (Answer* answer = ready_.release()) g_main_context_invoke(nullptr, &deliver_answer, answer);
  }

 private:
  std::unique_ptr<Answer> ready_;
};

// Runs a sink's `give`. Where memory runs short before anything reached the
// page, an answer's failure goes on to whoever answered (the call is open
// for its error: see Responder), and an error is settled with the spare.
template <class Give>
void give_or_spare(bool ok, SpareAnswer& spare, Give&& give) {
  try {
    give();
  } catch (const std::bad_alloc&) {
    if (ok) throw;
    spare.send();
  }
}

}  // namespace quorlin::platform::gtk
