// The page's update check against a local update service, through the
// development build of the headless application.
#include <string>

#include <gtest/gtest.h>

#include "headless_process.h"
#include "update_service.h"

using nlohmann::json;
using quorlin::testing::HeadlessProcess;
using quorlin::testing::UpdateService;

namespace {
// A well-formed minisign public key (the key itself is never used to verify
// here), as the configuration carries it: the Base64 of the key file's text.
const char* kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkKUldRQUFBQUFBQUFBQUFBQkFnTUVCUVlIQ0FrS0N3d05EZzhRRVJJVEZCVVdGeGdaR2hzY0hSNGYK";
}  // namespace

TEST(UpdaterFacilityTest, CheckHoldsTheUpdateForItsWindow) {
  UpdateService service;
  service.serve_single("/latest.json", "2.0.0", "New things", service.url("/q.AppImage"), "not-a-signature");
  service.serve_bytes("/q.AppImage", "installer bytes");
  HeadlessProcess app(QUORLIN_HEADLESS_DEV_BIN, {"--real-clock", "--updater-endpoint", service.url("/latest.json"),
                                                 "--updater-pubkey", kPublicKey});
  auto found = app.call("plugin:updater|check", {{"options", json::object()}});
  ASSERT_EQ(found["ok"], true) << found.dump();
  EXPECT_EQ(found["value"]["version"], "2.0.0");
  EXPECT_EQ(found["value"]["currentVersion"], "1.0.33");
  EXPECT_EQ(found["value"]["body"], "New things");
  const json rid = found["value"]["rid"];
  EXPECT_EQ(app.call("plugin:updater|download", {{"rid", rid}})["error"],
            "updater|download is not supported: use download_and_install");
  EXPECT_EQ(app.call("plugin:updater|download_and_install", {{"rid", rid}}, "settings")["error"],
            "resource id " + rid.dump() + " is invalid");
  // A download whose signature does not verify is refused and installs nothing.
  auto installed = app.call("plugin:updater|download_and_install", {{"rid", rid}});
  EXPECT_EQ(installed["ok"], false) << installed.dump();
  app.finish();
  for (const auto& l : app.seen()) EXPECT_FALSE(l.contains("installer")) << l.dump();
}

TEST(UpdaterFacilityTest, NoUpdateAndNoEndpoints) {
  UpdateService service;
  service.serve("/latest.json", {204, ""});
  HeadlessProcess dev(QUORLIN_HEADLESS_DEV_BIN, {"--real-clock", "--updater-endpoint", service.url("/latest.json"),
                                                 "--updater-pubkey", kPublicKey});
  EXPECT_EQ(dev.call("plugin:updater|check")["value"], nullptr);
  HeadlessProcess local(QUORLIN_HEADLESS_BIN);
  EXPECT_EQ(local.call("plugin:updater|check")["error"], "Updater does not have any endpoints set.");
}
