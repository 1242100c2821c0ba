// The real updater against the local update service: endpoints, manifests,
// signed downloads, the installer hand-over, and every failure's dialog.
#include <zip.h>

#include "desktop/update_check.h"
#include "desktop/update_install.h"
#include "desktop/update_native.h"
#include "platform/store.h"
#include "windowing/service.h"
#include "update_fixture.h"

namespace quorlin::testing {
namespace {

// Adds a local update service and a fresh signing key to each test.
class UpdateInstall : public UpdateFixture {
 protected:
  // Runs a native check, which must offer an update, and accepts it.
  void accept_offer() {
    // The check must succeed; settle() then runs pending work so the offer dialog shows, and the
    // second settle lets the download and installation run. An ASSERT here ends only this helper,
    // not the calling test.
    ASSERT_TRUE(desktop::run_native_update_check(app()));
    ASSERT_TRUE(settle());
    auto shown = dialogs();
    ASSERT_FALSE(shown.empty());
    // Streaming the message shows which dialog appeared when no offer was made.
    ASSERT_EQ(shown.back().dialog.accept_label, "Install Update") << shown.back().dialog.message;
    ASSERT_TRUE(platform_->dialogs().answer(shown.back().id, std::string("Install Update")));
    ASSERT_TRUE(settle());
  }
  std::string last_dialog_message() {
    auto shown = dialogs();
    // Gives an empty string when no dialog has been shown.
    return shown.empty() ? std::string() : shown.back().dialog.message;
  }

  UpdateService service_;
  TestKey key_;
};

std::string zip_with(const std::string& name, const std::string& content) {
  zip_error_t err;
  zip_error_init(&err);
  // The archive is written into this empty in-memory source.
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  // The extra reference keeps `out` alive after zip_close releases the archive's own reference.
  zip_source_keep(out);
  // The entry reads from `content`'s buffer without owning it, so `content` must live until
  // zip_close writes the archive.
  zip_source_t* file = zip_source_buffer(z, content.data(), content.size(), 0);
  zip_file_add(z, name.c_str(), file, ZIP_FL_OVERWRITE);
  zip_close(z);
  zip_source_open(out);
  // Seeking to the end gives the archive's size; the source is rewound before its bytes are read
  // back.
  zip_source_seek(out, 0, SEEK_END);
  auto size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(out);
  // Drops the reference taken by zip_source_keep.
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

TEST_F(UpdateInstall, EndpointsInOrderWithThePlatformFilled) {
  // The first endpoint answers 500 and the second, once {{target}} becomes windows-x86_64, answers
  // invalid JSON; both are skipped and the third gives the manifest, so "/never" is not requested.
  service_.serve("/broken/latest.json", {500, "oops"});
  service_.serve("/windows-x86_64/latest.json", {200, "{not json"});
  const std::string artifact = fake_msi();
  service_.serve_platforms("/latest.json", "1.0.34", "Notes", {{"windows-x86_64-msi", {service_.url("/Q.msi"), key_.signature_setting(artifact)}}});
  use_manifest_updater({service_.url("/broken/latest.json"), service_.url("/{{target}}/latest.json"),
                        service_.url("/latest.json"), service_.url("/never")},
                       key_.public_setting());
  desktop::check_for_updates(app());
  EXPECT_EQ(service_.paths(), (std::vector<std::string>{"/broken/latest.json", "/windows-x86_64/latest.json", "/latest.json"}));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"(update-available {"body":"Notes","currentVersion":"1.0.33","version":"1.0.34"})"}));
  // 204 means no update; a release that does not fit the platform is none either.
  service_.serve("/latest.json", {204, ""});
  desktop::check_for_updates(app());
  service_.serve_platforms("/latest.json", "1.0.34", nullptr, {{"darwin-aarch64", {service_.url("/Q.app.tar.gz"), "s"}}});
  desktop::check_for_updates(app());
  auto e = events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1], R"(update-not-available {"currentVersion":"1.0.33"})");
  EXPECT_EQ(e[2], R"(update-not-available {"currentVersion":"1.0.33"})");
}

TEST_F(UpdateInstall, EveryEndpointFailingIsAnUpdateError) {
  service_.serve("/a", {200, R"({"version":"1.0.34"})"});  // neither form of download data
  // The manifest lacks download data and the second endpoint is unserved; the one error event
  // carries both, including the 404 status.
  use_manifest_updater({service_.url("/a"), service_.url("/missing")}, key_.public_setting());
  desktop::check_for_updates(app());
  auto e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].starts_with("update-error \"no update endpoint gave a valid answer")) << e[0];
  EXPECT_NE(e[0].find("404 Not Found"), std::string::npos) << e[0];
}

TEST_F(UpdateInstall, SettingsThatFailClosed) {
  // A production build refuses a plain-http endpoint without asking it.
  use_manifest_updater({service_.url("/latest.json")}, key_.public_setting(), /*development=*/false);
  desktop::check_for_updates(app());
  // Only loopback hosts may be plain http, even in a development build.
  use_manifest_updater({"http://updates.quorlin.app/latest.json"}, key_.public_setting());
  desktop::check_for_updates(app());
  // Each call registers a new updater and events accumulate, so `e` holds one error per refused
  // setting.
  EXPECT_TRUE(service_.requests().empty());
  auto e = events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_NE(e[0].find("does not use https"), std::string::npos) << e[0];
  EXPECT_NE(e[1].find("does not use https"), std::string::npos) << e[1];
  // Endpoints with a missing or malformed key never check.
  for (const char* bad_key : {"", "bm90IGEga2V5"}) {
    use_manifest_updater({service_.url("/latest.json")}, bad_key);
    desktop::check_for_updates(app());
  }
  EXPECT_TRUE(service_.requests().empty());
  e = events();
  ASSERT_EQ(e.size(), 4u);
  // Only the first bad-key event's text is checked; the second is only counted.
  EXPECT_TRUE(e[2].starts_with("update-error \"Failed to initialize updater: the updater's public key is unusable")) << e[2];
}

TEST_F(UpdateInstall, ValidSignaturesOfBothAlgorithmsLaunchThenExit) {
  // A 64 KiB artifact.
  const std::string artifact = fake_msi(64 * 1024);
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    // Serving and registering inside the loop gives each algorithm its own manifest and updater;
    // launches and exits accumulate, hence the count taken before.
    service_.serve_bytes("/Q.msi", artifact);
    service_.serve_single("/latest.json", "1.0.34", nullptr, service_.url("/Q.msi"),
                          key_.signature_setting(artifact, prehashed));
    use_manifest_updater({service_.url("/latest.json")}, key_.public_setting());
    const auto launches_before = platform_->installer().launches().size();
    accept_offer();
    auto launches = platform_->installer().launches();
    ASSERT_EQ(launches.size(), launches_before + 1);
    const auto& launch = launches.back();
    EXPECT_EQ(launch.format, platform::InstallerFormat::kMsi);
    EXPECT_EQ(launch.args, (std::vector<std::string>{"/passive"}));
    // The installer sits in its own folder directly under the temporary root, and that folder's
    // permission bits must be owner read, write and execute only.
    EXPECT_EQ(launch.path.parent_path().parent_path(), temp_root());
    EXPECT_EQ(std::filesystem::status(launch.path.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::ifstream in(launch.path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), artifact);
    EXPECT_EQ(exits().back(), "exit 0");
    EXPECT_TRUE(logged("INFO app_lib Downloading native update 1.0.34"));
    // The download asked for bytes, over plain http with a warning.
    auto reqs = service_.requests();
    EXPECT_EQ(reqs.back().path, "/Q.msi");
    EXPECT_EQ(reqs.back().headers.find("Accept")->second, "application/octet-stream");
    // Development settings allow the plain-http download, but the updater logs a warning naming
    // the URL.
    EXPECT_TRUE(logged("WARN updater the update download URL " + service_.url("/Q.msi") +
                       " does not use the `https` protocol"));
  }
  // No restart: the installation ends the process.
  EXPECT_EQ(exits(), (std::vector<std::string>{"exit 0", "exit 0"}));
}

// The signature covers the zip's bytes, while the launched file must equal the installer unpacked
// from it.
TEST_F(UpdateInstall, ZippedInstallerIsUnpacked) {
  const std::string msi = fake_msi();
  const std::string zipped = zip_with("Quorlin_1.0.34_x64_en-US.msi", msi);
  service_.serve_bytes("/Q.msi.zip", zipped);
  service_.serve_platforms("/latest.json", "1.0.34", nullptr,
                           {{"windows-x86_64", {service_.url("/Q.msi.zip"), key_.signature_setting(zipped)}}});
  use_manifest_updater({service_.url("/latest.json")}, key_.public_setting());
  accept_offer();
  auto launches = platform_->installer().launches();
  ASSERT_EQ(launches.size(), 1u);
  std::ifstream in(launches[0].path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), msi);
}

TEST_F(UpdateInstall, FailuresShowTheirExactDialog) {
  const std::string artifact = fake_msi();
  std::string flipped_sig_artifact = artifact;
  // The served bytes differ from the signed `artifact` at byte 100, so the size matches and only
  // the signature check fails.
  flipped_sig_artifact[100] ^= 0x01;
  const std::string junk = "#!/bin/sh\necho not an installer\n";
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // none: 404
    std::string signed_bytes;
    std::string error;
  } cases[] = {
      {"download 404", std::nullopt, artifact, "`Download request failed with status: 404 Not Found`"},
      {"flipped byte", flipped_sig_artifact, artifact, "the update signature does not match the downloaded file"},
      {"junk bytes", junk, junk, "invalid updater binary format"},
      {"a zip without an installer", zip_with("readme.txt", "hello"), zip_with("readme.txt", "hello"),
       "invalid updater binary format"},
  };
  // Each error text appears in the ERROR log line and in the dialog after its fixed first line and
  // a blank line; dialogs accumulate, so the newest is this case's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.bytes) {
      service_.serve_bytes("/Q.msi", *c.bytes);
    } else {
      service_.serve("/Q.msi", {404, "gone"});
    }
    service_.serve_single("/latest.json", "1.0.34", nullptr, service_.url("/Q.msi"),
                          key_.signature_setting(c.signed_bytes));
    use_manifest_updater({service_.url("/latest.json")}, key_.public_setting());
    accept_offer();
    EXPECT_TRUE(logged("ERROR app_lib Native update installation failed: " + c.error));
    auto shown = dialogs();
    EXPECT_EQ(shown.back().dialog.kind, platform::DialogKind::kError);
    EXPECT_EQ(shown.back().dialog.title, "Quorlin Update");
    EXPECT_EQ(shown.back().dialog.message, "Quorlin could not install the update.\n\n" + c.error);
    // After each failure no regular file is left under the temporary root, no installer ran and
    // the app did not exit.
    EXPECT_EQ(temp_files(), 0u);  // nothing written
    EXPECT_TRUE(platform_->installer().launches().empty());
    EXPECT_TRUE(exits().empty());
  }
}

TEST_F(UpdateInstall, LauncherFailureIsShownAndTheFolderRemoved) {
  const std::string artifact = fake_msi();
  service_.serve_bytes("/Q.msi", artifact);
  service_.serve_single("/latest.json", "1.0.34", nullptr, service_.url("/Q.msi"), key_.signature_setting(artifact));
  use_manifest_updater({service_.url("/latest.json")}, key_.public_setting());
  // The scripted launch failure becomes the dialog text, and the downloaded installer's file is
  // removed.
  platform_->installer().fail_next("the update Q.msi is a Windows MSI installer, which cannot run on Linux");
  accept_offer();
  EXPECT_EQ(last_dialog_message(),
            "Quorlin could not install the update.\n\nthe update Q.msi is a Windows MSI installer, which cannot run on Linux");
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_TRUE(exits().empty());
}

TEST_F(UpdateInstall, WhereTheInstallationReturnsThePageIsKeptAndTheAppRestarts) {
  const std::string artifact = fake_msi();
  service_.serve_bytes("/Q.msi", artifact);
  service_.serve_single("/latest.json", "1.0.34", nullptr, service_.url("/Q.msi"), key_.signature_setting(artifact));
  use_manifest_updater({service_.url("/latest.json")}, key_.public_setting());
  // The installation now returns control instead of ending the process, so the updater asks for a
  // restart.
  platform_->installer().set_installation_returns(true);
  // The main window's store in the app's data directory is where update_restart_path is written.
  const auto store = app().dirs().data / "main-window.json";
  // Reopens the store on each call and gives the string under update_restart_path, or nothing when
  // the store cannot be opened or the value is absent or not a string.
  auto restart_path = [&]() -> std::optional<std::string> {
    auto s = app().stores().open(store);
    if (!s) return std::nullopt;
    auto v = (*s)->get("update_restart_path");
    return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
  };

  // No remembered page: nothing written, restart all the same.
  accept_offer();
  EXPECT_EQ(restart_path(), std::nullopt);
  EXPECT_EQ(exits(), (std::vector<std::string>{"restart"}));
  EXPECT_TRUE(logged("INFO app_lib Native update installed; restarting Quorlin"));

  // A remembered page is copied before the restart.
  ASSERT_TRUE(windowing::save_main_window_path(app(), "/projects/42?tab=board"));
  accept_offer();
  EXPECT_EQ(restart_path(), "/projects/42?tab=board");
  EXPECT_EQ(exits().size(), 2u);

  // A failing write is logged and the restart still happens.
  ASSERT_TRUE(windowing::save_main_window_path(app(), "/notes"));
  // Saving this store now fails with "disk full"; the warning wraps that text twice, and the
  // restart still follows.
  app().stores().inject_failure(store, platform::StoreRegistry::Op::Save, "disk full");
  accept_offer();
  EXPECT_TRUE(logged("WARN app_lib Failed to save native update return path: Failed to save update restart path: disk full"));
  EXPECT_EQ(exits().size(), 3u);
  EXPECT_EQ(exits().back(), "restart");
}

TEST_F(UpdateInstall, StalledEndpointTimesOutAndTheNextAnswers) {
  // Requests to "/stalled" get no answer, so only the 300 ms check_timeout moves the check on to
  // the next endpoint.
  service_.stall("/stalled");
  const std::string artifact = fake_msi();
  service_.serve_single("/latest.json", "1.0.34", nullptr, service_.url("/Q.msi"), key_.signature_setting(artifact));
  platform::UpdaterSettings s;
  s.endpoints = {service_.url("/stalled"), service_.url("/latest.json")};
  s.pubkey = key_.public_setting();
  s.allow_loopback_http = true;
  s.app_version = "1.0.33";
  s.check_timeout = std::chrono::milliseconds(300);
  auto a = app();
  app().manage<platform::Updater>(std::make_shared<platform::ManifestUpdater>(
      s, desktop::accept_update_version, make_fetch(), a.try_state<platform::InstallerLauncher>(), nullptr,
      temp_root()));
  desktop::check_for_updates(app());
  EXPECT_EQ(service_.paths(), (std::vector<std::string>{"/stalled", "/latest.json"}));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"(update-available {"body":"","currentVersion":"1.0.33","version":"1.0.34"})"}));
  // Lets the held request go before the test ends.
  service_.release_stalls();
}

}  // namespace
}  // namespace quorlin::testing
