// The Secret Service store against a real keyring daemon. Runs inside the
// project's desktop session (private session bus, unlocked keyring); skips
// when started without a session bus.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "credential_vault/chunked_storage.h"
#include "platform/credstore/libsecret_credential_store.h"
#include "vault_fixture.h"

namespace quorlin {
namespace {

using platform::LibsecretCredentialStore;
using platform::RemoveOutcome;

// The secret of a read as text, or a marker for no entry or an error.
std::string text_of(const Result<std::optional<platform::SecretBytes>, platform::CredentialError>& read) {
  if (!read.ok()) return "<error>";
  return read.value() ? std::string(read.value()->view()) : std::string("<none>");
}

class LibsecretStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS unset); run the tests through "
                      "scripts/desktop-session.sh to use a real keyring daemon";
    }
    // Tests run in parallel processes against one daemon, and never touch
    // the application's own entries: each gets its own service.
    std::random_device rd;
    identifier_ = fmt::format("com.quorlin.test.{}.{:08x}", ::getpid(), rd());
    service_ = identifier_ + ".credentials";
  }

  std::string identifier_;
  std::string service_;
  LibsecretCredentialStore store_;
};

TEST_F(LibsecretStore, EntryRoundTripOverwriteDeleteNotFound) {
  auto missing = store_.read(service_, "entry");
  ASSERT_TRUE(missing.ok()) << platform::credential_error_message(missing.error());
  EXPECT_FALSE(missing.value().has_value());

  // Binary secret at the size limit: every byte value, a cut UTF-8 sequence, NUL.
  std::vector<std::uint8_t> secret(2560);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 13);
  secret[0] = 0xE2;
  secret[1] = 0x82;
  ASSERT_TRUE(store_.write(service_, "entry", secret).ok());
  auto back = store_.read(service_, "entry");
  ASSERT_TRUE(back.ok() && back.value().has_value());
  EXPECT_TRUE(platform::bytes_equal(back.value()->bytes(), secret));

  const std::vector<std::uint8_t> replacement = {'n', 'e', 'w'};
  ASSERT_TRUE(store_.write(service_, "entry", replacement).ok());
  EXPECT_EQ(text_of(store_.read(service_, "entry")), "new");
  // The same user name under another service is another entry.
  EXPECT_FALSE(store_.read(service_ + ".other", "entry").value().has_value());

  auto removed = store_.remove(service_, "entry");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed.value(), RemoveOutcome::kRemoved);
  EXPECT_FALSE(store_.read(service_, "entry").value().has_value());
  auto again = store_.remove(service_, "entry");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), RemoveOutcome::kNotFound);
}

TEST_F(LibsecretStore, ChunkedVaultWriteReadOverwrite) {
  std::vector<std::uint8_t> first(4100);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::vector<std::uint8_t> second(10, 0x42);
  const std::string rev1 = "0f0f0f0f-1111-4111-8111-111111111111";
  const std::string rev2 = "0f0f0f0f-2222-4222-8222-222222222222";

  ASSERT_TRUE(vault::write_vault(store_, service_, std::nullopt, rev1, first, false).ok());
  auto read = vault::read_vault(store_, service_);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(read.value().has_value());
  EXPECT_EQ(read.value()->revision, rev1);
  EXPECT_TRUE(platform::bytes_equal(read.value()->payload.bytes(), first));

  EXPECT_EQ(vault::write_vault(store_, service_, std::nullopt, rev2, second, false).error(),
            "Credentials changed in another window; retry the operation");
  ASSERT_TRUE(vault::write_vault(store_, service_, rev1, rev2, second, true).ok());
  read = vault::read_vault(store_, service_);
  ASSERT_TRUE(read.ok() && read.value().has_value());
  EXPECT_EQ(read.value()->revision, rev2);
  EXPECT_TRUE(platform::bytes_equal(read.value()->payload.bytes(), second));
  EXPECT_EQ(text_of(store_.read(service_, vault::VAULT_MANIFEST_ENTRY)), "v3:" + rev2 + ":1");
  // Old chunks are gone.
  EXPECT_FALSE(store_.read(service_, vault::vault_chunk_entry_name(rev1, 2)).value().has_value());

  for (const auto& user : {std::string(vault::VAULT_MANIFEST_ENTRY), vault::vault_chunk_entry_name(rev2, 0)}) {
    EXPECT_TRUE(store_.remove(service_, user).ok());
  }
}

// The vault commands over the real store: write, read back, conflict,
// overwrite (old chunks deleted), account removal.
TEST_F(LibsecretStore, VaultCommands) {
  vault::testing::VaultFixture f(&store_);
  f.identifier = identifier_;
  const std::string family = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  const std::string operation = "0f0e0d0c-0b0a-4909-8807-060504030201";
  nlohmann::json record = {{"id", "a"}, {"userId", "a"}, {"verifiedUserId", "a"}, {"loginFamilyId", family},
                           {"blob", std::string(5000, 'x')}};
  const nlohmann::json data = {{"auth_tokens", nullptr},
                               {"auth_accounts", {{"a", record}}},
                               {"auth_active_account_id", "a"}};

  auto empty = f.read();
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty.value()["revision"].is_null());

  auto first = f.write(std::nullopt, data);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string rev1 = first.value()["revision"].get<std::string>();
  EXPECT_EQ(f.read().value(), first.value());
  EXPECT_TRUE(store_.read(service_, vault::vault_chunk_entry_name(rev1, 2)).value().has_value());

  EXPECT_EQ(f.write(std::nullopt, data).error(), "Credentials changed in another window; retry the operation");

  auto started = f.begin(rev1, "a", family, operation);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string rev2 = started.value()["snapshot"]["revision"].get<std::string>();
  EXPECT_FALSE(store_.read(service_, vault::vault_chunk_entry_name(rev1, 0)).value().has_value());
  EXPECT_EQ(text_of(store_.read(service_, vault::VAULT_MANIFEST_ENTRY)), "v3:" + rev2 + ":1");

  auto done = f.complete(operation);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done.value()["pendingAccountRemovals"], nlohmann::json::array());
  EXPECT_EQ(f.read().value(), done.value());
  // Sign-in: session, account; removal begun: session, account, removals; completed: removals.
  EXPECT_EQ(f.events.size(), 6u);

  // Leave nothing behind in the keyring.
  auto stored = vault::parse_vault_manifest(text_of(store_.read(service_, vault::VAULT_MANIFEST_ENTRY)));
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(store_.remove(service_, vault::vault_chunk_entry_name(stored->revision, 0)).ok());
  EXPECT_TRUE(store_.remove(service_, vault::VAULT_MANIFEST_ENTRY).ok());
}

}  // namespace
}  // namespace quorlin
