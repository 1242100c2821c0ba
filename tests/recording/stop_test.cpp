/*
 * Tests recording_stop and the worker command path against a RecordingManager whose active slot
 * the tests fill by hand. start_stand_in places an ActiveRecording holding a channel sender and a
 * WorkerThread. That thread counts commands until Stop, then runs a callback that leaves the
 * recording's files. recording_stop takes the active recording, waits for the worker and answers
 * from meta.json and audio.ogg. The cases cover concurrent stops, missing or empty audio, an
 * unreadable audio size, missing metadata, a throwing worker, a dropped receiver and the order in
 * which commands reach the worker.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "recording/mod.h"
#include "recording/service.h"
#include "recording_fixture.h"

namespace quorlin::recording::testing {
namespace {

class StopTest : public RecordingFixture {
 protected:
  // Makes a stand-in recording active: its worker waits for Stop, then runs
  // `finish` (which leaves the recording's files) and ends.
  void start_stand_in(const std::string& id, std::function<void(const fs::path&)> finish) {
    fs::create_directories(folder(id));
    auto [sender, receiver] = worker_channel();
    const fs::path dir = folder(id);
    WorkerThread thread([receiver = std::move(receiver), dir, finish = std::move(finish), this]() mutable {
      // Each command other than Stop increments messages; Stop ends the loop, and finish writes
      // the files only after it.
      while (auto command = receiver.recv()) {
        if (std::holds_alternative<Stop>(*command)) break;
        ++messages;
      }
      finish(dir);
    });
    *manager.active.lock() = ActiveRecording{std::move(sender), id, dir, std::move(thread)};
  }
  static void leave(const fs::path& dir, const std::string& state, std::optional<std::string> audio) {
    // The id comes from the folder name and durationMs is fixed at 42, so a summary's fields can
    // be traced back to this file.
    write_file(dir / "meta.json", nlohmann::json{{"id", dir.filename().string()}, {"state", state}, {"durationMs", 42}}.dump());
    if (audio) write_file(dir / "audio.ogg", *audio);
  }

  RecordingManager manager;
  std::atomic<int> messages{0};
};

TEST_F(StopTest, ConcurrentCallersOnlyOneGetsTheRecording) {
  start_stand_in(kId1, [](const fs::path& dir) { leave(dir, "recorded", "0123"); });
  // One Pause goes out before the stop; it is the only command the worker counts.
  ASSERT_TRUE(send_worker_command(manager, Pause{}).ok());

  std::vector<Result<RecordingSummary>> results;
  std::mutex mu;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    // Four threads race to stop the same recording.
    callers.emplace_back([&] {
      auto r = recording_stop(app(), manager);
      std::lock_guard lock(mu);
      results.push_back(std::move(r));
    });
  }
  for (auto& t : callers) t.join();
  int stopped = 0;
  for (const auto& r : results) {
    if (r.ok()) {
      ++stopped;
      EXPECT_EQ(r->id, kId1);
      EXPECT_EQ(r->state, "recorded");
      EXPECT_EQ(r->duration_ms, 42u);
      EXPECT_EQ(r->file_size_bytes, 4u);
    } else {
      EXPECT_EQ(r.error(), "no active recording");
    }
  }
  // Exactly one caller gets the summary; the others see "no active recording".
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(messages.load(), 1);
  EXPECT_FALSE(manager.active.lock()->has_value());
  EXPECT_TRUE(fs::exists(folder(kId1) / "audio.ogg")) << "a stop writes and removes nothing";
  // After the stop the slot is empty, so further commands fail.
  EXPECT_EQ(send_worker_command(manager, Resume{}).error(), "no active recording");
}

TEST_F(StopTest, NoAudioRemovesTheRecording) {
  // Both a missing and a zero-byte audio.ogg count as no audio, and the whole folder is deleted.
  for (std::optional<std::string> audio : {std::optional<std::string>(), std::optional<std::string>("")}) {
    start_stand_in(kId1, [audio](const fs::path& dir) { leave(dir, "recorded", audio); });
    auto r = recording_stop(app(), manager);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "recording produced no audio");
    EXPECT_FALSE(fs::exists(folder(kId1)));
  }
}

TEST_F(StopTest, UnreadableAudioSizeIsNotTakenForNoAudio) {
  // audio.ogg whose size cannot be read (a link that loops): the recording is
  // kept and answered, never deleted as empty.
  start_stand_in(kId1, [](const fs::path& dir) {
    leave(dir, "recorded", std::nullopt);
    // A link named audio.ogg that points to itself has a size that cannot be read; the stop
    // answers with 0 bytes but keeps the folder.
    fs::create_symlink("audio.ogg", dir / "audio.ogg");
  });
  auto r = recording_stop(app(), manager);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->file_size_bytes, 0u);
  EXPECT_TRUE(fs::exists(folder(kId1) / "meta.json"));
}

TEST_F(StopTest, MissingMetadataKeepsTheFolder) {
  // finish writes nothing, so the read error is passed through and the folder stays.
  start_stand_in(kId1, [](const fs::path&) {});
  auto r = recording_stop(app(), manager);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "read meta: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(folder(kId1)));
}

TEST_F(StopTest, WorkerThatFailedIsLoggedAndTheStopGoesOn) {
  start_stand_in(kId1, [](const fs::path& dir) {
    leave(dir, "recording", "abc");
    // The exception is logged with the id, and the stop still reads the files written before it,
    // so the stored state "recording" is answered.
    throw std::runtime_error("capture device vanished");
  });
  auto r = recording_stop(app(), manager);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->state, "recording");
  const auto lines = logs();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      std::string("ERROR app_lib::recording [recording] worker thread panicked for ") + kId1),
            lines.end());
}

TEST_F(StopTest, WorkerAlreadyGone) {
  auto [sender, receiver] = worker_channel();
  { auto dropped = std::move(receiver); }
  lay_out(kId1, meta(kId1, "recorded"), "a");
  *manager.active.lock() = ActiveRecording{std::move(sender), kId1, folder(kId1), WorkerThread([] {})};
  EXPECT_EQ(send_worker_command(manager, Pause{}).error(), "recording worker is not running");
  EXPECT_TRUE(manager.active.lock()->has_value()) << "a failed send leaves the recording active";
  auto r = recording_stop(app(), manager);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->id, kId1);
}

TEST_F(StopTest, WorkerCommandsReachTheWorkerAsSent) {
  auto [sender, receiver] = worker_channel();
  *manager.active.lock() = ActiveRecording{std::move(sender), kId1, folder(kId1), WorkerThread()};
  ASSERT_TRUE(send_worker_command(manager, Pause{}).ok());
  ASSERT_TRUE(send_worker_command(manager, Resume{}).ok());
  ASSERT_TRUE(send_worker_command(manager, SetLiveCaptions{true}).ok());
  ASSERT_TRUE(recording_update_link(manager, std::nullopt, std::string("m")).ok());
  ASSERT_TRUE(recording_update_template(manager, std::nullopt).ok());
  std::vector<std::size_t> kinds;
  while (auto command = receiver.try_recv()) {
    kinds.push_back(command->index());
    if (auto* link = std::get_if<UpdateLink>(&*command)) {
      EXPECT_FALSE(link->module_type.has_value());
      EXPECT_EQ(link->module_id, "m");
    }
    if (auto* tmpl = std::get_if<UpdateTemplate>(&*command)) {
      EXPECT_FALSE(tmpl->summary_template.has_value());
    }
    if (auto* captions = std::get_if<SetLiveCaptions>(&*command)) {
      EXPECT_TRUE(captions->enabled);
    }
  }
  // Variant indices in send order: Pause 0, Resume 1, SetLiveCaptions 4, UpdateLink 2,
  // UpdateTemplate 3. The link and template updates travel through the same channel.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 4, 2, 3}));
  EXPECT_EQ(recording_get_state(manager).state, "idle");
}

TEST_F(StopTest, NothingActive) {
  // With nothing active, the stop fails without logging anything.
  EXPECT_EQ(recording_stop(app(), manager).error(), "no active recording");
  EXPECT_TRUE(logs().empty());
}

}  // namespace
}  // namespace quorlin::recording::testing
