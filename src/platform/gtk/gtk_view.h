// What the window system's files share of one window (its widgets, the keys
// of its page, the answers parked for it) and the parts of GtkWindowBackend
// that live in files of their own: the front door of a page's messages
// (page_door.cpp), the calls posted with bytes (call_post.cpp) and the
// menus (window_menus.cpp). Only src/platform/gtk/ includes it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/gtk/crash_recovery.h"
#include "platform/gtk/gtk_windows.h"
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
  GtkWindowBackend *backend = nullptr;
  std::string label;
  WindowSpec spec;
  GtkWidget *window = nullptr;
  GtkWidget *box = nullptr;
  GtkWidget *menu_bar = nullptr;  // the menu bar's holder
  GtkWidget *bar = nullptr;       // the menu bar in it
  // The menu the bar shows now (the model it was last brought to, shared
  // with it, with the check states the user's clicks have set since; none
  // without a bar), and whether the window's menu has changed since
  // (window_menus.cpp brings it there in the menus' next turn).
  std::shared_ptr<const Menu> installed_menu;
  bool menu_changed = false;
  GtkWidget *popup = nullptr;
  GtkAccelGroup *accel = nullptr;
  WebKitWebView *web = nullptr;
  WebKitUserContentManager *content = nullptr;
  std::shared_ptr<const Menu> own_menu;
  bool menu_bar_visible = true;
  // The key of the document shown now, and the key injected for the document
  // being loaded (it becomes the shown one when that load commits).
  std::string shown_key;
  std::string pending_key;
  // Byte answers of the document shown now, waiting for the page to fetch
  // them, by token (gtk::kAnswerPath). Each holds its lease until fetched
  // and delivered, or until the document goes.
  std::map<std::string, std::unique_ptr<ByteAnswer>> parked;
  // Loads the page again when its web process ends unexpectedly; the page
  // shown in place of one that kept ending it, when it is shown.
  gtk::CrashRecovery crashes;
  std::optional<std::string> crashed_page;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  // Whether the window is kept above the others: as last asked for, or as
  // the window manager last reported it (GTK 3 has no getter for it, and a
  // window manager reports it only once it has applied it).
  bool keep_above = false;
  bool focused = false;
  std::optional<PhysicalPosition> last_position;
  std::optional<PhysicalSize> last_size;
  int last_scale = 1;
};

// A page's messages: admitted, read and handed to the application, their
// answers going back to the page (page_door.cpp).
struct GtkWindowBackend::FrontDoor {
  static gboolean message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply, gpointer data);
  static void dispatch(View *view, std::shared_ptr<gtk::ReplyHandle> handle, const std::string &command,
                       std::string page, CommandBody body, CallMemory memory, Payload payload);
  static void park_on_main(std::shared_ptr<gtk::ReplyHandle> handle, std::shared_ptr<gtk::SpareAnswer> spare,
                           GtkWindowBackend *backend, std::string label, std::string key, std::string command,
                           ByteAnswer answer);
};

// A call that carries bytes, posted to the application's own scheme
// (call_post.cpp).
struct GtkWindowBackend::CallPost {
  static void serve(GtkWindowBackend &backend, WebKitURISchemeRequest *request);
};

}  // namespace quorlin::platform
