// The attachment picker: the access check, the dialog, the exact grants and
// the answer.
#include <fstream>

#include "attachments/picker.h"
#include "manifest/scopes.h"
#include "tests/desktop_integration/integration_fixture.h"

namespace quorlin::testing {
namespace {

using platform::PickedEntry;

// Helpers: touch creates real files under root_/picked so that grants refer to existing paths,
// readable asks the app's FileSystemScope, and pick runs the whole command round trip.
class AttachmentPickerTest : public IntegrationTest {
 protected:
  std::string touch(const std::string& name) {
    // For names such as "sub/c.png", the parent directories are created first.
    auto p = root_ / "picked" / name;
    std::filesystem::create_directories(p.parent_path());
    // The temporary ofstream writes "x" and closes at the end of the statement, so the file exists
    // when the path is returned.
    std::ofstream(p) << "x";
    return p.string();
  }
  bool readable(const std::string& path) { return app().try_state<manifest::FileSystemScope>()->is_allowed(path); }
  // Calls the command from `window`, waits for its dialog and answers it.
  std::shared_ptr<Answer> pick(platform::HeadlessFilePicker::Answer answer, const std::string& window = "main") {
    // invoke returns at once with a shared Answer that is filled in later; settle lets the command
    // run until it waits on the dialog.
    auto out = invoke("pick_attachment_files", window);
    settle();
    // EXPECT rather than ASSERT, so the dialog is still answered and the command can finish.
    EXPECT_FALSE(out->done);  // open while the dialog is shown
    EXPECT_EQ(platform_->file_picker().open_dialogs(), 1u);
    // The answer wakes the waiting command, and the second settle lets it complete.
    platform_->file_picker().answer(std::move(answer));
    settle();
    EXPECT_TRUE(out->done);
    return out;
  }
};

TEST_F(AttachmentPickerTest, ThreePicksInOrderWithExactGrantsOnly) {
  const std::vector<std::string> files = {touch("b.txt"), touch("a.pdf"), touch("sub/c.png")};
  const std::string sibling = touch("other.txt");
  auto out = pick(std::vector<PickedEntry>{PickedEntry::path(files[0]), PickedEntry::path(files[1]),
                                           PickedEntry::path(files[2])});
  ASSERT_TRUE(out->ok) << out->value.dump();
  // The paths come back in the order they were picked (b, a, sub/c), not sorted.
  EXPECT_EQ(out->value, platform::OrderedJson(files));
  for (const auto& f : files) EXPECT_TRUE(readable(f)) << f;
  // Only the exact files are granted: not a sibling, not the parent directory, and not a path
  // beneath a granted file.
  EXPECT_FALSE(readable(sibling));
  EXPECT_FALSE(readable((root_ / "picked").string()));
  EXPECT_FALSE(readable((root_ / "picked" / "sub" / "c.png" / "x").string()));

  const auto shown = platform_->file_picker().shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Attach files");
  EXPECT_EQ(shown[0].owner, "main");
  EXPECT_TRUE(shown[0].multiple);

  // Picking a granted file again succeeds.
  auto again = pick(std::vector<PickedEntry>{PickedEntry::path(files[0])});
  EXPECT_TRUE(again->ok);
  EXPECT_EQ(again->value, platform::OrderedJson::array({files[0]}));
}

TEST_F(AttachmentPickerTest, CancelAnswersAnEmptyList) {
  // nullopt stands for a cancelled dialog; the command succeeds with [] instead of an error.
  auto out = pick(std::nullopt);
  EXPECT_TRUE(out->ok);
  EXPECT_EQ(out->value.dump(), "[]");
}

TEST_F(AttachmentPickerTest, RefusedWindowsSeeNoDialog) {
  // The command guard admits About; the capability does not grant it the
  // dialog facility.
  auto out = invoke("pick_attachment_files", "about");
  settle();
  ASSERT_TRUE(out->done);
  EXPECT_FALSE(out->ok);
  EXPECT_EQ(out->value, "This window cannot open an attachment picker");
  EXPECT_TRUE(platform_->file_picker().shown().empty());
  EXPECT_TRUE(reports().empty());
}

TEST_F(AttachmentPickerTest, UrlAfterAPathStopsThere) {
  const std::string first = touch("first.txt"), last = touch("last.txt");
  // Processing stops at the URL entry: the path before it stays granted and the path after it is
  // never granted.
  auto out = pick(std::vector<PickedEntry>{PickedEntry::path(first), PickedEntry::url("https://example.com/f.txt"),
                                           PickedEntry::path(last)});
  EXPECT_FALSE(out->ok);
  EXPECT_EQ(out->value, "Expected a local attachment path");
  EXPECT_TRUE(readable(first));  // granted before the refusal
  EXPECT_FALSE(readable(last));
}

TEST_F(AttachmentPickerTest, DroppedDialogIsChannelClosed) {
  // A dialog closed without an answer makes the command fail with "channel closed".
  auto out = pick(platform::HeadlessFilePicker::Drop{});
  EXPECT_FALSE(out->ok);
  EXPECT_EQ(out->value, "channel closed");
}

TEST_F(AttachmentPickerTest, DialogOpenAtTheEndIsClosed) {
  auto out = invoke("pick_attachment_files");
  settle();
  ASSERT_EQ(platform_->file_picker().open_dialogs(), 1u);
  // Stopping with a dialog still open ends the pending command with the same error as a dropped
  // dialog.
  platform_->stop();  // returns once the waiting task has ended
  EXPECT_TRUE(out->done);
  EXPECT_EQ(out->value, "channel closed");
}

TEST_F(AttachmentPickerTest, PathThatIsNotUtf8FailsAfterTheGrants) {
  const std::string good = touch("good.txt");
  const std::string bad = (root_ / "picked" / "bad\xff.txt").string();
  // Both paths are granted before the result is turned into JSON, so the UTF-8 failure leaves both
  // grants in place.
  auto out = pick(std::vector<PickedEntry>{PickedEntry::path(good), PickedEntry::path(bad)});
  EXPECT_FALSE(out->ok);
  EXPECT_EQ(out->value, "JSON error: path contains invalid UTF-8 characters");
  EXPECT_TRUE(readable(good));
  EXPECT_TRUE(readable(bad));
}

TEST_F(AttachmentPickerTest, TwoWindowsEachGetTheirOwnAnswer) {
  auto first = invoke("pick_attachment_files", "main");
  settle();
  auto second = invoke("pick_attachment_files", "settings");
  settle();
  ASSERT_EQ(platform_->file_picker().open_dialogs(), 2u);
  const auto shown = platform_->file_picker().shown();
  EXPECT_EQ(shown[0].owner, "main");
  // The settings window is not open, so its dialog gets no owner.
  EXPECT_EQ(shown[1].owner, std::nullopt);  // no such window open: no owner
  const std::string a = touch("one.txt"), b = touch("two.txt");
  // Answers reach the dialogs in the order they opened: this one goes to main, the next to
  // settings.
  platform_->file_picker().answer(std::vector<PickedEntry>{PickedEntry::path(a)});
  platform_->file_picker().answer(std::vector<PickedEntry>{PickedEntry::path(b)});
  settle();
  EXPECT_EQ(first->value, platform::OrderedJson::array({a}));
  EXPECT_EQ(second->value, platform::OrderedJson::array({b}));
}

TEST(ExtendedLengthPath, SimplifiedOnlyWhenItMeansTheSameFile) {
  // In the two long cases below, the simplified form "C:\" + 198 + "\" + 54 is 256 characters and
  // is used; with one more character, 257, the prefix is kept. The 300-character name is always
  // kept.
  const std::string long_name(300, 'a');
  // The prefix is dropped only for a drive-letter path whose plain form means the same file. UNC
  // paths, . and .. parts, reserved names such as CON, nul.txt, Com1 .log and lpt9, a trailing dot
  // or space, ':', '/', control or non-UTF-8 bytes, and a digit drive all keep it. COM0 and
  // console.txt are not treated as reserved, and input without the prefix is returned unchanged.
  const struct {
    std::string in, out;
  } cases[] = {
      {R"(\\?\C:\Users\me\file.txt)", R"(C:\Users\me\file.txt)"},
      {R"(\\?\d:\)", R"(d:\)"},
      {R"(\\?\C:\Users\me\ünïcode.txt)", R"(C:\Users\me\ünïcode.txt)"},
      {R"(\\?\UNC\server\share\file.txt)", R"(\\?\UNC\server\share\file.txt)"},
      {R"(\\?\C:\dir\..\file.txt)", R"(\\?\C:\dir\..\file.txt)"},
      {R"(\\?\C:\dir\.\file.txt)", R"(\\?\C:\dir\.\file.txt)"},
      {R"(\\?\C:\dir\CON)", R"(\\?\C:\dir\CON)"},
      {R"(\\?\C:\dir\nul.txt)", R"(\\?\C:\dir\nul.txt)"},
      {R"(\\?\C:\dir\Com1 .log)", R"(\\?\C:\dir\Com1 .log)"},
      {R"(\\?\C:\dir\lpt9)", R"(\\?\C:\dir\lpt9)"},
      {R"(\\?\C:\dir\COM0)", R"(C:\dir\COM0)"},
      {R"(\\?\C:\dir\console.txt)", R"(C:\dir\console.txt)"},
      {R"(\\?\C:\dir\trailing.)", R"(\\?\C:\dir\trailing.)"},
      {R"(\\?\C:\dir\trailing )", R"(\\?\C:\dir\trailing )"},
      {R"(\\?\C:\dir\a:b)", R"(\\?\C:\dir\a:b)"},
      {R"(\\?\C:\dir\a/b)", R"(\\?\C:\dir\a/b)"},
      {"\\\\?\\C:\\dir\\tab\there", "\\\\?\\C:\\dir\\tab\there"},
      {"\\\\?\\C:\\bad\xff", "\\\\?\\C:\\bad\xff"},
      {"\\\\?\\C:\\" + long_name, "\\\\?\\C:\\" + long_name},
      {"\\\\?\\C:\\" + std::string(198, 'b') + "\\" + std::string(54, 'c'),
       "C:\\" + std::string(198, 'b') + "\\" + std::string(54, 'c')},
      {"\\\\?\\C:\\" + std::string(198, 'b') + "\\" + std::string(55, 'c'),
       "\\\\?\\C:\\" + std::string(198, 'b') + "\\" + std::string(55, 'c')},
      {R"(\\?\1:\x)", R"(\\?\1:\x)"},
      {R"(C:\plain\path)", R"(C:\plain\path)"},
      {"/home/me/file.txt", "/home/me/file.txt"},
  };
  // The input is streamed on failure so that the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(attachments::simplify_extended_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorlin::testing
