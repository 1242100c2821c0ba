#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "platform/app.h"
#include "platform/bridge_bounds.h"
#include "platform/gtk/body_reader.h"
#include "platform/gtk/gtk_view.h"
#include "platform/gtk/page_bridge.h"
#include "platform/gtk/page_message.h"
#include "platform/memory_budget.h"
#include "platform/small_call_room.h"

namespace quorlin::platform {

using gtk::answer_on_main;
using gtk::give_or_spare;
using gtk::ReplyHandle;
using gtk::SpareAnswer;

namespace {

// The number a call sent again names (the `call` member: digits, as the
// bridge script checked them), or nullopt.
std::optional<std::uint64_t> call_number(const gtk::PageMessage& message) {
  if (message.fits("call", 15) != true) return std::nullopt;
  const std::string text = message.text("call");
  if (text.empty() || text.front() == '0') return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

// The place a call sent again took in its document's line, given up unless
// the call is admitted into it.
struct GtkWindowBackend::FrontDoor::Place {
  View* view;
  std::string key;
  std::optional<std::uint64_t> place;
  ~Place() {
    if (!place) return;
    if (auto it = view->calls.find(key); it != view->calls.end()) CallPost::settle(view, it->second, *place, std::nullopt);
  }
};

// A page's message, read at its front door: the key is checked before the
// command is read, every member's size (in bytes of UTF-8, by the bounds of
// bridge_bounds.h) before it is converted, and what the conversion holds
// counts in the pages' budget until the call has its own lease; a refusal
// repeats a short prefix of the command at most.
gboolean GtkWindowBackend::FrontDoor::message(WebKitUserContentManager*, JSCValue* value,
                                              WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<View*>(data);
  // What reading the message takes is this page's.
  const MemoryBudget::PageTurn turn(page_turn(WebviewInfo{view->label, view->label, {}}));
  auto handle = std::make_shared<ReplyHandle>(reply, jsc_value_get_context(value));
  const gtk::PageMessage message(value);
  PageUrl page = view->page_url();
  const auto member_is = [&](const char* name, const std::string& want) {
    return message.fits(name, want.size()) == true && message.text(name) == want;
  };
  const bool admitted = message.is_object() && !view->shown_key.empty() && member_is("key", view->shown_key) &&
                        gtk::is_own_scheme_page(page.text()) && member_is("origin", gtk::own_origin()) &&
                        message.length("cmd").value_or(0) > 0;
  if (!admitted) {
    answer_on_main(handle, gtk::reply_text(false, command_not_allowed(message.head("cmd"))));
    return TRUE;
  }
  if (message.fits("cmd", kCommandMaxBytes) != true) {
    answer_on_main(handle, gtk::reply_text(false, command_not_found(message.head("cmd"))));
    return TRUE;
  }
  const std::string command = message.text("cmd");
  // A closing window's page that still sends is busy with its last calls.
  if (view->closing) view->last_call = std::max(view->last_call, g_get_monotonic_time());
  if (command == gtk::kGoingCommand) {
    // Its scripts get time for the bytes they encode: 1 s for each 4 MiB.
    if (view->closing && message.fits("args", 32) == true) {
      const std::string args = message.text("args");
      const auto size = std::min<std::uint64_t>(std::strtoull(args.c_str() + (args.empty() ? 0 : 1), nullptr, 10),
                                                kByteBodyMaxBytes);
      view->last_call = std::max(view->last_call, g_get_monotonic_time() + static_cast<gint64>(size / 4));
    }
    answer_on_main(handle, gtk::reply_text(true, nullptr));
    return TRUE;
  }
  // A call sent again as its page goes (its number, from the transport)
  // takes the place its ask for room took, unless its POST took the call
  // first: then this copy is answered as taken and never read.
  Place again{view, view->shown_key, std::nullopt};
  if (message.length("call")) {
    const auto number = call_number(message);
    if (!number) {
      answer_on_main(handle, gtk::reply_text(false, std::string("the message could not be read")));
      return TRUE;
    }
    again.place = CallPost::take_again(view, view->shown_key, *number);
    if (!again.place) {
      answer_on_main(handle, gtk::taken_reply_text(command));
      return TRUE;
    }
  }
  const auto args_chars = message.length("args");
  const auto bytes_chars = message.length("bytes");
  // A text has at least as many bytes as UTF-16 units: arguments past the
  // bound of all calls are refused by their length with its text, any
  // others past what a message carries (the transport sends those as a
  // POST) with the message's; base64 is ASCII, its length its size.
  if (args_chars && *args_chars > kArgsMaxBytes) {
    answer_on_main(handle, gtk::reply_text(false, args_too_large(command)));
    return TRUE;
  }
  if (args_chars && message.fits("args", kMessageArgsMaxBytes) != true) {
    answer_on_main(handle, gtk::reply_text(false, args_too_large(command, kMessageArgsMaxBytes)));
    return TRUE;
  }
  if (bytes_chars && *bytes_chars > kBase64MaxChars) {
    answer_on_main(handle, gtk::reply_text(false, byte_body_too_large(command)));
    return TRUE;
  }
  if (!again.place) {
    read(view, std::move(handle), value, command, std::move(page), view->shown_key, std::nullopt, std::nullopt);
    return TRUE;
  }
  // A call sent again as its page goes (its bytes in the message) holds its
  // whole room before anything of it is converted: its members' text (3
  // bytes of UTF-8 a unit of its arguments at most, the base64 text as it
  // is, and what it holds as it waits in its line), and its bytes decoded.
  // Without room for it now it waits for room off the main thread, its
  // place kept (its window goes only once it has been handed over): room
  // that comes, as the closing windows let go of what they hold, makes it,
  // and only the budget refuses it, with its own text.
  const std::uint64_t place = *std::exchange(again.place, std::nullopt);
  const std::size_t text = args_chars.value_or(0) * 3 + bytes_chars.value_or(0) + gtk::kWaitingCallBytes;
  const std::size_t decoded = bytes_chars.value_or(0) / 4 * 3 + 3;
  std::optional<MemoryBudget::Lease> text_room = page_memory().take(text);
  std::optional<MemoryBudget::Lease> bytes_room;
  if (text_room) bytes_room = page_memory().take(decoded);
  const std::string key = view->shown_key;
  if (text_room && bytes_room) {
    read(view, std::move(handle), value, command, std::move(page), key, place,
         Room{std::move(*text_room), std::move(*bytes_room)});
    return TRUE;
  }
  text_room.reset();
  auto kept = std::shared_ptr<JSCValue>(JSC_VALUE(g_object_ref(value)), [](JSCValue* v) { g_object_unref(v); });
  auto done = [backend = view->backend, handle, kept, command, page, key,
               place](Result<std::pair<MemoryBudget::Lease, MemoryBudget::Lease>> rooms) {
    View* still = backend->document_view(key);
    auto* calls = still != nullptr && still->calls.contains(key) ? &*still->calls.find(key) : nullptr;
    if (calls == nullptr) {
      // The window went: its line was flushed.
      answer_on_main(handle, gtk::reply_text(false, fmt::format("the page that called {} has gone", command)));
      return;
    }
    calls->second.room_answered();
    if (!rooms) {
      answer_on_main(handle, gtk::reply_text(false, rooms.error()));
      CallPost::settle(still, calls->second, place, std::nullopt);
      return;
    }
    read(still, handle, kept.get(), command, page, key, place,
         Room{std::move(rooms.value().first), std::move(rooms.value().second)});
  };
  // One ask of a document waits for room at a time (CallPost::room).
  const std::string turn_name = page_turn(WebviewInfo{view->label, view->label, {}});
  view->calls_of_document(key).ask_room(
      [command, turn_name, text, decoded, done] { gtk::take_message_room(command, turn_name, text, decoded, done); });
  return TRUE;
}

void GtkWindowBackend::FrontDoor::read(View* view, std::shared_ptr<ReplyHandle> handle, JSCValue* value,
                                       const std::string& command, PageUrl page, const std::string& key,
                                       std::optional<std::uint64_t> place, std::optional<Room> paid) {
  const MemoryBudget::PageTurn turn(page_turn(WebviewInfo{view->label, view->label, {}}));
  const gtk::PageMessage message(value);
  Place again{view, key, place};
  const auto args_chars = message.length("args");
  const auto bytes_chars = message.length("bytes");
  // Converts a member into GLib's memory, held in `held` (at least its
  // length before, its exact size after; a call sent again holds that room
  // already, `credit`). A small message that finds no room there is held as
  // a small call (small_call_room.h): at most 3 bytes of UTF-8 a unit of
  // its text, for as long as it is read here.
  MemoryBudget::Lease held = paid ? std::move(paid->text) : page_memory().empty();
  std::size_t credit = held.size();
  std::optional<SmallCallRoom> small;
  auto room = [&](std::size_t bytes) {
    if (credit >= bytes) {
      credit -= bytes;
      return true;
    }
    if (small || held.grow(bytes)) return true;
    small = take_small_call_room((args_chars.value_or(0) + bytes_chars.value_or(0)) * 3);
    return small.has_value();
  };
  auto convert = [&](const char* name, std::size_t chars) -> Result<GBytes*> {
    if (!room(chars)) {
      return fail(page_memory().refusal(fmt::format("the message of {}", command), chars));
    }
    GBytes* text = message.bytes(name);
    if (text == nullptr) return fail(fmt::format("the message of {} could not be read", command));
    const std::size_t size = g_bytes_get_size(text);
    if (size > chars && !room(size - chars)) {
      g_bytes_unref(text);
      return fail(page_memory().refusal(fmt::format("the message of {}", command), size - chars));
    }
    return text;
  };
  auto view_of = [](GBytes* text) {
    gsize size = 0;
    const auto* p = static_cast<const char*>(g_bytes_get_data(text, &size));
    return std::string_view(p == nullptr ? "" : p, size);
  };
  struct Unref {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
  };
  std::unique_ptr<GBytes, Unref> bytes_text, args_text;
  if (bytes_chars) {
    auto got = convert("bytes", *bytes_chars);
    if (!got) return answer_on_main(handle, gtk::reply_text(false, got.error()));
    bytes_text.reset(got.value());
  }
  if (args_chars) {
    auto got = convert("args", *args_chars);
    if (!got) return answer_on_main(handle, gtk::reply_text(false, got.error()));
    args_text.reset(got.value());
  }
  // Bytes beside arguments are the call's payload (a write's data).
  const bool with_payload = bytes_text && args_text;
  Payload payload;
  CallMemory memory;
  // Decoded bytes held in the room paid for them, else in room taken now.
  auto hold_decoded = [&](std::size_t size) -> Result<CallMemory> {
    if (!paid || paid->bytes.size() < size) return hold_byte_body(command, size);
    paid->bytes.shrink_to(size);
    return std::make_shared<MemoryBudget::Lease>(std::move(paid->bytes));
  };
  if (with_payload) {
    auto decoded = read_byte_body(command, view_of(bytes_text.get()));
    auto held_bytes = decoded ? hold_decoded(decoded->size()) : Result<CallMemory>(fail(std::string()));
    if (!decoded || !held_bytes) {
      answer_on_main(handle, gtk::reply_text(false, !decoded ? decoded.error() : held_bytes.error()));
      return;
    }
    payload = std::make_shared<const Bytes>(std::move(decoded).value());
    memory = std::move(held_bytes).value();
    bytes_text.reset();
  }
  auto decoded = gtk::decode_message_body(
      command, bytes_text && !with_payload ? std::optional<std::string_view>(view_of(bytes_text.get())) : std::nullopt,
      args_text && !bytes_text ? view_of(args_text.get()) : std::string_view());
  bytes_text.reset();
  args_text.reset();
  if (!decoded) {
    answer_on_main(handle, gtk::reply_text(false, decoded.error()));
    return;
  }
  CommandBody body = std::move(decoded).value();
  if (command == gtk::kRoomCommand && !again.place) {
    held.release();
    CallPost::room(view, std::move(handle), body);
    return;
  }
  if (const auto* byte_body = std::get_if<Bytes>(&body)) {
    auto lease = hold_decoded(byte_body->size());
    if (!lease) {
      answer_on_main(handle, gtk::reply_text(false, lease.error()));
      return;
    }
    memory = std::move(lease).value();
  }
  admit(view, std::move(handle), command, std::move(page), std::move(body), std::move(memory), std::move(payload),
        std::move(held), key, std::exchange(again.place, std::nullopt));
}

void GtkWindowBackend::FrontDoor::admit(View* view, std::shared_ptr<ReplyHandle> handle, const std::string& command,
                                        PageUrl page, CommandBody body, CallMemory memory, Payload payload,
                                        MemoryBudget::Lease held, const std::string& key,
                                        std::optional<std::uint64_t> place) {
  // Documents gone with nothing left waiting are forgotten.
  std::erase_if(view->calls, [&](const auto& entry) {
    return entry.first != view->shown_key && entry.first != key && entry.second.idle();
  });
  gtk::DocumentCalls& calls = view->calls_of_document(key);
  gtk::PageLine& line = calls.line;
  if (line.empty() && !place) {
    held.release();
    dispatch(view, calls.document, std::move(handle), command, std::move(page), std::move(body), std::move(memory),
             std::move(payload));
    return;
  }
  // A waiting call holds at least kWaitingCallBytes of its page's memory
  // (what waits besides its arguments), so how many wait is bounded by the
  // page's share; one that finds no room is refused at once.
  if (held.size() < gtk::kWaitingCallBytes && !held.grow(gtk::kWaitingCallBytes - held.size())) {
    answer_on_main(handle, gtk::reply_text(false, page_memory().refusal(fmt::format("the waiting call {}", command),
                                                                        gtk::kWaitingCallBytes - held.size())));
    if (place) CallPost::settle(view, calls, *place, std::nullopt);
    return;
  }
  struct Held {
    std::shared_ptr<ReplyHandle> handle;
    std::string command, page;
    CommandBody body;
    CallMemory memory;
    Payload payload;
    MemoryBudget::Lease held;
  };
  auto call = std::make_shared<Held>(Held{std::move(handle), command, std::move(page), std::move(body),
                                          std::move(memory), std::move(payload), std::move(held)});
  // The line lives in the view: it hands over only while the view lives.
  gtk::PageLine::Handover handover = [view, call, document = calls.document] {
    call->held.release();
    dispatch(view, document, std::move(call->handle), call->command, std::move(call->page), std::move(call->body),
             std::move(call->memory), std::move(call->payload));
  };
  if (place) {
    CallPost::settle(view, calls, *place, std::move(handover));
  } else {
    line.push(std::move(handover));
  }
}

void GtkWindowBackend::FrontDoor::window_gone(View& view) {
  for (auto& [key, calls] : view.calls) calls.line.flush();
}

// Hands an admitted call to the application, its answers going back
// through `handle`.
void GtkWindowBackend::FrontDoor::dispatch(View* view, std::uint64_t document, std::shared_ptr<ReplyHandle> handle,
                                           const std::string& command, PageUrl page, CommandBody body,
                                           CallMemory memory, Payload payload) {
  WindowSystemHost* host = view->backend->host_;
  if (!host) {
    answer_on_main(handle, gtk::reply_text(false, command_not_found(command)));
    return;
  }
  auto spare = std::make_shared<SpareAnswer>(handle, command);
  Responder responder(
      [handle, spare](bool ok, OrderedJson v) {
        give_or_spare(ok, *spare, [&] { answer_on_main(handle, gtk::reply_text(ok, v)); });
      },
      [handle, spare](bool ok, RawJson raw) {
        give_or_spare(ok, *spare, [&] {
          gtk::wrap_raw_reply(ok, raw.text);
          answer_on_main(handle, std::move(raw.text), std::move(raw.lease));
        });
      },
      [handle, spare, backend = view->backend, label = view->label, key = view->shown_key, command](ByteAnswer answer) {
        park_on_main(handle, spare, backend, label, key, command, std::move(answer));
      });
  host->on_invoke(CommandCall(command, WebviewInfo{view->label, view->label, std::move(page), document}, std::move(body),
                              std::move(responder), std::move(memory), std::move(payload)));
}

// Parks a byte answer in the view for the page to fetch, and replies with
// its address; a page that went meanwhile gets nothing parked. Where memory
// runs short on the main thread the page gets the spare error instead. (The
// backend lives as long as the main loop runs.)
void GtkWindowBackend::FrontDoor::park_on_main(std::shared_ptr<ReplyHandle> handle, std::shared_ptr<SpareAnswer> spare,
                                               GtkWindowBackend* backend, std::string label, std::string key,
                                               std::string command, ByteAnswer answer) {
  struct Parking {
    std::shared_ptr<ReplyHandle> handle;
    std::shared_ptr<SpareAnswer> spare;
    GtkWindowBackend* backend;
    std::string label, key, command;
    ByteAnswer answer;
  };
  auto parking = std::make_unique<Parking>(Parking{std::move(handle), std::move(spare), backend, std::move(label),
                                                   std::move(key), std::move(command), std::move(answer)});
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Parking> parking(static_cast<Parking*>(data));
        std::string text;
        try {
          View* view = parking->backend->find(parking->label);
          if (view == nullptr || view->shown_key != parking->key) {
            text = gtk::reply_text(false, fmt::format("the page that called {} has gone", parking->command));
          } else {
            const std::string token = gtk::new_page_key();
            text = gtk::byte_reply_text(token, parking->answer.text);
            view->parked[token] = std::make_unique<ByteAnswer>(std::move(parking->answer));
          }
        } catch (const std::bad_alloc&) {
          parking->spare->send();
          return G_SOURCE_REMOVE;
        }
        parking->handle->give(std::move(text));
        return G_SOURCE_REMOVE;
      },
      parking.release());
}

void GtkWindowBackend::serve_answer(void* raw, const std::string& token) {
  auto* request = static_cast<WebKitURISchemeRequest*>(raw);
  // Only the web view the answer was given to fetches it, and only once.
  WebKitWebView* web = webkit_uri_scheme_request_get_web_view(request);
  std::unique_ptr<ByteAnswer> answer;
  for (auto& [label, view] : windows_) {
    if (view->web != web) continue;
    if (auto it = view->parked.find(token); it != view->parked.end()) {
      answer = std::move(it->second);
      view->parked.erase(it);
    }
    break;
  }
  if (!answer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such answer");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes and their lease go to WebKit, which lets go of them once it
  // has handed them to the page.
  ByteAnswer* owned = answer.release();
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data().data(), owned->data().size(), [](gpointer p) { delete static_cast<ByteAnswer*>(p); }, owned);
  gtk::finish_with_bytes(request, bytes, "application/octet-stream");
  g_bytes_unref(bytes);
}

}  // namespace quorlin::platform
