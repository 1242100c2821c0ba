/*
 * Checks configured endpoints for an update manifest, then downloads, verifies and starts the
 * chosen installer. `check` tries each endpoint in order through `check_endpoint`: it fills in the
 * platform key, insists on https (or loopback http when allowed), fetches and parses the manifest,
 * asks the comparator whether the release is wanted, and picks the download entry.
 * `download_and_install` fetches that entry and checks its minisign signature over the whole body.
 * Only then does it unwrap a zipped installer, write it into a fresh private temporary folder, and
 * hand it to the launcher. Both public calls first require `ready`, so a missing endpoint list,
 * key, transport or launcher fails before any network use.
 */
#include "platform/manifest_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/minisign.h"
#include "platform/posix_io.h"
#include "platform/replace_file.h"
#include "util/json.h"
#include "util/url.h"

namespace quorlin::platform {

namespace {

constexpr std::string_view kLogTarget = "updater";
constexpr std::string_view kTargetPlaceholder = "{{target}}";
// An installer inside a zip archive larger than this is refused.
// A manifest is a few kilobytes; anything past this is not one.
constexpr std::uint64_t kMaxManifestSize = 1u << 20;
// 4 << 30 is 4,294,967,296 bytes; a zip entry whose declared size is above this is skipped without
// being read.
constexpr zip_uint64_t kMaxInstallerSize = zip_uint64_t{4} << 30;

// ---- manifest ----

struct EntryJson {
  std::string url;
  std::string signature;
};
// The record is built once on the first call and reused; C++ guarantees that this first
// initialisation of a function-local static runs only once, even across threads.
const json::Record<EntryJson>& json_record(json::Tag<EntryJson>) {
  static const auto record = json::Record<EntryJson>("PlatformEntry")
                                 .required("url", &EntryJson::url)
                                 .required("signature", &EntryJson::signature);
  return record;
}

struct ManifestJson {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  std::optional<std::map<std::string, EntryJson>> platforms;
};
const json::Record<ManifestJson>& json_record(json::Tag<ManifestJson>) {
  static const auto record = json::Record<ManifestJson>("UpdateManifest")
                                 .required("version", &ManifestJson::version)
                                 .defaulted("notes", &ManifestJson::notes)
                                 .defaulted("pub_date", &ManifestJson::pub_date)
                                 .defaulted("url", &ManifestJson::url)
                                 .defaulted("signature", &ManifestJson::signature)
                                 .defaulted("platforms", &ManifestJson::platforms);
  return record;
}


// The download entry of an accepted release: its own, or the platform's
// (installer key first, then the plain key).
std::optional<UpdateEntry> pick_entry(const UpdateRelease& release, const UpdateTarget& target) {
  // A manifest's single top-level entry wins over any platform map; `parse_update_manifest` sets
  // at most one of the two.
  if (release.entry) return release.entry;
  if (!release.platforms || !target.platform_key) return std::nullopt;
  const auto& map = *release.platforms;
  std::string word;
  // Example: platform key "windows-x86_64" with an MSI launcher looks up "windows-x86_64-msi"
  // first, then "windows-x86_64".
  switch (target.installer_kind.value_or(InstallerKind::kDeb)) {
    case InstallerKind::kMsi:
      word = "msi";
      break;
    case InstallerKind::kNsis:
      word = "nsis";
      break;
    case InstallerKind::kAppBundle:
      word = "app";
      break;
    default:
      break;
  }
  auto it = map.find(*target.platform_key + "-" + word);
  if (it == map.end()) it = map.find(*target.platform_key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

bool is_loopback_host(const url::Url& u) {
  // Only these two exact host names count, so any other host name, even one that resolves locally,
  // needs https.
  return u.hostname() == "127.0.0.1" || u.hostname() == "localhost";
}

// Header names are compared ASCII case-insensitively, so a caller's "accept" is found when
// "Accept" is asked for.
bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return h.first.size() == name.size() &&
           std::equal(h.first.begin(), h.first.end(), name.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
  });
}

// ---- installer formats ----

constexpr unsigned char kMsiMagic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

std::optional<InstallerFormat> direct_format(std::string_view bytes) {
  if (bytes.size() >= sizeof kMsiMagic && std::memcmp(bytes.data(), kMsiMagic, sizeof kMsiMagic) == 0) {
    return InstallerFormat::kMsi;
  }
  // Two leading bytes are enough here; a longer body is not inspected further.
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return InstallerFormat::kExe;
  return std::nullopt;
}

bool is_zip(std::string_view bytes) { return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4); }

// `ending` must be given in lowercase: only `name`'s characters are folded. So "SETUP.MSI" matches
// ".msi", but nothing matches ".MSI".
bool ends_with_ci(std::string_view name, std::string_view ending) {
  if (name.size() < ending.size()) return false;
  name = name.substr(name.size() - ending.size());
  return std::equal(name.begin(), name.end(), ending.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The first .msi or .exe entry of the archive whose bytes are an installer.
std::optional<std::pair<std::string, InstallerFormat>> installer_from_zip(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The last argument 0 leaves ownership of the buffer with `bytes`, so `bytes` must stay alive
  // and unchanged until `zip_close` below.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return std::nullopt;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    // When opening fails, the archive did not take the source, so it is freed here; once opening
    // succeeds, only `zip_close` may free it.
    zip_source_free(source);
    return std::nullopt;
  }
  std::optional<std::pair<std::string, InstallerFormat>> found;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  // Entries are tried in archive order, and the loop stops at the first whose name, size and
  // content all pass.
  for (zip_int64_t i = 0; i < count && !found; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Each check below skips the entry rather than failing the whole archive: an entry that cannot
    // be stated, has the wrong ending, has no known size or is too large, cannot be opened, or
    // reads short is passed over.
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || st.name == nullptr) continue;
    if (!ends_with_ci(st.name, ".msi") && !ends_with_ci(st.name, ".exe")) continue;
    if (!(st.valid & ZIP_STAT_SIZE) || st.size > kMaxInstallerSize) continue;
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) continue;
    std::string content(static_cast<std::size_t>(st.size), '\0');
    const zip_int64_t got = zip_fread(file, content.data(), content.size());
    zip_fclose(file);
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) continue;
    // The name ending is not enough: the content must itself carry an installer signature, and the
    // detected format (not the name) is what is returned.
    if (auto format = direct_format(content)) found.emplace(std::move(content), *format);
  }
  zip_close(archive);  // also frees the source
  return found;
}

std::vector<std::string> installer_args(InstallerFormat format, const std::string& mode) {
  // Passive: progress only, no questions.
  (void)mode;
  // `mode` is not consulted; the argument depends on the detected format alone.
  if (format == InstallerFormat::kMsi) return {"/passive"};
  return {"/P"};
}

// Keeps the length and turns every byte outside 0-9, A-Z, a-z, '.' and '-' into '_'. For example
// "1.2.3+build/7" becomes "1.2.3_build_7", so a version cannot add folders to the file name.
std::string safe_file_part(std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
    out += ok ? c : '_';
  }
  return out;
}

}  // namespace

Result<UpdateRelease> parse_update_manifest(std::string_view body) {
  auto manifest = json::read_text<ManifestJson>(body);
  if (!manifest) return fail(fmt::format("the update manifest is invalid: {}", manifest.error()));
  UpdateRelease release;
  auto parsed = semver::Version::parse(manifest->version);
  if (!parsed) return fail(fmt::format("the update manifest's version `{}` is not a semantic version", manifest->version));
  release.version = std::move(*parsed);
  release.notes = std::move(manifest->notes);
  release.pub_date = std::move(manifest->pub_date);
  // When both `platforms` and `url`/`signature` are present, the map is used and the top-level
  // pair is ignored. When only one of `url` and `signature` is present, the manifest is rejected.
  if (manifest->platforms) {
    std::map<std::string, UpdateEntry> platforms;
    for (auto& [key, entry] : *manifest->platforms) platforms[key] = {std::move(entry.url), std::move(entry.signature)};
    release.platforms = std::move(platforms);
  } else if (manifest->url && manifest->signature) {
    release.entry = UpdateEntry{std::move(*manifest->url), std::move(*manifest->signature)};
  } else {
    return fail("the update manifest has neither `platforms` nor `url` and `signature`");
  }
  return release;
}

UpdateFetch update_fetch_over(std::shared_ptr<HttpClient> client) {
  if (!client) return {};
  // The lambda holds its own reference to the client, so the client lives as long as any copy of
  // this transport.
  return [client](const UpdateHttpRequest& r) -> Result<UpdateHttpResponse> {
    HttpRequest request;
    request.url = r.url;
    for (const auto& [name, value] : r.headers) request.headers.add(name, value);
    request.max_body_bytes = r.max_body_bytes;
    HttpClientOptions options;
    options.connect_timeout = r.connect_timeout;
    options.total_timeout = r.total_timeout;
    auto response = client->send(request, options);
    if (!response) return fail(response.error());
    // A body that failed part-way counts as a transport failure. Any complete response, whatever
    // its status, is passed on for the caller to judge.
    if (response->body_error) return fail(*response->body_error);
    UpdateHttpResponse out;
    out.status = response->status;
    for (const auto& h : response->headers.fields()) out.headers.emplace_back(h.name, h.value);
    out.body = std::move(response->body);
    return out;
  };
}

Result<InstallerFormat> installer_payload(std::string& bytes) {
  // A bare installer is taken as is. Otherwise a zip is searched, and on success `bytes` is
  // replaced by the inner entry. On failure `bytes` is left untouched.
  if (auto format = direct_format(bytes)) return *format;
  if (is_zip(bytes)) {
    if (auto inner = installer_from_zip(bytes)) {
      bytes = std::move(inner->first);
      return inner->second;
    }
  }
  return fail("invalid updater binary format");
}

ManifestUpdater::ManifestUpdater(UpdaterSettings settings, UpdateComparator comparator, UpdateFetch fetch,
                                 std::shared_ptr<InstallerLauncher> launcher, std::function<void(int)> exit_process,
                                 std::filesystem::path temp_root)
    : settings_(std::move(settings)), comparator_(std::move(comparator)), fetch_(std::move(fetch)),
      launcher_(std::move(launcher)), exit_process_(std::move(exit_process)), temp_root_(std::move(temp_root)) {}

Status ManifestUpdater::ready() const {
  // The key is parsed again on every call rather than kept, so a changed setting is seen at once
  // and an unusable key always blocks both checking and installing.
  if (settings_.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  // Without a key nothing can be verified: fail closed.
  if (auto key = minisign::parse_public_key(settings_.pubkey); !key) {
    return fail(fmt::format("the updater's public key is unusable: {}", key.error()));
  }
  if (!fetch_) return fail("the updater has no HTTP client");
  if (!launcher_) return fail("the updater has no installer launcher");
  return ok_status();
}

Result<std::optional<UpdateRecord>> ManifestUpdater::check(const std::string& current_version) {
  if (auto st = ready(); !st) return fail(st.error());
  auto current = semver::Version::parse(current_version);
  if (!current) return fail(fmt::format("the running version `{}` is not a semantic version", current_version));
  const UpdateTarget target = launcher_->target();
  std::string last_error;
  // The first endpoint giving a usable answer ends the search, and "no update" counts as one.
  // Failures move on to the next endpoint, and only the last failure's text is returned.
  for (const auto& endpoint : settings_.endpoints) {
    auto answer = check_endpoint(endpoint, *current, target);
    if (answer) return answer;
    last_error = answer.error();
    log::debug(kLogTarget, "update endpoint failed: {}", last_error);
  }
  return fail(fmt::format("no update endpoint gave a valid answer; the last one failed: {}", last_error));
}

Result<std::optional<UpdateRecord>> ManifestUpdater::check_endpoint(const std::string& endpoint,
                                                                    const semver::Version& current,
                                                                    const UpdateTarget& target) {
  std::string address = endpoint;
  if (auto at = address.find(kTargetPlaceholder); at != std::string::npos) {
    if (!target.platform_key) return fail(fmt::format("the platform is unknown, so {} cannot be filled", endpoint));
    // Every occurrence is replaced. The search resumes past the inserted key, so a key that itself
    // contains the placeholder cannot loop. Example: "/{{target}}/x/{{target}}" with key
    // "linux-x86_64" becomes "/linux-x86_64/x/linux-x86_64".
    do {
      address.replace(at, kTargetPlaceholder.size(), *target.platform_key);
      at = address.find(kTargetPlaceholder, at + target.platform_key->size());
    } while (at != std::string::npos);
  }
  auto parsed = url::Url::parse(address);
  if (!parsed) return fail(fmt::format("the update endpoint {} is not a valid URL", address));
  const bool secure = parsed->scheme() == "https";
  const bool loopback_http = parsed->scheme() == "http" && settings_.allow_loopback_http && is_loopback_host(*parsed);
  // Plain http passes only with both the settings flag and a loopback host; any other scheme is
  // refused outright.
  if (!secure && !loopback_http) return fail(fmt::format("the update endpoint {} does not use https", address));

  // The manifest body is capped at kMaxManifestSize, 1 << 20 = 1,048,576 bytes, and must finish
  // within `check_timeout`.
  UpdateHttpRequest request{address,
                            {{"Accept", "application/json"},
                             {"User-Agent", fmt::format("quorlin-updater/{}", settings_.app_version)}},
                            settings_.connect_timeout,
                            settings_.check_timeout,
                            kMaxManifestSize};
  auto response = fetch_(request);
  if (!response) return fail(fmt::format("{} for url ({})", response.error(), address));
  // 204 means the endpoint has nothing newer: a successful answer with no update, which also stops
  // the endpoint loop in `check`.
  if (response->status == 204) return std::optional<UpdateRecord>();
  if (response->status < 200 || response->status > 299) {
    return fail(fmt::format("the update endpoint {} answered {}", address, http_status_text(response->status)));
  }
  auto release = parse_update_manifest(response->body);
  if (!release) return fail(fmt::format("{} (from {})", release.error(), address));
  // With no comparator, no release is ever offered. A release the comparator rejects is also "no
  // update", not an error, even when it lacks a download for this platform.
  if (!comparator_ || !comparator_(current, *release, target)) return std::optional<UpdateRecord>();
  auto entry = pick_entry(*release, target);
  if (!entry) return fail(fmt::format("the release {} has no download for this platform", release->version.text()));
  UpdateRecord record;
  record.version = release->version.text();
  record.notes = release->notes;
  record.download_url = std::move(entry->url);
  record.signature = std::move(entry->signature);
  return std::optional<UpdateRecord>(std::move(record));
}

Result<Updater::Installed> ManifestUpdater::download_and_install(const UpdateRecord& record) {
  if (auto st = ready(); !st) return fail(st.error());
  auto parsed = url::Url::parse(record.download_url);
  if (!parsed) return fail(fmt::format("the update download URL {} is not a valid URL", record.download_url));
  if (parsed->scheme() != "https") {
    log::warn(kLogTarget, "the update download URL {} does not use the `https` protocol", record.download_url);
  }
  UpdateHttpRequest request{record.download_url, record.headers, settings_.connect_timeout,
                            settings_.download_timeout, std::nullopt};
  // A caller-supplied Accept header is kept. User-Agent below is appended unconditionally, after
  // any the record's headers already carry.
  if (!has_header(request.headers, "Accept")) request.headers.emplace_back("Accept", "application/octet-stream");
  request.headers.emplace_back("User-Agent", fmt::format("quorlin-updater/{}", settings_.app_version));
  auto response = fetch_(request);
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299) {
    return fail(fmt::format("`Download request failed with status: {}`", http_status_text(response->status)));
  }
  std::string bytes = std::move(response->body);
  // Nothing touches the disk before the signature holds.
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // The signature covers the body exactly as downloaded. For a zip that is the archive, so
  // unwrapping must come after this check, never before.
  if (auto verified = minisign::verify(settings_.pubkey, record.signature, {data, bytes.size()}); !verified) {
    return fail(verified.error());
  }
  auto format = installer_payload(bytes);
  if (!format) return fail(format.error());
  auto path = write_installer(bytes, *format, record.version);
  if (!path) return fail(path.error());
  // The installer is on disk by now, so the in-memory copy (up to several gigabytes) is released
  // before the launcher runs.
  bytes.clear();
  bytes.shrink_to_fit();
  if (auto launched = launcher_->launch(*path, *format, installer_args(*format, settings_.install_mode)); !launched) {
    std::error_code ec;
    // A failed launch removes the whole temporary folder, not just the file. The folder is known
    // to be this call's own, from `mkdtemp`.
    std::filesystem::remove_all(path->parent_path(), ec);
    return fail(launched.error());
  }
  if (launcher_->installation_returns()) return Installed::kReturned;
  // With an exit hook set, the process is expected to end here. `kExiting` is returned only when
  // the hook returns or is absent.
  if (exit_process_) exit_process_(0);
  return Installed::kExiting;
}

Result<std::filesystem::path> ManifestUpdater::write_installer(const std::string& bytes, InstallerFormat format,
                                                               const std::string& version) const {
  // A new folder of our own (0700), then a file created exclusively in it.
  std::string pattern = (temp_root_ / "quorlin-update-XXXXXX").string();
  // `mkdtemp` rewrites the trailing XXXXXX in place, so `pattern` then holds the created folder's
  // real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(fmt::format("could not create a temporary folder for the update: {}", posix::os_error(errno)));
  }
  const std::filesystem::path dir(pattern);
  // Example: version "2.0.1-rc.1" gives "Quorlin_2.0.1-rc.1_x64." followed by the format's name.
  const std::filesystem::path file =
      dir / fmt::format("Quorlin_{}_x64.{}", safe_file_part(version), installer_format_name(format));
  if (auto written = write_new_file(file, bytes, 0600); !written) {
    std::error_code ec;
    // A failed write removes the new folder together with anything partly written into it, leaving
    // nothing behind in `temp_root_`.
    std::filesystem::remove_all(dir, ec);
    return fail(fmt::format("could not write the update installer: {}", written.error().text()));
  }
  return file;
}

}  // namespace quorlin::platform
