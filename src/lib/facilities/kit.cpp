/*
 * Implements what the facilities share: reading a call's named arguments, dispatching a facility's
 * commands, and the resource table of native objects. A call enters through TableFacility::handle,
 * which looks up the command and reads the calling window's document number from the
 * ResourceTable. It then runs the handler at once or queues it on the page's lane. run wraps the
 * handler in an Args, whose getters all go through find, and answers or rejects the call.
 * page_gone advances a window's document number and later drops that document's objects.
 * hold_memory takes page memory into a lease before anything is allocated.
 */
#include "lib/facilities/kit.h"

#include "lib/facilities/all.h"

#include <sys/resource.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/commands/arguments.h"
#include "util/json.h"
#include "util/text.h"

namespace quorlin::shell::facilities {

// Always throws, so the code after a refuse() is reached only on success.
void refuse(std::string message) { throw CallError{std::move(message)}; }

Args::Args(const platform::CommandCall& call, std::uint64_t document) : call_(call), document_(document) {}

void Args::invalid(std::string_view key, std::string_view reason) const {
  refuse(commands::invalid_argument(call_, key, reason));
}

// A null member counts as absent (NullIs::Absent). A member already parsed as JSON is answered in
// place; one from the page's text is converted once and cached in read_, whose map nodes do not
// move, so the pointer stays valid while the Args lives.
const Json* Args::find(std::string_view key) const {
  Result<commands::Argument> member = commands::find_argument(call_, key, commands::NullIs::Absent);
  if (!member) refuse(std::move(member).error());
  if (!member->found()) return nullptr;
  if (member->value != nullptr) return member->value;
  // Arguments read from a page's text: the member (of a repeated name the
  // last one), converted when first asked for. Only what a command reads is
  // converted, so a large member it refuses unread costs nothing here.
  auto it = read_.find(key);
  if (it == read_.end()) {
    // Starts from the member found, then lets any later member of the same name win: for
    // {"a":1,"a":2}, key "a" yields 2.
    json::Value last = *member->arg;
    for (const json::Member& m : std::get<platform::JsonArgs>(call_.body())->root().members()) {
      if (m.name == key) last = m.value;
    }
    it = read_.emplace(std::string(key), last.to_json()).first;  // bounded: the reader limits the depth
  }
  return &it->second;
}

const Json& Args::required(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) refuse(commands::missing_argument(call_, key));
  return *v;
}

// A static null, so the reference answered for a missing member never dangles.
const Json& Args::any(std::string_view key) const {
  static const Json null;
  const Json* v = find(key);
  return v != nullptr ? *v : null;
}

std::string Args::string(std::string_view key) const {
  const Json& v = required(key);
  if (!v.is_string()) invalid(key, "invalid type: expected a string");
  return v.get<std::string>();
}

// Missing (or null) gives nullopt; a member that is present but not a string is still refused by
// string().
std::optional<std::string> Args::opt_string(std::string_view key) const {
  if (find(key) == nullptr) return std::nullopt;
  return string(key);
}

// The fallback covers only a missing member; a present member of the wrong type is refused, not
// defaulted.
bool Args::boolean(std::string_view key, std::optional<bool> fallback) const {
  if (fallback && find(key) == nullptr) return *fallback;
  const Json& v = required(key);
  if (!v.is_boolean()) invalid(key, "invalid type: expected a boolean");
  return v.get<bool>();
}

double Args::number(std::string_view key) const {
  const Json& v = required(key);
  if (!v.is_number()) invalid(key, "invalid type: expected a number");
  return v.get<double>();
}

// An unsigned member up to INT64_MAX is answered directly; one written with a fraction, such as
// 1.5, is not an integer and is refused.
std::int64_t Args::integer(std::string_view key, std::optional<std::int64_t> fallback) const {
  if (fallback && find(key) == nullptr) return *fallback;
  const Json& v = required(key);
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return v.get<std::int64_t>();
  }
  if (!v.is_number_integer()) invalid(key, "invalid type: expected an integer");
  return v.get<std::int64_t>();
}

// Negative or fractional ids are refused here; 0 passes this check but names no entry, since ids
// start at 1.
std::uint64_t Args::rid(std::string_view key) const {
  const Json& v = required(key);
  if (!v.is_number_unsigned()) invalid(key, "invalid type: expected a resource id");
  return v.get<std::uint64_t>();
}

std::vector<std::string> Args::strings(std::string_view key) const {
  const Json& v = required(key);
  if (!v.is_array()) invalid(key, "invalid type: expected a list of strings");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) invalid(key, "invalid type: expected a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Each element must be an unsigned number from 0 to 255: 256 or -1 refuses the whole list. The
// vector is reserved at the list's length first.
std::vector<std::uint8_t> Args::bytes(std::string_view key) const {
  const Json& v = required(key);
  if (!v.is_array()) invalid(key, "invalid type: expected a list of bytes");
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) invalid(key, "invalid value: expected a byte");
    out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
  }
  return out;
}

// The payload wins when present. Otherwise the list is copied into byte_list_, so each such call
// replaces what an earlier span from it pointed to.
std::span<const std::uint8_t> Args::byte_data(std::string_view key) const {
  if (const platform::Bytes* payload = call_.payload(); payload != nullptr) {
    // Either could be meant: neither is taken.
    if (find(key) != nullptr) invalid(key, "given twice, as a member and as bytes beside the arguments; send one");
    return *payload;
  }
  byte_list_ = bytes(key);
  return byte_list_;
}

const Json& Args::object(std::string_view key) const {
  static const Json empty = Json::object();
  const Json* v = find(key);
  if (v == nullptr) return empty;
  if (!v->is_object()) invalid(key, "invalid type: expected an object");
  return *v;
}

// A missing or null `label` means the window that made the call.
std::string Args::label(std::string_view key) const {
  auto v = opt_string(key);
  return v ? *v : call_.webview().window_label;
}

// Missing or null gives `fallback`; any other non-boolean value is refused, naming the option.
bool option_flag(const Json& options, std::string_view key, bool fallback) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) refuse(fmt::format("option `{}` must be a boolean", key));
  return it->get<bool>();
}

// Cached once, so handle need not fetch the app's shared state on every call.
void TableFacility::setup(const platform::AppHandle& app) {
  app_ = app;
  lanes_ = page_lanes(app);
  resources_ = resources(app);
}

// Args is built inside the try, so a refusal while reading arguments rejects the call like one
// from the handler. A nullopt answer means the handler took the call over and answers it itself.
void TableFacility::run(const Handler& handler, const platform::CommandCall& call, std::uint64_t document) noexcept {
  try {
    Args args(call, document);
    if (auto answer = handler(args)) call.resolve(std::move(*answer));
  } catch (...) {
    // The handler's values are gone by now: the answer has room to be made.
    reject_caught(call, std::current_exception());
  }
}

// A CallError is answered with its text; if that reject itself throws, the second failure goes to
// commands::reject_thrown, as does every other exception type.
void reject_caught(const platform::CommandCall& call, std::exception_ptr thrown) noexcept {
  try {
    std::rethrow_exception(thrown);
  } catch (const CallError& e) {
    try {
      call.reject(e.message);
    } catch (...) {
      commands::reject_thrown(call, std::current_exception());
    }
  } catch (...) {
    commands::reject_thrown(call, std::current_exception());
  }
}

// Answers false only for a command not in the table; every known command is answered, here or on a
// lane.
bool TableFacility::handle(const std::string& command, const platform::CommandCall& call) {
  auto it = table_.find(command);
  if (it == table_.end()) return false;
  const Entry& entry = it->second;
  // The document the call was made from: what it makes is filed under it.
  const std::uint64_t document = resources_ ? resources_->document(call.webview().window_label) : 0;
  // Without lanes (setup found none), lane commands run inline on the calling thread, the same as
  // plain ones.
  if (!entry.lane || !lanes_) {
    run(entry.handler, call, document);
    return true;
  }
  try {
    // The lane's job owns a copy of the call (the arguments' memory lease
    // goes with it) and answers it.
    lanes_->admit(
        name_, call,
        [handler = entry.handler, document](const platform::CommandCall& owned) { run(handler, owned, document); },
        entry.kind);
  } catch (...) {
    // A failure to queue (no room for the waiting call) rejects the call that was given, since no
    // lane job owns it.
    commands::reject_thrown(call, std::current_exception());
  }
  return true;
}

// Names come in the map's sorted order.
std::vector<std::string> TableFacility::commands() const {
  std::vector<std::string> out;
  for (const auto& [name, handler] : table_) out.push_back(name);
  return out;
}

// Quarter of the soft limit, capped: a limit of 1024 gives min(256, 256) = 256; a limit of 400
// gives 100. A failed query or an unlimited one gives kMaxPageFiles.
std::size_t page_file_cap() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxPageFiles;
  return std::min<std::size_t>(kMaxPageFiles, static_cast<std::size_t>(limit.rlim_cur / 4));
}

// The object cap counts every entry; the file cap counts only kFile entries, and only when adding
// one.
void ResourceTable::check_room(Kind kind) const {
  if (entries_.size() >= max_objects_) {
    refuse(fmt::format("the pages hold {} objects already, the most they may hold at once; close some first",
                       entries_.size()));
  }
  if (kind == Kind::kFile && files_ >= max_files_) {
    refuse(fmt::format("the pages hold {} open files already, the most they may hold at once; close some first",
                       files_));
  }
}

void ResourceTable::check_room_for_file() const {
  std::lock_guard lock(mu_);
  check_room(Kind::kFile);
}

// A nonzero lease is tied to the object with the aliasing constructor: the pointer still points at
// the object, but its control block also owns the lease, which is released only when the last copy
// goes.
std::uint64_t ResourceTable::add_erased(const std::string& owner, std::uint64_t document, const std::string& command,
                                        std::type_index type, std::shared_ptr<void> object, Kind kind,
                                        platform::MemoryBudget::Lease memory) {
  if (memory.size() > 0) {
    // The lease goes with the object, not with its entry: it is given back
    // when the last holder of the object lets go (a call that took it may
    // still use it after its close).
    struct Held {
      std::shared_ptr<void> object;
      platform::MemoryBudget::Lease memory;
    };
    auto held = std::make_shared<Held>(Held{std::move(object), std::move(memory)});
    void* const raw = held->object.get();
    object = std::shared_ptr<void>(std::move(held), raw);
  }
  std::unique_lock lock(mu_);
  try {
    // The document recorded for the window has moved past the call's: a call made under document 3
    // that files after page_gone raised it to 4 is refused. A window with no record yet is not
    // checked.
    if (auto it = documents_.find(owner); it != documents_.end() && it->second != document) {
      refuse(fmt::format("the page that called {} has gone", command));
    }
    check_room(kind);
  } catch (...) {
    lock.unlock();  // the refused object (an open file) is let go outside the lock
    object.reset();
    throw;
  }
  // Ids count up from 1 and are never handed out twice.
  std::uint64_t rid = next_++;
  entries_.emplace(rid, Entry{owner, type, std::move(object), kind, document});
  if (kind == Kind::kFile) ++files_;
  return rid;
}

std::shared_ptr<void> ResourceTable::get_erased(const std::string& owner, std::type_index type,
                                                std::uint64_t rid) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(rid);
  if (it == entries_.end() || it->second.owner != owner || it->second.type != type) {
    refuse(fmt::format("resource id {} is invalid", rid));
  }
  return it->second.object;
}

// Checks the owner but not the type, so "resources|close" can drop any kind. `dropped` is declared
// before the lock, so it is destroyed after the unlock.
void ResourceTable::close(const std::string& owner, std::uint64_t rid) {
  std::shared_ptr<void> dropped;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = entries_.find(rid);
  if (it == entries_.end() || it->second.owner != owner) refuse(fmt::format("resource id {} is invalid", rid));
  dropped = std::move(it->second.object);
  if (it->second.kind == Kind::kFile) --files_;
  entries_.erase(it);
}

std::uint64_t ResourceTable::document(const std::string& owner) const {
  std::lock_guard lock(mu_);
  auto it = documents_.find(owner);
  return it == documents_.end() ? 0 : it->second;
}

// Answers the number before the increment: the document that just went.
std::uint64_t ResourceTable::next_document(const std::string& owner) {
  std::lock_guard lock(mu_);
  return documents_[owner]++;
}

// `<=` also drops leftovers of earlier documents. kObject entries stay unless `all`. Dropped
// entries are destroyed after the lock is released.
void ResourceTable::close_documents(const std::string& owner, std::uint64_t document, bool all) {
  std::vector<Entry> dropped;  // let go outside the lock
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    if (e.owner == owner && e.document <= document && (all || e.kind != Kind::kObject)) {
      if (e.kind == Kind::kFile) --files_;
      dropped.push_back(std::move(it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t ResourceTable::files() const {
  std::lock_guard lock(mu_);
  return files_;
}

std::shared_ptr<ResourceTable> resources(const platform::AppHandle& app) {
  return shared_state<ResourceTable>(app, [] { return std::make_shared<ResourceTable>(); });
}

// The number advances at once, so a call still running files nothing under the old document.
// Closing waits until the page's queued writes have run, or happens at once when there are no
// lanes.
void page_gone(const platform::AppHandle& app, const std::string& label, bool destroyed) {
  auto table = resources(app);
  // What the page's calls still make from now on is let go at once; what it
  // made goes once its kept writes have run (they may write to its files).
  const std::uint64_t gone = table->next_document(label);
  auto close = [table, label, gone, destroyed] { table->close_documents(label, gone, destroyed); };
  if (auto lanes = app.try_state<PageLanes>()) {
    lanes->page_gone(label, std::move(close));
  } else {
    close();
  }
}

// `unfreeable` counts only when waiting, that is on a lane. A request whose total fits in share()
// is measured against the whole capacity, otherwise against page_limit().
void hold_memory(platform::MemoryBudget::Lease& lease, std::size_t bytes, const platform::CommandCall& call,
                 std::chrono::milliseconds wait) {
  platform::MemoryBudget& budget = platform::page_memory();
  // A request that could never find room (its page's calls on the lanes
  // cannot give theirs back before it runs) is refused at once.
  const std::size_t unfreeable = wait.count() > 0 ? held_by_running_page() + lease.size() : 0;
  const std::size_t limit = unfreeable + bytes <= budget.share() ? budget.capacity() : budget.page_limit();
  // Checks unfreeable against limit first so limit - unfreeable cannot wrap: with unfreeable 30
  // and limit 100, 70 bytes pass and 71 are refused.
  if (unfreeable > limit || bytes > limit - unfreeable) {
    refuse(budget.refusal(call.name(), bytes));
  }
  if (!lease.grow(bytes, wait)) refuse(budget.refusal(call.name(), bytes));
}

// reserve_leased answers nonzero, the bytes it asked for, only when no room came.
void ReplyText::room(std::size_t more) {
  if (std::size_t asked = platform::reserve_leased(text_, lease_, more + platform::kRawJsonSlack, wait_)) {
    refuse(platform::page_memory().refusal(call_.name(), asked));
  }
}

// Rvalue-only: the text and lease are moved out, so a ReplyText answers once.
void ReplyText::answer() && {
  call_.responder().resolve_raw(platform::RawJson{std::move(text_), std::move(lease_)});
}

// Checks the native path bytes, not a converted form.
OrderedJson path_json(const std::filesystem::path& path) {
  if (!text::is_valid_utf8(path.native())) refuse("path contains invalid UTF-8 characters");
  return path.native();
}

}  // namespace quorlin::shell::facilities
