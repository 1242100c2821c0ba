#include "platform/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/posix_io.h"
#include "platform/replace_file.h"

namespace quorlin::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace store_detail {

struct Injections {
  std::mutex mu;
  std::map<std::pair<fs::path, StoreRegistry::Op>, std::string> failures;

  std::optional<std::string> find(const fs::path& path, StoreRegistry::Op op) {
    std::lock_guard lock(mu);
    auto it = failures.find({path, op});
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace store_detail

struct Store::Data {
  json object = json::object();
};

namespace {

constexpr std::string_view kLogTarget = "app_lib::store";

using posix::os_error;

Result<fs::path> normalise(const fs::path& file) {
  if (file.empty()) return fail("empty store file name");
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec);
  if (ec) return fail(ec.message());
  return absolute.lexically_normal();
}

// A store file is a small JSON object; a larger file is set aside unread,
// and no write makes one.
constexpr std::size_t kMaxStoreBytes = Store::kMaxFileBytes;

std::string file_text(const json& object) {
  // Text that is not UTF-8 is written with replacement characters rather
  // than failing the save.
  return object.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string too_large() { return fmt::format("the file would be larger than {} bytes", kMaxStoreBytes); }

// What follows a store file's name in the name of a copy of it set aside.
constexpr std::string_view kSetAsideInfix = ".corrupt-";

// Renames `path` to "<name>.corrupt-<UTC time>[-n]" beside it, never over an
// existing file; answers the new path.
Result<fs::path> set_aside(const fs::path& path) {
  const std::string base =
      path.string() + std::string(kSetAsideInfix) + compact_utc_stamp(std::chrono::system_clock::now());
  for (int n = 0; n < 1000; ++n) {
    const std::string target = n == 0 ? base : fmt::format("{}-{}", base, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return fs::path(target);
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return fail(os_error(errno));
    // The file system cannot refuse to replace: check first instead.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return fail(os_error(errno));
    if (::rename(path.c_str(), target.c_str()) == 0) return fs::path(target);
    return fail(os_error(errno));
  }
  return fail(fmt::format("no free name to set aside {}", path.string()));
}

constexpr int kMaxStoreDepth = 127;

struct Loaded {
  json object;
  std::string warning;  // logged once the registry's lock is released
};

Result<Loaded> load(const fs::path& path) {
  // What a write cut short by the process's end left beside the file. The
  // registry loads a file once, before any write of it.
  remove_stale_temporaries(path);
  std::string text;
  const int err = posix::read_file(path, text, kMaxStoreBytes);
  if (err == ENOENT) return Loaded{json::object(), {}};
  if (err != 0 && err != EFBIG) return fail(os_error(err));

  std::string problem;
  if (err == EFBIG) {
    problem = fmt::format("is larger than {} bytes", kMaxStoreBytes);
  } else {
    try {
      // Copying or writing a value is recursive: a file nested deeper than
      // the strict reader's limit (127 levels) is refused like one that is
      // not JSON, before anything copies it. (Parsing and destroying are not
      // recursive.)
      int deepest = 0;
      json parsed = json::parse(text, [&deepest](int depth, json::parse_event_t event, json&) {
        if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
          deepest = std::max(deepest, depth + 1);
        }
        return true;
      });
      if (deepest > kMaxStoreDepth) {
        problem = fmt::format("nests deeper than {} levels", kMaxStoreDepth);
      } else if (parsed.is_object()) {
        return Loaded{std::move(parsed), {}};
      } else {
        problem = fmt::format("holds a JSON {}, not an object", parsed.type_name());
      }
    } catch (const json::parse_error& e) {
      problem = fmt::format("is not valid JSON (error at byte {})", e.byte);
    } catch (const json::out_of_range&) {
      // nlohmann refuses a number beyond the double range ("1e999") this way.
      problem = "is not valid JSON (a number out of range)";
    }
  }
  auto moved = set_aside(path);
  if (!moved) {
    return fail(fmt::format("store file {} {} and could not be set aside: {}", path.string(), problem, moved.error()));
  }
  return Loaded{json::object(), fmt::format("Store file {} {}; moved it to {} and started empty", path.string(), problem,
                                            moved->string())};
}

}  // namespace

bool is_store_file_name(std::string_view name, std::string_view file) {
  if (file.empty() || !name.starts_with(file)) return false;
  const std::string_view rest = name.substr(file.size());
  return rest.empty() || rest.starts_with(kSetAsideInfix) || is_temporary_name(name, file);
}

// ---- Store ----

Store::Store(fs::path path, std::shared_ptr<store_detail::Injections> injections, std::unique_ptr<Data> data)
    : path_(std::move(path)), injections_(std::move(injections)), data_(std::move(data)) {}

Store::~Store() = default;

std::optional<json> Store::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = data_->object.find(key);
  if (it == data_->object.end()) return std::nullopt;
  return *it;
}

Status Store::set(std::string key, json value) {
  std::lock_guard lock(mu_);
  auto it = data_->object.find(key);
  std::optional<json> previous;
  if (it != data_->object.end()) previous = std::move(*it);
  json& slot = data_->object[key];
  slot = std::move(value);
  if (file_text(data_->object).size() <= kMaxStoreBytes) return {};
  if (previous) {
    slot = std::move(*previous);
  } else {
    data_->object.erase(key);
  }
  return fail(too_large());
}

bool Store::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = data_->object.find(key);
  if (it == data_->object.end()) return false;
  data_->object.erase(it);
  return true;
}

bool Store::has(std::string_view key) const {
  std::lock_guard lock(mu_);
  return data_->object.contains(key);
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(data_->object.size());
  for (const auto& item : data_->object.items()) out.push_back(item.key());
  return out;
}

Status Store::save() {
  if (auto injected = injections_->find(path_, StoreRegistry::Op::Save)) return fail(std::move(*injected));
  std::lock_guard order(save_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = file_text(data_->object);
  }
  if (text.size() > kMaxStoreBytes) return fail(too_large());

  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) return fail(ec.message());

  auto replaced = replace_file(path_, text);
  if (!replaced) return fail(replaced.error().text());
  return {};
}

// ---- StoreRegistry ----

StoreRegistry::StoreRegistry() : injections_(std::make_shared<store_detail::Injections>()) {}
StoreRegistry::~StoreRegistry() = default;

Result<std::shared_ptr<Store>> StoreRegistry::open(const fs::path& file) {
  auto path = normalise(file);
  if (!path) return fail(std::move(path).error());
  if (auto injected = injections_->find(*path, Op::Open)) return fail(std::move(*injected));

  std::string warning;
  std::shared_ptr<Store> store;
  {
    std::lock_guard lock(mu_);
    if (auto it = stores_.find(*path); it != stores_.end()) return it->second;
    auto loaded = load(*path);
    if (!loaded) return fail(std::move(loaded).error());
    auto data = std::make_unique<Store::Data>();
    data->object = std::move(loaded->object);
    warning = std::move(loaded->warning);
    store = std::shared_ptr<Store>(new Store(*path, injections_, std::move(data)));
    stores_.emplace(*path, store);
  }
  if (!warning.empty()) log::warn(kLogTarget, "{}", warning);
  return store;
}

void StoreRegistry::inject_failure(const fs::path& file, Op op, std::string text) {
  auto path = normalise(file);
  if (!path) return;
  std::lock_guard lock(injections_->mu);
  injections_->failures[{*path, op}] = std::move(text);
}

void StoreRegistry::clear_failure(const fs::path& file, Op op) {
  auto path = normalise(file);
  if (!path) return;
  std::lock_guard lock(injections_->mu);
  injections_->failures.erase({*path, op});
}

void StoreRegistry::clear_failures() {
  std::lock_guard lock(injections_->mu);
  injections_->failures.clear();
}

}  // namespace quorlin::platform
