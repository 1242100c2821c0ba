// What an update service and the update settings hand the updater: the
// manifest, the versions in it, and minisign key and signature texts.
// Parts of the input are cut at NUL bytes: manifest, version, public key,
// signature, signed data.
#include "desktop/update_version.h"
#include "fuzz/fuzz_support.h"
#include "platform/manifest_updater.h"
#include "platform/minisign.h"
#include "util/semver.h"

namespace {

using namespace quorlin;

void check_version(std::string_view text) {
  auto version = semver::Version::parse(text);
  if (!version) return;
  // The strict form has one spelling: the text is the version's own.
  if (version->text() != text) fuzz::mismatch("a version reads but writes differently: " + version->text());
  if (desktop::compare_update_versions(*version, *version) != 0) fuzz::mismatch("a version is not equal to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split_parts(fuzz::as_text(data, size), 5);

  auto release = platform::parse_update_manifest(parts[0]);
  check_version(parts[1]);
  if (release) {
    check_version(release->version.text());
    if (auto current = semver::Version::parse(parts[1])) {
      const int ab = desktop::compare_update_versions(*current, release->version);
      const int ba = desktop::compare_update_versions(release->version, *current);
      if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) fuzz::mismatch("version comparison is not antisymmetric");
      const platform::UpdateTarget target{std::string("linux-x86_64"), platform::InstallerKind::kDeb};
      (void)desktop::accept_update_version(*current, *release, target);
    }
  }

  auto key = platform::minisign::parse_public_key(parts[2]);
  auto signature = platform::minisign::parse_signature(parts[3]);
  const auto* signed_data = reinterpret_cast<const std::uint8_t*>(parts[4].data());
  if (key && signature) {
    (void)platform::minisign::verify(*key, *signature, std::span<const std::uint8_t>(signed_data, parts[4].size()));
  }
  return 0;
}
