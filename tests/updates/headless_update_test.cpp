// Through the headless application (development build) and the local update
// service: the periodic check's event, the offer dialog, the installer
// hand-over and exit, and a failure's dialog.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "headless_process.h"
#include "test_signing.h"
#include "update_service.h"

namespace quorlin::testing {
namespace {

class HeadlessUpdate : public ::testing::Test {
 protected:
  // Points the updater at the local service with the "{{target}}" placeholder left for the app to
  // fill, as the served "/windows-x86_64/latest.json" path shows, and trusts key_ so its
  // signatures verify.
  std::unique_ptr<HeadlessProcess> start(const std::string& binary = QUORLIN_HEADLESS_DEV_BIN) {
    return std::make_unique<HeadlessProcess>(
        binary, std::vector<std::string>{"--updater-endpoint", service_.url("/{{target}}/latest.json"),
                                         "--updater-pubkey", key_.public_setting()});
  }
  UpdateService service_;
  TestKey key_;
};

TEST_F(HeadlessUpdate, OfferedUpdateIsDownloadedVerifiedAndHandedToTheInstaller) {
  const std::string artifact = fake_msi(256 * 1024);
  service_.serve_bytes("/Q_1.0.34_x64.msi", artifact);
  service_.serve_platforms("/windows-x86_64/latest.json", "1.0.34", "Faster sync.",
                           {{"windows-x86_64-msi", {service_.url("/Q_1.0.34_x64.msi"), key_.signature_setting(artifact)}}});
  auto app = start();
  // The periodic check, 30 s after start, tells the pages.
  app->send({{"advance_ms", 30000}});
  auto event = app->wait_for("event");
  while (!event.is_null() && event["event"] != "update-available") event = app->wait_for("event");
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event["payload"].dump(), R"({"body":"Faster sync.","currentVersion":"1.0.33","version":"1.0.34"})");

  // The call succeeds with a null value; the offer arrives separately as a dialog.
  auto answer = app->call("check_for_updates_native");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_TRUE(answer["value"].is_null());
  auto dialog = app->wait_for("dialog");
  ASSERT_FALSE(dialog.is_null());
  EXPECT_EQ(dialog["dialog"]["kind"], "info");
  EXPECT_EQ(dialog["dialog"]["title"], "Software Update");
  EXPECT_EQ(dialog["dialog"]["message"],
            "Quorlin 1.0.34 is available. You are currently using 1.0.33.\n\nFaster sync.\n\nInstall it now?");
  EXPECT_EQ(dialog["dialog"]["buttons"].dump(), R"(["Install Update","Later"])");

  // Answering the dialog by its id with "Install Update" starts the download; the installer event
  // then carries the file path and arguments.
  app->send({{"dialog_answer", {{"id", dialog["dialog"]["id"]}, {"button", "Install Update"}}}});
  auto installer = app->wait_for("installer");
  ASSERT_FALSE(installer.is_null());
  EXPECT_EQ(installer["installer"]["args"].dump(), R"(["/passive"])");
  const std::filesystem::path path = installer["installer"]["path"].get<std::string>();
  {
    std::ifstream in(path, std::ios::binary);
    // The handed-over file must equal the served artifact byte for byte.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), artifact);
  }
  auto exit = app->wait_for("exit");
  ASSERT_FALSE(exit.is_null());
  EXPECT_EQ(exit["exit"], 0);
  EXPECT_EQ(exit["restart"], false);
  EXPECT_EQ(app->finish(), 0);
  // Removes the directory the app wrote the installer into.
  std::filesystem::remove_all(path.parent_path());
}

TEST_F(HeadlessUpdate, FailedDownloadShowsItsDialog) {
  // The manifest points at "/missing.msi", which is never served, so the download gets 404 before
  // the signature of "x" matters.
  service_.serve_single("/windows-x86_64/latest.json", "1.0.34", nullptr, service_.url("/missing.msi"),
                        key_.signature_setting("x"));
  auto app = start();
  EXPECT_EQ(app->call("check_for_updates_native")["ok"], true);
  auto offer = app->wait_for("dialog");
  ASSERT_FALSE(offer.is_null());
  app->send({{"dialog_answer", {{"id", offer["dialog"]["id"]}, {"button", "Install Update"}}}});
  auto failed = app->wait_for("dialog");
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["dialog"]["kind"], "error");
  EXPECT_EQ(failed["dialog"]["title"], "Quorlin Update");
  EXPECT_EQ(failed["dialog"]["message"],
            "Quorlin could not install the update.\n\n`Download request failed with status: 404 Not Found`");
  EXPECT_EQ(failed["dialog"]["buttons"].dump(), R"(["OK"])");
  // A null button dismisses the error dialog, and dialog_answered confirms it was taken.
  app->send({{"dialog_answer", {{"id", failed["dialog"]["id"]}, {"button", nullptr}}}});
  EXPECT_FALSE(app->wait_for("dialog_answered").is_null());
  EXPECT_EQ(app->finish(), 0);
  bool logged = false;
  for (const auto& line : app->seen()) {
    // Matches by suffix, so whatever the log line carries before the tag does not matter.
    logged |= line.contains("log") &&
              line["log"].get<std::string>().ends_with(
                  "[app_lib][ERROR] Native update installation failed: `Download request failed with status: 404 Not Found`");
  }
  EXPECT_TRUE(logged);
}

TEST_F(HeadlessUpdate, TheProductionBuildRefusesLocalUpdateSettings) {
  // The production binary exits with 2 and never reaches the service, so it refuses the updater
  // settings before any check.
  auto app = start(QUORLIN_HEADLESS_BIN);
  EXPECT_EQ(app->finish(), 2);
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace quorlin::testing
