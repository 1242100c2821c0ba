#include "recording/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_fixture.h"

namespace quorlin::recording::testing {
namespace {

using StoreTest = RecordingFixture;

TEST_F(StoreTest, RecordingIdRuleRefusesBeforeTouchingTheDisk) {
  const std::vector<std::string> refused = {
      "11111111-1111-4111-8111-11111111111A",
      "{11111111-1111-4111-8111-111111111111}",
      "urn:uuid:11111111-1111-4111-8111-111111111111",
      "../x",
      "11111111111141118111111111111111",
      "",
      "11111111-1111-4111-8111-1111111111111",
      "11111111-1111-4111-8111_111111111111",
  };
  for (const std::string& id : refused) {
    auto dir = recording_dir(app(), id);
    ASSERT_FALSE(dir.ok()) << id;
    EXPECT_EQ(dir.error(), "invalid recording id") << id;
    auto deleted = delete_recording(app(), id);
    ASSERT_FALSE(deleted.ok()) << id;
    EXPECT_EQ(deleted.error(), "invalid recording id") << id;
  }
  EXPECT_FALSE(fs::exists(root_.path() / "data")) << "nothing is created for a refused id";

  auto ok = recording_dir(app(), "00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, recordings() / "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(fs::is_directory(recordings()));
  EXPECT_FALSE(fs::exists(*ok)) << "the recording's own folder is not created";
}

TEST_F(StoreTest, RecordingsDirCreationFailure) {
  fs::create_directories(root_.path() / "data");
  write_file(recordings(), "a file in the way");
  auto dir = recordings_dir(app());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().rfind("failed to create recordings dir: ", 0), 0u) << dir.error();
  EXPECT_EQ(recording_dir(app(), kId1).error(), dir.error());
}

}  // namespace
}  // namespace quorlin::recording::testing
