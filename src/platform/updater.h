// The update facility: asks the configured update-manifest endpoints whether
// a newer release exists, and downloads, verifies and installs one.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/installer.h"
#include "util/result.h"
#include "util/semver.h"

namespace quorlin::platform {

// One download of a release: where it is and its minisign signature (the
// Base64 text of the signature file).
struct UpdateEntry {
  std::string url;
  std::string signature;
};

// A release as an update manifest announces it.
struct UpdateRelease {
  semver::Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Exactly one of the two forms: an entry of the release's own, or a map
  // from platform keys to entries.
  std::optional<UpdateEntry> entry;
  std::optional<std::map<std::string, UpdateEntry>> platforms;
};

// Decides whether `release` is an update for `current` on `target`.
using UpdateComparator =
    std::function<bool(const semver::Version& current, const UpdateRelease& release, const UpdateTarget& target)>;

// What a check gives when it finds an update; everything the installation
// needs travels with it.
struct UpdateRecord {
  std::string version;  // the release's version text
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;
  std::vector<std::pair<std::string, std::string>> headers;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Whether this updater can check at all; the failure text is what
  // obtaining an updater answers ("Updater does not have any endpoints
  // set." for a configuration without endpoints).
  virtual Status ready() const = 0;
  // An update, none, or a failure text. `current_version` is the running
  // version text.
  virtual Result<std::optional<UpdateRecord>> check(const std::string& current_version) = 0;
  // Downloads the record's file, verifies it against its signature, writes
  // it to a private temporary folder and starts the installer. Where the
  // platform's installation ends the process (exit code 0 once the installer
  // has started), the answer is kExiting and the caller does nothing more.
  enum class Installed { kExiting, kReturned };
  virtual Result<Installed> download_and_install(const UpdateRecord& record) = 0;
};

}  // namespace quorlin::platform
