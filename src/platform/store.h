// Key-value stores: small JSON object files for the application's state
// ("main-window.json", "focus-windows.json", ...).
//
// A StoreRegistry hands out one shared Store per file, so every part of the
// application sees the same in-memory object. Changes stay in memory until
// `save`, which replaces the file atomically. A file that cannot be read as a
// JSON object is set aside beside the original ("<name>.corrupt-<UTC time>")
// and the store opens empty. Everything here is safe from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace quorlin::platform {

namespace store_detail {
struct Injections;
}

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The largest file a store reads: a larger one is set aside when opened.
  static constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

  // A copy of the value under `key`, if any.
  std::optional<nlohmann::json> get(std::string_view key) const;
  // Sets `key` to `value`, unless the file would then be larger than a store
  // reads (kMaxFileBytes): that is refused ("the file would be larger than
  // 16777216 bytes"), and the store keeps what it held, so that what is
  // saved can always be read back.
  Status set(std::string key, nlohmann::json value);
  // Whether the key was there.
  bool remove(std::string_view key);
  bool has(std::string_view key) const;
  // In byte order.
  std::vector<std::string> keys() const;

  // Writes the whole object to the file (pretty-printed, 2 spaces; never
  // larger than kMaxFileBytes, see set) through a
  // temporary file in the same folder that is flushed to disk and renamed
  // over the file, then flushes the folder (platform/replace_file.h);
  // creates the folder when needed. On failure no temporary file is left,
  // the error is the OS's text, and the file keeps its previous content,
  // unless only the final flush of the folder failed: then it holds the new
  // content, complete, which a power cut might still undo.
  Status save();

 private:
  friend class StoreRegistry;
  struct Data;
  Store(std::filesystem::path path, std::shared_ptr<store_detail::Injections> injections,
        std::unique_ptr<Data> data);

  const std::filesystem::path path_;
  const std::shared_ptr<store_detail::Injections> injections_;
  mutable std::mutex mu_;       // guards data_
  std::mutex save_mu_;          // orders saves: a later save always writes a later state
  std::unique_ptr<Data> data_;
};

// Whether `name` is one a store of the file named `file` gives a file in its
// folder: the file itself, a temporary file of a save ("<file>.tmp-XXXXXX")
// or a copy set aside ("<file>.corrupt-..."). Nothing else may keep a file
// of such a name there: the store would replace, remove or set it aside.
bool is_store_file_name(std::string_view name, std::string_view file);

class StoreRegistry {
 public:
  enum class Op { Open, Save };

  StoreRegistry();
  ~StoreRegistry();
  StoreRegistry(const StoreRegistry&) = delete;
  StoreRegistry& operator=(const StoreRegistry&) = delete;

  // The store of `file` (made absolute and normalised), loading it on first
  // use. A missing file gives an empty store. A failed open is not
  // remembered: the next open tries again.
  Result<std::shared_ptr<Store>> open(const std::filesystem::path& file);

  // For tests: makes `op` on `file` fail with `text` until cleared. An
  // injected open failure applies also when the store is already open.
  void inject_failure(const std::filesystem::path& file, Op op, std::string text);
  void clear_failure(const std::filesystem::path& file, Op op);
  void clear_failures();

 private:
  std::mutex mu_;
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
  std::shared_ptr<store_detail::Injections> injections_;
};

}  // namespace quorlin::platform
