#include <fmt/format.h>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "platform/app.h"
#include "platform/bridge_bounds.h"
#include "platform/gtk/body_reader.h"
#include "platform/gtk/gtk_view.h"
#include "platform/gtk/page_bridge.h"
#include "platform/gtk/page_line.h"
#include "platform/memory_budget.h"

namespace quorlin::platform {

using gtk::ReplyHandle;
namespace {

// A length a page declares in a header: digits only, at most `limit`.
std::optional<std::size_t> declared_length(const char* text, std::size_t limit) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 12) return std::nullopt;
  std::size_t n = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(*c - '0');
  }
  if (n > limit) return std::nullopt;
  return n;
}

// The start of a URI-escaped command, unescaped, enough for echo() to
// repeat it as it would the whole (the escaped text when it cannot be
// unescaped).
std::string command_head(std::string_view escaped) {
  std::size_t end = std::min(escaped.size(), (kEchoBytes + 2) * 3);
  // Never inside an escape: a '%' among the last two kept ends the head.
  if (end < escaped.size() && escaped[end - 1] == '%') {
    end -= 1;
  } else if (end < escaped.size() && escaped[end - 2] == '%') {
    end -= 2;
  }
  char* unescaped = g_uri_unescape_segment(escaped.data(), escaped.data() + end, nullptr);
  if (unescaped == nullptr) return std::string(escaped.substr(0, end));
  std::string out = unescaped;
  g_free(unescaped);
  return out;
}

// The calls of document `key` in `view` (a window's View), if anything of
// it waits.
template <class View>
gtk::DocumentCalls* calls_of(View* view, const std::string& key) {
  if (view == nullptr) return nullptr;
  auto it = view->calls.find(key);
  return it == view->calls.end() ? nullptr : &it->second;
}

// The place of the ticket given for `place`, when one waits for its POST.
std::map<std::string, gtk::PostTicket>::iterator ticket_of(gtk::DocumentCalls& calls, std::uint64_t place) {
  return std::find_if(calls.tickets.begin(), calls.tickets.end(),
                      [&](const auto& entry) { return entry.second.place == place; });
}

}  // namespace

// A page's ask for room for a call whose bytes follow as a POST. Its place
// in the document's line is taken now, so the calls the page makes after
// it wait for it; the room is taken off the main thread in the page's turn
// (the body takes it before WebKit or this side holds it), and the answer
// is a one-time ticket.
void GtkWindowBackend::CallPost::room(View* view, std::shared_ptr<ReplyHandle> handle, const CommandBody& body) {
  const std::string what(gtk::kRoomCommand);
  nlohmann::json asked;
  if (const auto* args = std::get_if<JsonArgs>(&body)) asked = (*args)->root().to_json();
  if (asked.is_array() && asked.size() == 1 && asked[0].is_string()) {
    give_up(view, asked[0].get<std::string>());
    handle->give(gtk::reply_text(true, nullptr));
    return;
  }
  // A fourth member is the transport's number of the call, which the call
  // names when it is sent again as a message as its page goes.
  const bool readable = asked.is_array() && (asked.size() == 3 || asked.size() == 4) && asked[0].is_string() &&
                        (asked[1].is_null() || asked[1].is_number_unsigned()) && asked[2].is_number_unsigned() &&
                        (asked.size() == 3 || asked[3].is_number_unsigned());
  if (!readable) {
    handle->give(
        gtk::reply_text(false, fmt::format("the arguments of {} are not [command, arguments' bytes, bytes]", what)));
    return;
  }
  const std::string command = asked[0].get<std::string>();
  const auto args_size = asked[1].is_null() ? std::nullopt : std::optional<std::size_t>(asked[1].get<std::size_t>());
  const auto bytes_size = asked[2].get<std::size_t>();
  const std::uint64_t number = asked.size() == 4 ? asked[3].get<std::uint64_t>() : 0;
  if (command.empty() || command.size() > kCommandMaxBytes) {
    handle->give(gtk::reply_text(false, command_not_found(command)));
    return;
  }
  if (args_size && *args_size > kArgsMaxBytes) {
    handle->give(gtk::reply_text(false, args_too_large(command)));
    return;
  }
  if (bytes_size > kByteBodyMaxBytes) {
    handle->give(gtk::reply_text(false, byte_body_too_large(command)));
    return;
  }
  const std::string key = view->shown_key;
  gtk::DocumentCalls& calls = view->calls_of_document(key);
  const std::uint64_t place = calls.line.reserve();
  calls.awaiting[place] = {number, args_size.value_or(0) + bytes_size};
  calls.highest_asked = std::max(calls.highest_asked, number);
  const std::size_t size = gtk::PostTicket::room_for(args_size, bytes_size);
  auto done = [backend = view->backend, label = view->label, key, place, handle, command, args_size,
               bytes_size](Result<MemoryBudget::Lease> room) {
    View* still = backend->document_view(key);
    gtk::DocumentCalls* calls = calls_of(still, key);
    if (calls == nullptr) return;  // the window went: its line was flushed
    calls->room_answered();
    // The call was taken by its copy sent again as a message (or its place
    // given up as its page went): its room goes back.
    auto waiting = calls->awaiting.find(place);
    if (waiting == calls->awaiting.end()) {
      handle->give(gtk::taken_reply_text(command));
      return;
    }
    if (!room || still->shown_key != key) {
      handle->give(
          gtk::reply_text(false, room ? fmt::format("the page that called {} has gone", command) : room.error()));
      calls->awaiting.erase(waiting);
      settle(still, *calls, place, std::nullopt);
      return;
    }
    const std::string token = gtk::new_page_key();
    calls->tickets.emplace(token, gtk::PostTicket{place, command, args_size, bytes_size, std::move(room).value()});
    struct Expiry {
      GtkWindowBackend* backend;
      std::string label, key, token;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(gtk::ticket_room_wait().count()),
        [](gpointer data) -> gboolean {
          const auto* e = static_cast<Expiry*>(data);
          expire(e->backend, e->label, e->key, e->token);
          return G_SOURCE_REMOVE;
        },
        new Expiry{backend, label, key, token}, [](gpointer data) { delete static_cast<Expiry*>(data); });
    handle->give(gtk::reply_text(true, token));
  };
  // One ask of a document waits for room at a time, on a worker thread:
  // its many asks never take every worker (the body readers among them).
  auto ask = [command, page = page_turn(WebviewInfo{view->label, view->label, {}}), size, done] {
    gtk::take_call_room(command, page, size, done);
  };
  if (calls.asking) {
    // What waits holds its page's memory, as a waiting call does.
    auto waiting = std::make_shared<MemoryBudget::Lease>(page_memory().empty());
    if (!waiting->grow(gtk::kWaitingCallBytes)) {
      handle->give(gtk::reply_text(
          false, page_memory().refusal(fmt::format("the waiting call {}", command), gtk::kWaitingCallBytes)));
      calls.awaiting.erase(place);
      calls.line.settle(place, std::nullopt);
      return;
    }
    calls.ask_room([ask, waiting] {
      waiting->release();
      ask();
    });
    return;
  }
  calls.ask_room(ask);
}

void GtkWindowBackend::CallPost::give_up(View* view, const std::string& token) {
  gtk::DocumentCalls* calls = calls_of(view, view->shown_key);
  if (calls == nullptr) return;
  auto ticket = calls->tickets.find(token);
  if (ticket == calls->tickets.end()) return;
  const std::uint64_t place = ticket->second.place;
  calls->tickets.erase(ticket);
  calls->awaiting.erase(place);
  settle(view, *calls, place, std::nullopt);
}

void GtkWindowBackend::CallPost::expire(GtkWindowBackend* backend, const std::string& label, const std::string& key,
                                        const std::string& token) {
  (void)label;
  gtk::DocumentCalls* calls = calls_of(backend->document_view(key), key);
  if (calls == nullptr) return;
  // Its place is kept: only its room goes back, taken again when the POST
  // comes.
  if (auto it = calls->tickets.find(token); it != calls->tickets.end()) it->second.let_room_go();
}

bool GtkWindowBackend::CallPost::settle(View* view, gtk::DocumentCalls& calls, std::uint64_t place,
                                        std::optional<gtk::PageLine::Handover> handover) {
  const bool settled = calls.line.settle(place, std::move(handover));
  view->backend->handed_over(view);
  return settled;
}

std::optional<std::uint64_t> GtkWindowBackend::CallPost::take_again(View* view, const std::string& key,
                                                                    std::uint64_t number) {
  gtk::DocumentCalls* calls = calls_of(view, key);
  if (calls == nullptr || number == 0) return std::nullopt;
  auto it = std::find_if(calls->awaiting.begin(), calls->awaiting.end(),
                         [&](const auto& entry) { return entry.second.number == number; });
  if (it == calls->awaiting.end()) return std::nullopt;
  const std::uint64_t place = it->first;
  calls->awaiting.erase(it);
  // Its room, if given, goes back: the message holds what it carries.
  if (auto ticket = ticket_of(*calls, place); ticket != calls->tickets.end()) calls->tickets.erase(ticket);
  return place;
}

std::string GtkWindowBackend::CallPost::going_script(const View& view) {
  std::uint64_t highest = 0;
  std::vector<std::uint64_t> awaited;
  if (auto it = view.calls.find(view.shown_key); it != view.calls.end()) {
    highest = it->second.highest_asked;
    for (const auto& [place, post] : it->second.awaiting) awaited.push_back(post.number);
  }
  return gtk::going_script(highest, awaited);
}

std::size_t GtkWindowBackend::CallPost::travelling(const View& view) {
  std::size_t bytes = 0;
  for (const auto& [key, calls] : view.calls) bytes += calls.travelling();
  return bytes;
}

void GtkWindowBackend::CallPost::unloaded(View& view) {
  for (auto& [key, calls] : view.calls) {
    const auto awaiting = std::move(calls.awaiting);
    calls.awaiting.clear();
    for (const auto& [place, awaited] : awaiting) {
      if (auto ticket = ticket_of(calls, place); ticket != calls.tickets.end()) calls.tickets.erase(ticket);
      calls.line.settle(place, std::nullopt);
    }
  }
  view.backend->handed_over(&view);
}

// A call that carries bytes, posted to the application's own scheme by the
// page's transport. The page is the web view's, never the request's word;
// its ticket is checked (and used up) before anything else is read, and the
// body is read off the main thread into the room the ticket holds.
void GtkWindowBackend::CallPost::serve(GtkWindowBackend& backend, WebKitURISchemeRequest* request) {
  auto handle = std::make_shared<ReplyHandle>(request);
  // A closing window's page is served until it has gone.
  View* view = backend.view_of(webkit_uri_scheme_request_get_web_view(request));
  if (view != nullptr && view->closing) view->last_call = g_get_monotonic_time();
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  auto header = [headers](const char* name) -> const char* {
    return headers != nullptr ? soup_message_headers_get_one(headers, name) : nullptr;
  };
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* ticket_text = header(gtk::kTicketHeader);
  const char* escaped = header(gtk::kCommandHeader);
  const PageUrl page = view != nullptr ? view->page_url() : PageUrl();
  const std::string_view command_text = escaped != nullptr ? escaped : "";
  // The ticket is used up here, whatever follows: a refused POST gives up
  // its call's place.
  std::optional<gtk::PostTicket> ticket;
  std::string key;
  std::uint64_t document = 0;
  if (view != nullptr && ticket_text != nullptr) {
    for (auto& [document_key, calls] : view->calls) {
      if (auto it = calls.tickets.find(ticket_text); it != calls.tickets.end()) {
        ticket = std::move(it->second);
        calls.tickets.erase(it);
        // The POST took the call: a copy sent again is answered as taken.
        calls.awaiting.erase(ticket->place);
        key = document_key;
        document = calls.document;
        break;
      }
    }
  }
  struct GiveUp {
    View* view;
    const std::string& key;
    std::optional<std::uint64_t> place;
    ~GiveUp() {
      if (gtk::DocumentCalls* calls = place ? calls_of(view, key) : nullptr) settle(view, *calls, *place, std::nullopt);
    }
  } give_up{view, key, ticket ? std::optional<std::uint64_t>(ticket->place) : std::nullopt};
  const bool admitted = ticket.has_value() && method != nullptr && std::string_view(method) == "POST" &&
                        gtk::is_own_scheme_page(page.text()) && !command_text.empty();
  if (!admitted) {
    handle->give(gtk::reply_text(false, command_not_allowed(command_head(command_text))));
    return;
  }
  std::string command;
  if (command_text.size() <= kCommandMaxBytes * 3) {
    if (char* unescaped = g_uri_unescape_string(escaped, nullptr)) {
      command = unescaped;
      g_free(unescaped);
    }
  }
  if (command.empty() || command.size() > kCommandMaxBytes) {
    handle->give(gtk::reply_text(false, command_not_found(command_head(command_text))));
    return;
  }
  // Arguments, bytes, or both (a body of arguments alone is the transport's
  // way for arguments larger than a message carries).
  const char* args_header = header(gtk::kArgsLengthHeader);
  const char* bytes_header = header(gtk::kBytesLengthHeader);
  const auto args_size = declared_length(args_header, kArgsMaxBytes);
  const auto bytes_size = declared_length(bytes_header, kByteBodyMaxBytes);
  if (args_header != nullptr && !args_size) {
    handle->give(gtk::reply_text(false, args_too_large(command)));
    return;
  }
  if ((bytes_header != nullptr || args_header == nullptr) && !bytes_size) {
    handle->give(gtk::reply_text(false, byte_body_too_large(command)));
    return;
  }
  if (ticket->command != command || ticket->args_size != args_size || ticket->bytes_size != bytes_size.value_or(0)) {
    handle->give(gtk::reply_text(false, fmt::format("the call {} is not the one its ticket was given for", command)));
    return;
  }
  give_up.place.reset();
  // The body's stream is ours (a full reference): the reader takes its own.
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) stream = g_memory_input_stream_new();
  auto body_stream = std::shared_ptr<GInputStream>(stream, [](GInputStream* s) { g_object_unref(s); });
  const bool with_bytes = bytes_header != nullptr;
  const std::string turn = page_turn(WebviewInfo{view->label, view->label, {}});
  auto on_read =
      [&backend, handle, command, key, document, place = ticket->place, page, with_bytes](Result<gtk::CallBody> read) {
        // A call the page made as it went still runs while its window
        // lives (a closing window lives until its page's calls are handed
        // over); only its answer finds no page.
        View* still = backend.document_view(key);
        if (still == nullptr) {
          handle->give(gtk::reply_text(false, fmt::format("the page that called {} has gone", command)));
          return;
        }
        gtk::DocumentCalls* calls = calls_of(still, key);
        auto refuse = [&](const std::string& error) {
          handle->give(gtk::reply_text(false, error));
          if (calls != nullptr) settle(still, *calls, place, std::nullopt);
        };
        if (!read) return refuse(read.error());
        struct Ready {
          CommandBody body;
          CallMemory memory;
          Payload payload;
        };
        gtk::CallBody& body = read.value();  // ours: its parts are moved out below
        std::shared_ptr<Ready> ready;
        if (!body.args) {
          ready = std::make_shared<Ready>(Ready{CommandBody(std::move(body.bytes)), std::move(body.memory), nullptr});
        } else {
          // Arguments alone (too long for a message) come with no payload.
          ready = std::make_shared<Ready>(
              Ready{CommandBody(std::move(*body.args)), std::move(body.memory),
                    with_bytes ? std::make_shared<const Bytes>(std::move(body.bytes)) : nullptr});
        }
        // Handed over in its turn among the document's calls.
        gtk::PageLine::Handover handover = [still, document, handle, command, page, ready] {
          FrontDoor::dispatch(still, document, handle, command, page, std::move(ready->body), std::move(ready->memory),
                              std::move(ready->payload));
        };
        if (calls == nullptr || !settle(still, *calls, place, handover)) handover();
      };
  auto read = [body_stream, command, turn, args_size, bytes = bytes_size.value_or(0),
               on_read](MemoryBudget::Lease room) {
    gtk::read_call_body(body_stream.get(), command, turn, std::move(room), args_size, bytes, on_read);
  };
  if (!ticket->lapsed) {
    read(std::move(ticket->room));
    return;
  }
  // A POST that came after its room was let go (its page was busy) keeps
  // its place: the room is taken again in the page's turn, before the asks
  // of the calls the page made after it, and only the budget may refuse it.
  auto waiting = std::make_shared<MemoryBudget::Lease>(std::move(ticket->room));
  auto retake = [&backend, handle, key, place = ticket->place, command, turn, size = ticket->room_size(), waiting,
                 read] {
    gtk::take_call_room(command, turn, size, [&backend, handle, key, place, waiting, read](
                                                 Result<MemoryBudget::Lease> room) {
      waiting->release();
      View* still = backend.document_view(key);
      gtk::DocumentCalls* calls = calls_of(still, key);
      if (calls != nullptr) calls->room_answered();
      if (room) return read(std::move(room).value());
      handle->give(gtk::reply_text(false, room.error()));
      if (calls != nullptr) settle(still, *calls, place, std::nullopt);
    });
  };
  calls_of(view, key)->ask_room(retake, true);
}

}  // namespace quorlin::platform
