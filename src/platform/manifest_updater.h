// The update facility's updater: update manifests from the configured
// endpoints, minisign-verified downloads, and the installer handed to the
// platform's launcher. Shared by every backend; a backend supplies the HTTP
// transport and the launcher (which also tells the platform key and the
// installer kind).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/installer.h"
#include "platform/updater.h"

namespace quorlin::platform {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // tried in order; "{{target}}" is the platform key
  std::string pubkey;                  // Base64 text of a minisign public-key file
  std::string install_mode = "passive";
  // Endpoints may be plain http on a loopback host (127.0.0.1, localhost);
  // only a build with a development identifier sets this.
  bool allow_loopback_http = false;
  std::string app_version;  // for the user agent
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds check_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds download_timeout{std::chrono::minutes(30)};
};

// One GET request as the updater makes it.
struct UpdateHttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  std::optional<std::uint64_t> max_body_bytes;
};
struct UpdateHttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// The transport: a response (any status), or the failure text.
using UpdateFetch = std::function<Result<UpdateHttpResponse>(const UpdateHttpRequest&)>;
// The transport over the platform's HTTP client (empty without a client).
UpdateFetch update_fetch_over(std::shared_ptr<HttpClient> client);

// Recognises a Windows Installer package or executable, directly or as the
// one installer inside a zip archive; "invalid updater binary format"
// otherwise. On success `bytes` holds the installer itself.
Result<InstallerFormat> installer_payload(std::string& bytes);

// Reads an update manifest's body: "the update manifest is invalid: {}",
// "the update manifest's version `{}` is not a semantic version", or "the
// update manifest has neither `platforms` nor `url` and `signature`".
Result<UpdateRelease> parse_update_manifest(std::string_view body);

class ManifestUpdater final : public Updater {
 public:
  ManifestUpdater(UpdaterSettings settings, UpdateComparator comparator, UpdateFetch fetch,
                  std::shared_ptr<InstallerLauncher> launcher, std::function<void(int)> exit_process,
                  std::filesystem::path temp_root = temp_dir());

  Status ready() const override;
  Result<std::optional<UpdateRecord>> check(const std::string& current_version) override;
  Result<Installed> download_and_install(const UpdateRecord& record) override;

 private:
  Result<std::optional<UpdateRecord>> check_endpoint(const std::string& endpoint, const semver::Version& current,
                                                     const UpdateTarget& target);
  Result<std::filesystem::path> write_installer(const std::string& bytes, InstallerFormat format,
                                                const std::string& version) const;

  UpdaterSettings settings_;
  UpdateComparator comparator_;
  UpdateFetch fetch_;
  std::shared_ptr<InstallerLauncher> launcher_;
  std::function<void(int)> exit_process_;
  std::filesystem::path temp_root_;
};

}  // namespace quorlin::platform
