/*
 * Decides whether an announced release is an update. compare_update_versions orders two versions
 * field by field, release_has_platform_entry checks for a download fitting the platform key and
 * installer kind, and accept_update_version joins them, consulting the platform data only for a
 * strictly newer release.
 */
#include "desktop/update_version.h"

#include <algorithm>

#include "util/url.h"

namespace quorlin::desktop {

namespace {

template <class T>
int three_way(const T& a, const T& b) {
  // Needs only operator<; when neither side is less the result is 0.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Numeric identifiers: fewer digits is smaller, then byte order.
int compare_digits(std::string_view a, std::string_view b) {
  // Assumes no leading zeros: "9" against "10" compares sizes 1 and 2 and gives -1 before any byte
  // is read.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return three_way(a, b);
}

int compare_identifier(const std::string& a, const std::string& b, bool build) {
  const bool an = semver::is_numeric(a), bn = semver::is_numeric(b);
  if (an && bn) {
    if (!build) return compare_digits(a, b);
    // Build metadata: by value, then the one with more leading zeros wins.
    auto strip = [](std::string_view s) {
      // find_first_not_of gives npos for all zeros, so min clamps to the size: "000" strips to
      // empty, which sorts below any other number.
      s.remove_prefix(std::min(s.find_first_not_of('0'), s.size()));
      return s;
    };
    if (int c = compare_digits(strip(a), strip(b)); c != 0) return c;
    // Equal values: "007" against "7" compares sizes 3 and 1, so "007" is greater.
    return three_way(a.size(), b.size());
  }
  // A numeric identifier sorts below an alphanumeric one.
  if (an != bn) return an ? -1 : 1;
  return three_way(a, b);
}

int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b, bool build) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_identifier(a[i], b[i], build); c != 0) return c;
  }
  // When one list is a prefix of the other, the longer is greater: ["alpha"] < ["alpha", "1"].
  return three_way(a.size(), b.size());
}

bool path_ends_with(const std::string& url, std::string_view ending) {
  auto parsed = url::Url::parse(url);
  return parsed && parsed->pathname().ends_with(ending);
}

}  // namespace

int compare_update_versions(const semver::Version& a, const semver::Version& b) {
  if (int c = three_way(a.major, b.major); c != 0) return c;
  if (int c = three_way(a.minor, b.minor); c != 0) return c;
  if (int c = three_way(a.patch, b.patch); c != 0) return c;
  // A version without pre-release identifiers is greater.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_lists(a.pre, b.pre, false); c != 0) return c;
  // Empty build metadata is least; compare_lists gives that too.
  return compare_lists(a.build, b.build, true);
}

bool release_has_platform_entry(const platform::UpdateRelease& release, const std::optional<std::string>& platform_key,
                                const std::optional<platform::InstallerKind>& installer_kind) {
  if (!platform_key) return true;
  if (!release.platforms) return true;  // a single entry of its own
  const auto& map = *release.platforms;
  if (map.empty()) return true;
  std::string word;
  // For key K with an MSI installer, "K-msi" is tried, then "K". With no known kind, a darwin- or
  // windows- key keeps word empty and tries "K-" then "K"; any other key passes.
  if (installer_kind == platform::InstallerKind::kMsi) {
    word = "msi";
  } else if (installer_kind == platform::InstallerKind::kNsis) {
    word = "nsis";
  } else if (installer_kind == platform::InstallerKind::kAppBundle) {
    word = "app";
  } else if (!platform_key->starts_with("darwin-") && !platform_key->starts_with("windows-")) {
    return true;
  }
  auto found = map.find(*platform_key + "-" + word);
  if (found == map.end()) found = map.find(*platform_key);
  if (found == map.end()) return false;
  const std::string& url = found->second.url;
  // Only MSI and NSIS entries have their URL path checked; a URL that does not parse fails the
  // check.
  if (word == "msi") return path_ends_with(url, ".msi") || path_ends_with(url, ".msi.zip");
  if (word == "nsis") return path_ends_with(url, ".exe") || path_ends_with(url, ".nsis.zip");
  return true;
}

bool accept_update_version(const semver::Version& current, const platform::UpdateRelease& release,
                           const platform::UpdateTarget& target) {
  // Equal versions are refused too, so the running version is never offered again.
  if (compare_update_versions(release.version, current) <= 0) return false;
  return release_has_platform_entry(release, target.platform_key, target.installer_kind);
}

}  // namespace quorlin::desktop
