// Which announced release counts as an update: versions and platform entries.
#include <gtest/gtest.h>

#include "desktop/update_version.h"

namespace quorlin::desktop {
namespace {

semver::Version v(const char* text) {
  auto parsed = semver::Version::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(semver::Version{});
}

const platform::UpdateTarget kWindowsMsi{"windows-x86_64", platform::InstallerKind::kMsi};

platform::UpdateRelease release_with_entry(const char* version) {
  platform::UpdateRelease r;
  r.version = v(version);
  r.entry = platform::UpdateEntry{"https://u.example/any", "sig"};
  return r;
}

TEST(SemverParse, StrictForms) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"1.0.33", true},        {"1.0.33-rc.1+build.5", true}, {"1.0.33+01", true},
               {"01.0.33", false},      {"1.0", false},                {"1.0.33-", false},
               {"1.0.33-01", false},    {"1.0.33+a..b", false},        {"1.0.33 ", false},
               {"1.0.33-a_b", false},   {"18446744073709551616.0.0", false}};
  for (const auto& c : cases) EXPECT_EQ(semver::Version::parse(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(v("1.0.33-rc.1+build.5").text(), "1.0.33-rc.1+build.5");
}

TEST(AcceptUpdateVersion, VersionTable) {
  struct Case {
    const char* running;
    const char* release;
    bool accepted;
  } cases[] = {
      {"1.0.33", "1.0.33", false},          {"1.0.33", "1.0.34", true},
      {"1.0.33", "1.0.34-beta.1", true},    {"1.0.33", "1.0.33-rc.1", false},
      {"1.0.33-rc.1", "1.0.33", true},      {"1.0.33-alpha.9", "1.0.33-alpha.10", true},
      {"1.0.33-alpha.beta", "1.0.33-alpha.1", false}, {"1.0.33-alpha", "1.0.33-alpha.1", true},
      {"1.0.33", "1.0.33+1", true},         {"1.0.33+1", "1.0.33+01", true},
      {"1.0.33+abc", "1.0.33+abc", false},  {"1.0.33", "0.9.99", false},
      // Beyond the table: build identifiers, numeric below alphanumeric, and
      // a pre-release beats build metadata.
      {"1.0.33+9", "1.0.33+10", true},      {"1.0.33+a", "1.0.33+1", false},
      {"1.0.33-rc.1+9", "1.0.33+1", true},  {"1.0.33+1.a", "1.0.33+1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accept_update_version(v(c.running), release_with_entry(c.release), kWindowsMsi), c.accepted)
        << c.running << " -> " << c.release;
  }
}

TEST(AcceptUpdateVersion, PlatformTableForAnMsiInstallation) {
  using Map = std::map<std::string, platform::UpdateEntry>;
  auto e = [](const char* url) { return platform::UpdateEntry{url, "sig"}; };
  struct Case {
    const char* what;
    std::optional<Map> platforms;
    bool accepted;
  } cases[] = {
      {"installer key, .msi", Map{{"windows-x86_64-msi", e("https://u.example/Q_1.0.34_x64.msi")}}, true},
      {"plain key only, .msi.zip", Map{{"windows-x86_64", e("https://u.example/Q.msi.zip")}}, true},
      {"first match decides",
       Map{{"windows-x86_64-msi", e("https://u.example/Q.exe")}, {"windows-x86_64", e("https://u.example/Q.msi")}},
       false},
      {"case-sensitive ending", Map{{"windows-x86_64-msi", e("https://u.example/Q.MSI")}}, false},
      {"query is not path", Map{{"windows-x86_64-msi", e("https://u.example/Q.msi?token=1#x")}}, true},
      {"ending only in the query", Map{{"windows-x86_64-msi", e("https://u.example/Q?f=.msi")}}, false},
      {"other platforms only",
       Map{{"darwin-aarch64", e("https://u.example/Q.app.tar.gz")}, {"linux-x86_64", e("https://u.example/Q.AppImage")}},
       false},
      {"empty map", Map{}, true},
      {"no map, own entry", std::nullopt, true},
  };
  for (const auto& c : cases) {
    platform::UpdateRelease r;
    r.version = v("1.0.34");
    if (c.platforms) {
      r.platforms = *c.platforms;
    } else {
      r.entry = e("ftp://anything");
    }
    EXPECT_EQ(accept_update_version(v("1.0.33"), r, kWindowsMsi), c.accepted) << c.what;
  }
}

TEST(AcceptUpdateVersion, OtherInstallerKindsAndPlatforms) {
  auto fits = [](std::optional<std::string> key, std::optional<platform::InstallerKind> kind,
                 std::map<std::string, platform::UpdateEntry> map) {
    platform::UpdateRelease r;
    r.version = v("1.0.34");
    r.platforms = std::move(map);
    return release_has_platform_entry(r, key, kind);
  };
  const auto nsis = platform::InstallerKind::kNsis;
  const auto deb = platform::InstallerKind::kDeb;
  EXPECT_TRUE(fits("windows-x86_64", nsis, {{"windows-x86_64-nsis", {"https://u.example/Q-setup.exe", ""}}}));
  EXPECT_TRUE(fits("windows-x86_64", nsis, {{"windows-x86_64", {"https://u.example/Q.nsis.zip", ""}}}));
  EXPECT_FALSE(fits("windows-x86_64", nsis, {{"windows-x86_64-nsis", {"https://u.example/Q.msi", ""}}}));
  // Windows without an installer word: the lone-hyphen key, then the plain
  // key; any URL once an entry exists.
  EXPECT_TRUE(fits("windows-x86_64", std::nullopt, {{"windows-x86_64-", {"https://u.example/whatever", ""}}}));
  EXPECT_TRUE(fits("windows-x86_64", deb, {{"windows-x86_64", {"https://u.example/whatever", ""}}}));
  EXPECT_FALSE(fits("windows-x86_64", std::nullopt, {{"windows-aarch64", {"https://u.example/Q.msi", ""}}}));
  // Elsewhere without a word, and without a platform key: always fits.
  EXPECT_TRUE(fits("linux-x86_64", std::nullopt, {{"windows-x86_64", {"https://u.example/Q.msi", ""}}}));
  EXPECT_TRUE(fits(std::nullopt, platform::InstallerKind::kMsi, {{"windows-x86_64", {"https://u.example/Q.exe", ""}}}));
  // A macOS bundle looks up "-app" and takes any URL.
  EXPECT_TRUE(fits("darwin-aarch64", platform::InstallerKind::kAppBundle,
                   {{"darwin-aarch64-app", {"https://u.example/Q.tar.gz", ""}}}));
}

TEST(AcceptUpdateVersion, OlderReleaseNeverReadsThePlatformMap) {
  // A release that is not newer is refused even when its map would not fit,
  // and one that is newer is judged by its map.
  platform::UpdateRelease r;
  r.version = v("1.0.33");
  r.platforms = std::map<std::string, platform::UpdateEntry>{{"other", {"x", "y"}}};
  EXPECT_FALSE(accept_update_version(v("1.0.33"), r, kWindowsMsi));
  r.version = v("1.0.34");
  EXPECT_FALSE(accept_update_version(v("1.0.33"), r, kWindowsMsi));
}

}  // namespace
}  // namespace quorlin::desktop
