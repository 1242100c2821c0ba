// The native check: one at a time, its dialogs and texts, the notes rule.
#include "desktop/service.h"
#include "desktop/update_native.h"
#include "update_fixture.h"

namespace quorlin::testing {
namespace {

class NativeUpdate : public UpdateFixture {};

// Records, for each dialog asked for, whether a native check was running.
class FlagWatchingDialogs final : public platform::Dialogs {
 public:
  explicit FlagWatchingDialogs(platform::Dialogs& inner) : inner_(inner) {}
  void show_message(platform::MessageDialog d, platform::DialogAnswer a) override {
    {
      std::lock_guard lock(mu_);
      flags_.push_back(desktop::NATIVE_UPDATE_CHECK_RUNNING.load());
    }
    inner_.show_message(std::move(d), std::move(a));
  }
  std::vector<bool> flags() {
    std::lock_guard lock(mu_);
    return flags_;
  }

 private:
  platform::Dialogs& inner_;
  std::mutex mu_;
  std::vector<bool> flags_;
};

TEST_F(NativeUpdate, SecondRequestWhileCheckingAndTheFlagBeforeTheOutcome) {
  auto watch = std::make_shared<FlagWatchingDialogs>(platform_->dialogs());
  app().manage<platform::Dialogs>(watch);
  auto updater = use_scripted();
  updater->hold = true;
  auto a = app();
  std::atomic<bool> first_done{false};
  a.runtime().spawn([a, &first_done] {
    EXPECT_TRUE(desktop::check_for_updates_native(a));
    first_done = true;
  });
  updater->wait_entered(1);
  // The second request answers at once with the "already checking" dialog.
  EXPECT_TRUE(desktop::check_for_updates_native(a));
  EXPECT_FALSE(first_done.load());
  (void)platform_->on_main([] {});
  auto shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].dialog.title, "Software Update");
  EXPECT_EQ(shown[0].dialog.message, "Quorlin is already checking for an update.");
  EXPECT_EQ(shown[0].dialog.kind, platform::DialogKind::kInfo);
  EXPECT_TRUE(shown[0].dialog.accept_label.empty());
  EXPECT_TRUE(desktop::NATIVE_UPDATE_CHECK_RUNNING.load());

  updater->release();
  ASSERT_TRUE(settle());
  EXPECT_TRUE(first_done.load());
  shown = dialogs();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].dialog.title, "You're Up to Date");
  EXPECT_EQ(shown[1].dialog.message, "No newer update is available for this installation of Quorlin 1.0.33.");
  // The flag was set for the "already checking" dialog and clear for the outcome.
  EXPECT_EQ(watch->flags(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(desktop::NATIVE_UPDATE_CHECK_RUNNING.load());
}

TEST_F(NativeUpdate, FailedCheckLogsShowsAndReleasesTheFlag) {
  auto updater = use_scripted();
  updater->answer = fail("error sending request for url (https://u.example/latest.json)");
  EXPECT_TRUE(desktop::run_native_update_check(app()));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(logged("ERROR app_lib Native update check failed: error sending request for url (https://u.example/latest.json)"));
  auto shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].dialog.kind, platform::DialogKind::kError);
  EXPECT_EQ(shown[0].dialog.title, "Quorlin Update");
  EXPECT_EQ(shown[0].dialog.message,
            "Quorlin could not check for updates. Check your internet connection and try again.\n\n"
            "error sending request for url (https://u.example/latest.json)");
  EXPECT_FALSE(desktop::NATIVE_UPDATE_CHECK_RUNNING.load());
  // Obtaining the updater fails the same way.
  updater->not_ready = "Updater does not have any endpoints set.";
  EXPECT_TRUE(desktop::run_native_update_check(app()));
  ASSERT_TRUE(settle());
  ASSERT_EQ(dialogs().size(), 2u);
  EXPECT_EQ(dialogs()[1].dialog.message,
            "Quorlin could not check for updates. Check your internet connection and try again.\n\n"
            "Updater does not have any endpoints set.");
}

TEST_F(NativeUpdate, AnAbnormalFailureStillReleasesTheFlag) {
  auto updater = use_scripted();
  updater->throws = true;
  EXPECT_THROW((void)desktop::run_native_update_check(app()), std::runtime_error);
  EXPECT_FALSE(desktop::NATIVE_UPDATE_CHECK_RUNNING.load());
  // The next request checks again.
  updater->throws = false;
  EXPECT_TRUE(desktop::run_native_update_check(app()));
  ASSERT_TRUE(settle());
  ASSERT_EQ(dialogs().size(), 1u);
  EXPECT_EQ(dialogs()[0].dialog.title, "You're Up to Date");
}

TEST_F(NativeUpdate, OfferDialogAndDeclining) {
  auto updater = use_scripted();
  platform::UpdateRecord r;
  r.version = "1.0.34";
  r.notes = "  Faster sync.\n";
  updater->answer = std::optional<platform::UpdateRecord>(r);
  EXPECT_TRUE(desktop::run_native_update_check(app()));
  ASSERT_TRUE(settle());
  auto shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].dialog.title, "Software Update");
  EXPECT_EQ(shown[0].dialog.message,
            "Quorlin 1.0.34 is available. You are currently using 1.0.33.\n\nFaster sync.\n\nInstall it now?");
  EXPECT_EQ(platform::HeadlessDialogs::buttons(shown[0].dialog), (std::vector<std::string>{"Install Update", "Later"}));
  // A second check while the offer is open offers again.
  EXPECT_TRUE(desktop::run_native_update_check(app()));
  ASSERT_TRUE(settle());
  ASSERT_EQ(dialogs().size(), 2u);
  const auto logs_before = logs().size();
  ASSERT_TRUE(platform_->dialogs().answer(shown[0].id, std::string("Later")));
  ASSERT_TRUE(platform_->dialogs().answer(dialogs()[1].id, std::nullopt));
  ASSERT_TRUE(settle());
  EXPECT_EQ(logs().size(), logs_before);  // declining logs nothing, installs nothing
  EXPECT_TRUE(platform_->installer().launches().empty());
}

TEST(UpdateNotes, Table) {
  const std::string nbsp = "\u00A0";
  struct Case {
    const char* what;
    std::optional<std::string> notes;
    std::string shown;
  } cases[] = {
      {"absent", std::nullopt, ""},
      {"empty", "", ""},
      {"white space only, no-break space included", " \t\n" + nbsp + "\u3000 ", ""},
      {"701 characters", std::string(700, 'a') + "b", std::string(700, 'a')},
      {"700 characters of two bytes each", [] {
         std::string s;
         for (int i = 0; i < 701; ++i) s += "\u00E9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 700; ++i) s += "\u00E9";
         return s;
       }()},
      {"700 spaces then words", std::string(700, ' ') + "New features", ""},
      {"trimmed at both ends", nbsp + " Notes \n", "Notes"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::update_notes_text(c.notes), c.shown) << c.what;
  EXPECT_EQ(desktop::update_offer_message("1.0.34", "1.0.33", std::string(700, ' ') + "words"),
            "Quorlin 1.0.34 is available. You are currently using 1.0.33.\n\nInstall it now?");
  EXPECT_EQ(desktop::update_offer_message("1.0.34", "1.0.33", std::string("<b>bold</b>")),
            "Quorlin 1.0.34 is available. You are currently using 1.0.33.\n\n<b>bold</b>\n\nInstall it now?");
}

}  // namespace
}  // namespace quorlin::testing
