// What every facility of the page interface is built from: reading the named
// arguments of a call, a facility that answers its commands from a table, and
// the resource table that holds native objects by id for the pages.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "lib/facilities/page_lanes.h"
#include "platform/app.h"

namespace quorlin::shell::facilities {

using platform::Json;
using platform::OrderedJson;

// A call's failure, answered as its error text.
struct CallError {
  std::string message;
};
[[noreturn]] void refuse(std::string message);

// The named arguments of one call, found like the command binding's
// (lib/commands/arguments.h). Each getter throws CallError with
// "invalid args `{key}` for command `{command}`: {reason}" when the member has
// the wrong type (or is missing and required), or the body is raw bytes. A
// member that is null counts as missing.
class Args {
 public:
  // `document`: the number of the calling page's document when the call was
  // made (ResourceTable::document).
  explicit Args(const platform::CommandCall& call, std::uint64_t document = 0);
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  const Json* find(std::string_view key) const;  // nullptr when missing
  const Json& any(std::string_view key) const;  // null when missing
  std::string string(std::string_view key) const;
  std::optional<std::string> opt_string(std::string_view key) const;
  bool boolean(std::string_view key, std::optional<bool> fallback = std::nullopt) const;
  double number(std::string_view key) const;
  std::int64_t integer(std::string_view key, std::optional<std::int64_t> fallback = std::nullopt) const;
  std::uint64_t rid(std::string_view key = "rid") const;
  std::vector<std::string> strings(std::string_view key) const;
  std::vector<std::uint8_t> bytes(std::string_view key) const;
  // The bytes of `key`: the call's payload when it has one
  // (platform::CommandCall::payload, read without a copy), else bytes(key).
  // A call that has a payload and gives `key` too is refused (invalid).
  // Valid while the Args lives.
  std::span<const std::uint8_t> byte_data(std::string_view key) const;
  const Json& object(std::string_view key) const;  // {} when missing
  // The window a call is about: `label`, or the calling window when null.
  std::string label(std::string_view key = "label") const;

  [[noreturn]] void invalid(std::string_view key, std::string_view reason) const;
  const platform::CommandCall& call() const { return call_; }
  std::uint64_t document() const { return document_; }

 private:
  // The member, or CallError when it is missing.
  const Json& required(std::string_view key) const;

  const platform::CommandCall& call_;
  const std::uint64_t document_;
  // Members of arguments read from a page's text, as values (converted when
  // first asked for).
  mutable std::map<std::string, Json, std::less<>> read_;
  mutable std::vector<std::uint8_t> byte_list_;  // byte_data read from a list
};

// Reads a JSON object's member like Args does, for nested options.
bool option_flag(const Json& options, std::string_view key, bool fallback);

class ResourceTable;

// Answers `call` with what a handler threw: a CallError's text, anything
// else as commands::reject_thrown answers it.
void reject_caught(const platform::CommandCall& call, std::exception_ptr thrown) noexcept;

// A facility answering from a table of commands. A handler returns the
// answer, or takes the call over (returns nullopt) to answer it later from
// another thread. CallError thrown by a handler rejects the call; so does any
// other exception, std::bad_alloc with "not enough memory to answer {command}".
class TableFacility : public platform::Facility {
 public:
  using Handler = std::function<std::optional<OrderedJson>(const Args&)>;
  explicit TableFacility(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  void setup(const platform::AppHandle& app) override;
  bool handle(const std::string& command, const platform::CommandCall& call) override;
  std::vector<std::string> commands() const;

 protected:
  void on(std::string command, Handler handler) { table_[std::move(command)] = Entry{std::move(handler), false}; }
  // A command whose work may wait on the disk: its arguments are read and
  // its handler runs off the main thread, on the calling page's lane of this
  // facility (PageLanes: one call at a time, in the order called). Each
  // waiting call holds kLaneCallBytes of the pages' budget; a call that finds
  // no room is refused at once with the budget's refusal for "the waiting
  // call {command}".
  // A call that changes files or state is kReads's opposite, kWrites: when
  // its page goes while it waits, it still runs (PageLanes::page_gone).
  void on_lane(std::string command, Handler handler, PageLanes::Kind kind = PageLanes::Kind::kReads) {
    table_[std::move(command)] = Entry{std::move(handler), true, kind};
  }
  const platform::AppHandle& app() const { return app_; }

 private:
  struct Entry {
    Handler handler;
    bool lane = false;
    PageLanes::Kind kind = PageLanes::Kind::kReads;
  };
  static void run(const Handler& handler, const platform::CommandCall& call, std::uint64_t document) noexcept;
  std::string name_;
  platform::AppHandle app_;
  std::shared_ptr<PageLanes> lanes_;
  std::shared_ptr<ResourceTable> resources_;
  std::map<std::string, Entry, std::less<>> table_;
};

// How many objects the pages may hold in the resource table at once, and how
// many of those may hold an open file (open files, line readers).
inline constexpr std::size_t kMaxPageResources = 65536;
inline constexpr std::size_t kMaxPageFiles = 256;
// The open-file cap of this process: kMaxPageFiles, or a quarter of the soft
// RLIMIT_NOFILE when that is lower, so the application always keeps most
// descriptors for its own files (stores, logs, recordings, the vault).
std::size_t page_file_cap();

// Native objects held by id for the pages. Ids are never reused; only the
// window that made an object may use or close it. Each object is filed
// under the document of the page that made it: every window's documents are
// numbered, the number growing when the page goes (its document changed, its
// web process ended, the window was destroyed). An object made for a
// document that has gone by the time it is filed (a call that ran on while
// its page went) is let go at once, and the call answered "the page that
// called {command} has gone". Thread-safe. The table
// holds at most `max_objects` objects, at most `max_files` of them added as
// files; beyond, add refuses (CallError) with "the pages hold {n} objects
// already, the most they may hold at once; close some first" or "the pages
// hold {n} open files already, the most they may hold at once; close some
// first". An object may come with a lease of page memory, held as long as
// the object lives: a call that took the object (get) and uses it off the
// main thread keeps it, and its memory counted, when it is closed meanwhile.
class ResourceTable {
 public:
  // kObject stays until closed or its window is destroyed (menus, tray
  // icons, update records: what the application may still show). kFile (an
  // open file or line reader) and kDocument (what only its document can use
  // and holds memory: images) also go when their document goes.
  enum class Kind { kObject, kFile, kDocument };
  explicit ResourceTable(std::size_t max_objects = kMaxPageResources, std::size_t max_files = page_file_cap())
      : max_objects_(max_objects), max_files_(max_files) {}

  // Files `object` for the window and document of the call `a` reads.
  template <class T>
  std::uint64_t add(const Args& a, std::shared_ptr<T> object, Kind kind = Kind::kObject,
                    platform::MemoryBudget::Lease memory = {}) {
    return add_erased(a.call().webview().window_label, a.document(), a.call().name(), typeid(T),
                      std::static_pointer_cast<void>(std::move(object)), kind, std::move(memory));
  }
  // The same for a call answered later, away from its Args.
  template <class T>
  std::uint64_t add(const platform::CommandCall& call, std::uint64_t document, std::shared_ptr<T> object,
                    Kind kind = Kind::kObject) {
    return add_erased(call.webview().window_label, document, call.name(), typeid(T),
                      std::static_pointer_cast<void>(std::move(object)), kind, {});
  }
  // The number of the window's document shown now.
  std::uint64_t document(const std::string& owner) const;
  // The window's page went: its document's number grows, so what its
  // calls still make is let go at once. Answers the number of the document
  // that went.
  std::uint64_t next_document(const std::string& owner);
  // Drops the window's objects of documents up to `document`: those of kind
  // kFile and kDocument, or all of them when `all` (the window was
  // destroyed).
  void close_documents(const std::string& owner, std::uint64_t document, bool all);
  // CallError as add would give when no file could be added now (checked
  // before a file is opened, so none is opened in vain).
  void check_room_for_file() const;
  // The object, or CallError "resource id {rid} is invalid" when there is
  // none of that type for that window. What it answers keeps the object
  // (and its lease) alive after a close, until let go.
  template <class T>
  std::shared_ptr<T> get(const std::string& owner, std::uint64_t rid) const {
    return std::static_pointer_cast<T>(get_erased(owner, typeid(T), rid));
  }
  // Drops the object; CallError as above when there is none.
  void close(const std::string& owner, std::uint64_t rid);
  std::size_t size() const;
  std::size_t files() const;

 private:
  struct Entry {
    std::string owner;
    std::type_index type;
    std::shared_ptr<void> object;
    Kind kind;
    std::uint64_t document = 0;
  };
  std::uint64_t add_erased(const std::string& owner, std::uint64_t document, const std::string& command,
                           std::type_index type, std::shared_ptr<void> object, Kind kind,
                           platform::MemoryBudget::Lease memory);
  std::shared_ptr<void> get_erased(const std::string& owner, std::type_index type, std::uint64_t rid) const;
  void check_room(Kind kind) const;  // with mu_ held

  const std::size_t max_objects_;
  const std::size_t max_files_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;
  std::map<std::string, std::uint64_t, std::less<>> documents_;  // by window; 0 when absent
  std::size_t files_ = 0;
  std::uint64_t next_ = 1;
};

// Holds `bytes` more of page memory in `lease` for `call`, waiting at most
// `wait` for room (nothing on the main thread); CallError with the budget's
// refusal (naming the command) when none comes. On a lane, a request that
// could never find room, because what its own page holds on the lanes
// (held_by_running_page) cannot be given back before it has run, is refused
// at once.
void hold_memory(platform::MemoryBudget::Lease& lease, std::size_t bytes, const platform::CommandCall& call,
                 std::chrono::milliseconds wait);

// A reply built straight as JSON text, its whole capacity held of page
// memory before it is allocated (platform::reserve_leased, which keeps the
// bridge's slack too; a refusal names the command); answered with the lease.
class ReplyText {
 public:
  ReplyText(const platform::CommandCall& call, std::chrono::milliseconds wait)
      : call_(call), wait_(wait), lease_(platform::page_memory().empty()) {}
  // Makes room for `more` bytes beyond what the text holds.
  void room(std::size_t more);
  std::string& text() { return text_; }
  // Answers the call with the text; the lease goes with it until delivered.
  void answer() &&;

 private:
  const platform::CommandCall& call_;
  std::chrono::milliseconds wait_;
  std::string text_;
  platform::MemoryBudget::Lease lease_;
};

// The application's resource table (managed state, made on first use).
std::shared_ptr<ResourceTable> resources(const platform::AppHandle& app);

// Path text as JSON, refusing text that is not UTF-8.
OrderedJson path_json(const std::filesystem::path& path);

}  // namespace quorlin::shell::facilities
