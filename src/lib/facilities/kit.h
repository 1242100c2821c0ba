// What every facility of the page interface is built from: reading the named
// arguments of a call, a facility that answers its commands from a table, and
// the resource table that holds native objects by id for the pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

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
  explicit Args(const platform::CommandCall& call);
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
  const Json& object(std::string_view key) const;  // {} when missing
  // The window a call is about: `label`, or the calling window when null.
  std::string label(std::string_view key = "label") const;

  [[noreturn]] void invalid(std::string_view key, std::string_view reason) const;
  const platform::CommandCall& call() const { return call_; }

 private:
  // The member, or CallError when it is missing.
  const Json& required(std::string_view key) const;

  const platform::CommandCall& call_;
  Json read_;  // the arguments read from a page's text, as a value
};

// Reads a JSON object's member like Args does, for nested options.
bool option_flag(const Json& options, std::string_view key, bool fallback);

// A facility answering from a table of commands. A handler returns the
// answer, or takes the call over (returns nullopt) to answer it later from
// another thread. CallError thrown by a handler rejects the call.
class TableFacility : public platform::Facility {
 public:
  using Handler = std::function<std::optional<OrderedJson>(const Args&)>;
  explicit TableFacility(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  void setup(const platform::AppHandle& app) override { app_ = app; }
  bool handle(const std::string& command, const platform::CommandCall& call) override;
  std::vector<std::string> commands() const;

 protected:
  void on(std::string command, Handler handler) { table_[std::move(command)] = std::move(handler); }
  const platform::AppHandle& app() const { return app_; }

 private:
  std::string name_;
  platform::AppHandle app_;
  std::map<std::string, Handler, std::less<>> table_;
};

// Native objects held by id for the pages. Ids are never reused; only the
// window that made an object may use or close it. Thread-safe.
class ResourceTable {
 public:
  template <class T>
  std::uint64_t add(const std::string& owner, std::shared_ptr<T> object) {
    return add_erased(owner, typeid(T), std::static_pointer_cast<void>(std::move(object)));
  }
  // The object, or CallError "resource id {rid} is invalid" when there is
  // none of that type for that window.
  template <class T>
  std::shared_ptr<T> get(const std::string& owner, std::uint64_t rid) const {
    return std::static_pointer_cast<T>(get_erased(owner, typeid(T), rid));
  }
  // Drops the object; CallError as above when there is none.
  void close(const std::string& owner, std::uint64_t rid);
  // Drops every object of the window (when it is destroyed).
  void close_all(const std::string& owner);
  std::size_t size() const;

 private:
  struct Entry {
    std::string owner;
    std::type_index type;
    std::shared_ptr<void> object;
  };
  std::uint64_t add_erased(const std::string& owner, std::type_index type, std::shared_ptr<void> object);
  std::shared_ptr<void> get_erased(const std::string& owner, std::type_index type, std::uint64_t rid) const;

  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 1;
};

// The application's resource table (managed state, made on first use).
std::shared_ptr<ResourceTable> resources(const platform::AppHandle& app);

// Path text as JSON, refusing text that is not UTF-8.
OrderedJson path_json(const std::filesystem::path& path);

}  // namespace quorlin::shell::facilities
