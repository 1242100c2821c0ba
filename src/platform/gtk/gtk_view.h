// What the window system's files share of one window (its widgets, the keys
// of its page, the answers parked for it) and the parts of GtkWindowBackend
// that live in files of their own: the front door of a page's messages
// (page_door.cpp), the calls posted with bytes (call_post.cpp), the order
// of a document's calls (page_line.h) and the menus (window_menus.cpp).
// Only src/platform/gtk/ includes it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/app.h"
#include "platform/gtk/crash_recovery.h"
#include "platform/gtk/gtk_windows.h"
#include "platform/gtk/page_line.h"
#include "platform/gtk/page_reply.h"

namespace quorlin::platform {

namespace gtk {
// What a window is moved to or sized at, in GTK's pixels. X11 carries
// positions and sizes in 16 bits and refuses a larger size with an error
// that ends the program; GTK adds frame extents to them in plain int. The
// values handed on stay within what X11 can carry, so none is refused or
// wraps on the way.
constexpr int kMaxGtkPixels = 32767;
inline int gtk_pixels(double v) { return std::clamp(saturate_pixels<int>(v), -kMaxGtkPixels, kMaxGtkPixels); }
}  // namespace gtk

// ---- one window ----

struct GtkWindowBackend::View {
  GtkWindowBackend* backend = nullptr;
  std::string label;
  WindowSpec spec;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menu_bar = nullptr;  // the menu bar's holder
  GtkWidget* bar = nullptr;       // the menu bar in it
  // The menu the bar shows now (the model it was last brought to, shared
  // with it, with the check states the user's clicks have set since; none
  // without a bar), and whether the window's menu has changed since
  // (window_menus.cpp brings it there in the menus' next turn).
  std::shared_ptr<const Menu> installed_menu;
  bool menu_changed = false;
  GtkWidget* popup = nullptr;
  GtkAccelGroup* accel = nullptr;
  WebKitWebView* web = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<const Menu> own_menu;
  bool menu_bar_visible = true;
  // The key of the document shown now, and the key injected for the document
  // being loaded (it becomes the shown one when that load commits).
  std::string shown_key;
  std::string pending_key;
  // The identity of the document shown now (new_document_id; 0 for none),
  // and the documents gone, by key, of which calls may still wait to be
  // handed over: once none does, that is reported (CallsHandedOver).
  std::uint64_t shown_document = 0;
  std::vector<std::pair<std::string, std::uint64_t>> ending;
  // Byte answers of the document shown now, waiting for the page to fetch
  // them, by token (gtk::kAnswerPath). Each holds its lease until fetched
  // and delivered, or until the document goes.
  std::map<std::string, std::unique_ptr<ByteAnswer>> parked;
  // The calls of each document (by its key) waiting for an earlier call of
  // theirs whose bytes come by a POST, and the room given to those (page
  // door and call_post.cpp). A gone document's entry stays until nothing
  // of it waits.
  std::map<std::string, gtk::DocumentCalls> calls;
  // The calls of the document of `key`, made when missing; a document's
  // calls carry the identity it was shown with.
  gtk::DocumentCalls& calls_of_document(const std::string& key) {
    gtk::DocumentCalls& of = calls[key];
    if (of.document == 0 && key == shown_key) of.document = shown_document;
    return of;
  }
  // Loads the page again when its web process ends unexpectedly; the page
  // shown in place of one that kept ending it, when it is shown.
  gtk::CrashRecovery crashes;
  std::optional<std::string> crashed_page;
  PageUrl shown_page;  // what its calls carry: read anew only when the address changes
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  // Whether the window is kept above the others: as last asked for, or as
  // the window manager last reported it (GTK 3 has no getter for it, and a
  // window manager reports it only once it has applied it). `wm_above` is
  // what the window manager's state last said: only a change of it is a
  // report, so its rewrites of the state for other reasons (a "below"
  // taken off as "above" is asked for, a late notice of an older change)
  // never undo what was last asked for.
  bool keep_above = false;
  bool wm_above = false;
  bool focused = false;
  std::optional<PhysicalPosition> last_position;
  std::optional<PhysicalSize> last_size;
  int last_scale = 1;
  // The window was closed: it is hidden and out of the backend's windows,
  // its page going (it sends as a page that goes, its messages and POSTs
  // still served) until its page has unloaded (`unloaded`: the empty page
  // committed, or its web process ended) and every call it made has been
  // handed to the application; then `close_source` destroys it.
  // `unload_bound` stops the page's scripts (ends its web process) when it
  // has not unloaded 1 s after the close or after the latest call it sent
  // (`last_call`, g_get_monotonic_time, moved on by the size of a call it
  // says it encodes), and later by the size of its POST bodies still on
  // their way, 30 s after the close at most; before its unload has begun
  // (`unload_began`: when the empty page's load started), 5 s after the
  // close at least.
  bool closing = false;
  bool unloaded = false;
  // A new window took the label while this one closes: the application was
  // told then that this one was destroyed, and hears nothing more of it
  // (its page's last calls are still served, as its own).
  bool label_taken = false;
  guint close_source = 0;
  guint unload_bound = 0;
  gint64 close_began = 0;
  gint64 unload_began = 0;
  gint64 last_call = 0;

  // The page the view shows, kept for its calls: a long address is not
  // copied or parsed again for each call of one document.
  // A closing window's page keeps the address it had as it goes (the view's
  // address is the empty page's from the start of the unload).
  PageUrl page_url() {
    if (closing) return shown_page;
    const char* uri = webkit_web_view_get_uri(web);
    if (shown_page.text() != (uri != nullptr ? uri : "")) shown_page = PageUrl(uri != nullptr ? uri : "");
    return shown_page;
  }
};

// A page's messages: admitted, read and handed to the application, their
// answers going back to the page (page_door.cpp).
struct GtkWindowBackend::FrontDoor {
  struct Place;
  static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
  // Takes an admitted call's place in its document's order of calls: it is
  // handed to the application now, or once the calls before it have been,
  // holding `held` (what it holds, in its page's memory) until then.
  // A call sent again as its page went (`place`: the place its ask for
  // room took) takes that place instead.
  static void admit(View* view, std::shared_ptr<gtk::ReplyHandle> handle, const std::string& command, PageUrl page,
                    CommandBody body, CallMemory memory, Payload payload, MemoryBudget::Lease held,
                    const std::string& key, std::optional<std::uint64_t> place = std::nullopt);
  // What a call sent again as its page goes holds before it is read: the
  // room of its members' text (and of its wait in its line), and of its
  // bytes decoded.
  struct Room {
    MemoryBudget::Lease text;
    MemoryBudget::Lease bytes;
  };
  // Reads an admitted message's members (its command read and its sizes
  // checked) into its page's memory and admits the call into the line of
  // document `key`, at `place` for a call sent again as its page goes,
  // whose room is `paid` (message() takes it first, waiting for it off the
  // main thread when the budget has none at once).
  static void read(View* view, std::shared_ptr<gtk::ReplyHandle> handle, JSCValue* value, const std::string& command,
                   PageUrl page, const std::string& key, std::optional<std::uint64_t> place, std::optional<Room> paid);
  // Hands an admitted call of `document` to the application now.
  static void dispatch(View* view, std::uint64_t document, std::shared_ptr<gtk::ReplyHandle> handle,
                       const std::string& command, PageUrl page, CommandBody body, CallMemory memory,
                       Payload payload);
  // The window goes: the calls that wait in its documents' lines are handed
  // over in order, the places still waiting for a POST given up.
  static void window_gone(View& view);
  static void park_on_main(std::shared_ptr<gtk::ReplyHandle> handle, std::shared_ptr<gtk::SpareAnswer> spare,
                           GtkWindowBackend* backend, std::string label, std::string key, std::string command,
                           ByteAnswer answer);
};

// A call that carries bytes, posted to the application's own scheme
// (call_post.cpp).
struct GtkWindowBackend::CallPost {
  static void serve(GtkWindowBackend& backend, WebKitURISchemeRequest* request);
  // A page's ask for room (gtk::kRoomCommand, arguments `body`) for a call
  // whose bytes follow as a POST: the call's place is taken in the
  // document's line now, its room off the main thread in the page's turn,
  // and the answer is a one-time ticket for the POST.
  static void room(View* view, std::shared_ptr<gtk::ReplyHandle> handle, const CommandBody& body);
  // The transport's POST of ticket `token` (of the document shown now)
  // failed on its way: its call's place is given up, the calls after it go
  // on. Nothing when the POST came, or for another document's ticket.
  static void give_up(View* view, const std::string& token);
  // The room of a ticket whose POST has not come in time is let go; the
  // ticket keeps its place, and its POST takes the room again.
  static void expire(GtkWindowBackend* backend, const std::string& label, const std::string& key,
                     const std::string& token);
  // Settles `place` in `calls` (of `view`) as PageLine::settle does, then
  // lets a closing window go once its page's calls are handed over.
  static bool settle(View* view, gtk::DocumentCalls& calls, std::uint64_t place,
                     std::optional<gtk::PageLine::Handover> handover);
  // The call numbered `number` by the transport of document `key`, sent
  // again as a message as its page went: the place its ask took, when its
  // POST has not come (the ticket given for it, if any, is used up), else
  // nullopt (its POST took it, or its place was given up).
  static std::optional<std::uint64_t> take_again(View* view, const std::string& key, std::uint64_t number);
  // The closing window's page has unloaded: the places of its documents
  // still waiting for a POST are given up (what the page sent as it went
  // came as messages).
  static void unloaded(View& view);
  // The bytes of the view's POST bodies still on their way: the room
  // asked for, the POST not come.
  static std::size_t travelling(const View& view);
  // The script that tells the closing view's page it is going, naming the
  // calls whose POST has not come (gtk::going_script).
  static std::string going_script(const View& view);
};

}  // namespace quorlin::platform
