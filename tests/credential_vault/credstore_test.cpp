// The credential store facility: limits and error kinds applied in front of
// every backend, and the in-memory store's faults and counters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/credstore/memory_credential_store.h"

namespace quorlin::platform {
namespace {

// Copies the characters of the view into a byte vector one for one, with no terminating zero
// added.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<std::uint8_t> filled(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // The cast keeps i * 7 + 3 modulo 256, so i = 0 gives 3, i = 1 gives 10 and i = 37 gives 262 -
  // 256 = 6; the varying pattern makes a shifted or truncated round trip show up as a mismatch.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

// The secret of a read as text, or a marker for no entry or an error.
std::string text_of(const Result<std::optional<platform::SecretBytes>, platform::CredentialError>& read) {
  // An error of any kind maps to the same marker, so callers that need the error kind must check
  // it separately.
  if (!read.ok()) return "<error>";
  return read.value() ? std::string(read.value()->view()) : std::string("<none>");
}

constexpr std::string_view kService = "com.quorlin.app.credentials";

TEST(CredentialStore, ErrorTexts) {
  EXPECT_EQ(credential_error_message(CredentialError::kUnavailable), "Credential vault unavailable");
  EXPECT_EQ(credential_error_message(CredentialError::kReadFailed), "Credential vault is locked or unavailable");
  EXPECT_EQ(credential_error_message(CredentialError::kWriteFailed), "Unable to save credentials in the OS vault");
  EXPECT_EQ(credential_error_message(CredentialError::kRemoveFailed),
            "Unable to remove credentials from the OS vault");
  // The target name is the user name, a dot, then the service.
  EXPECT_EQ(credential_target_name(kService, "auth-v2-head"), "auth-v2-head.com.quorlin.app.credentials");
}

TEST(CredentialStore, NameLimitsAreCheckedBeforeTheBackend) {
  struct Case {
    std::string service;
    std::string user;
    bool addressable;
  };
  // 32765 's' characters plus "u" and "." make a 32767-byte target, the largest accepted; the case
  // below adds one more 's' for 32768 bytes, which is refused.
  const std::string long_service(32767 - 2, 's');  // target "u" + "." + service = 32767 bytes
  // User names of up to 513 bytes pass and 514 fail; an embedded NUL or a lone UTF-8 lead byte
  // makes a name unaddressable whatever its length.
  const std::vector<Case> cases = {
      {std::string(kService), std::string(513, 'u'), true},
      {std::string(kService), std::string(514, 'u'), false},
      {long_service, "u", true},
      {long_service + "s", "u", false},
      {std::string(kService), std::string("a\0b", 3), false},
      {std::string(kService), "\xC3", false},  // cut UTF-8 sequence in a name
  };
  for (const auto& c : cases) {
    // A fresh store for each case keeps the counters limited to this case's three calls.
    MemoryCredentialStore store;
    const auto secret = bytes_of("x");
    auto w = store.write(c.service, c.user, secret);
    auto r = store.read(c.service, c.user);
    auto d = store.remove(c.service, c.user);
    // For the two long-service cases the trace shows 1, the length of "u".
    SCOPED_TRACE(c.user.size());
    if (c.addressable) {
      EXPECT_TRUE(w.ok());
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(r.value().has_value());
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(d.value(), RemoveOutcome::kRemoved);
      // One write, one read and one remove each reached the store.
      EXPECT_EQ(store.counts().total(), 3u);
    } else {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error(), CredentialError::kUnavailable);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), CredentialError::kUnavailable);
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error(), CredentialError::kUnavailable);
      // Nothing was counted: refused names are rejected before the store, and all three operations
      // report kUnavailable rather than their own failure kinds.
      EXPECT_EQ(store.counts().total(), 0u);
    }
  }
}

TEST(CredentialStore, SecretLimitAndBinaryRoundTrip) {
  MemoryCredentialStore store;
  EXPECT_TRUE(store.write(kService, "max", filled(2560)).ok());
  auto over = store.write(kService, "over", filled(2561));
  ASSERT_FALSE(over.ok());
  // An oversized secret reports kWriteFailed, unlike an unaddressable name, which reports
  // kUnavailable.
  EXPECT_EQ(over.error(), CredentialError::kWriteFailed);
  EXPECT_EQ(store.counts().writes, 1u);  // the oversized secret never reached the store
  EXPECT_FALSE(store.peek(kService, "over"));

  // Bytes that are not text: a cut UTF-8 sequence, NUL, 0xFF.
  const std::vector<std::uint8_t> odd = {0xE2, 0x82, 0x00, 0xFF, 0x41};
  ASSERT_TRUE(store.write(kService, "odd", odd).ok());
  auto back = store.read(kService, "odd");
  ASSERT_TRUE(back.ok() && back.value());
  // The bytes are compared directly because they are not valid text.
  EXPECT_TRUE(bytes_equal(back.value()->bytes(), odd));

  // A write replaces an entry of the same name.
  ASSERT_TRUE(store.write(kService, "odd", bytes_of("new")).ok());
  EXPECT_EQ(text_of(store.read(kService, "odd")), "new");
  // Same user name under another service is another entry.
  EXPECT_FALSE(store.read("other.service", "odd").value().has_value());
}

TEST(CredentialStore, NotFoundIsNotAFailure) {
  MemoryCredentialStore store;
  auto r = store.read(kService, "missing");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().has_value());
  auto d = store.remove(kService, "missing");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value(), RemoveOutcome::kNotFound);
}

TEST(MemoryCredentialStore, FaultsByEntryAndByCall) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.write(kService, "a", bytes_of("alpha")).ok());
  ASSERT_TRUE(store.write(kService, "b", bytes_of("beta")).ok());

  // Per entry: only reads of "b" fail, twice.
  store.inject({CredentialOp::kRead, "b", CredentialFault::kFail, 0, 2});
  // The fault names "b", so reads of "a" are not affected by it.
  EXPECT_TRUE(store.read(kService, "a").ok());
  EXPECT_EQ(store.read(kService, "b").error(), CredentialError::kReadFailed);
  EXPECT_EQ(store.read(kService, "b").error(), CredentialError::kReadFailed);
  // The fault's count of two is used up, so the third read succeeds.
  EXPECT_TRUE(store.read(kService, "b").ok());

  // Per call: the second write from now, whatever entry, fails.
  store.inject({CredentialOp::kWrite, "", CredentialFault::kFail, 1, 1});
  // The skip count of 1 lets this first write through; the empty user name makes the fault apply
  // to a write of any entry.
  EXPECT_TRUE(store.write(kService, "c", bytes_of("1")).ok());
  EXPECT_EQ(store.write(kService, "a", bytes_of("2")).error(), CredentialError::kWriteFailed);
  // The failed write left the earlier value in place; value_or supplies a marker that would fail
  // the comparison if the entry were gone.
  EXPECT_EQ(store.peek(kService, "a").value_or(SecretBytes("<none>")).view(), "alpha");  // untouched
  EXPECT_TRUE(store.write(kService, "d", bytes_of("3")).ok());

  // Altered and missing reads; a missing write; a remove that fails.
  store.inject({CredentialOp::kRead, "a", CredentialFault::kAlter, 0, 1});
  EXPECT_EQ(text_of(store.read(kService, "a")), "alph`");
  store.inject({CredentialOp::kRead, "a", CredentialFault::kMissing, 0, 1});
  // A kMissing read fault reports success with no entry rather than an error.
  EXPECT_FALSE(store.read(kService, "a").value().has_value());
  store.inject({CredentialOp::kWrite, "e", CredentialFault::kMissing, 0, 1});
  // A kMissing write fault reports success but stores nothing, which peek then shows.
  EXPECT_TRUE(store.write(kService, "e", bytes_of("x")).ok());
  EXPECT_FALSE(store.peek(kService, "e"));
  store.inject({CredentialOp::kRemove, "a", CredentialFault::kFail, 0, 1});
  EXPECT_EQ(store.remove(kService, "a").error(), CredentialError::kRemoveFailed);
  // The failed remove kept the entry.
  EXPECT_TRUE(store.peek(kService, "a"));

  store.clear_faults();
  // While locked, each operation fails with its own failure kind.
  store.set_locked(true);
  EXPECT_EQ(store.read(kService, "a").error(), CredentialError::kReadFailed);
  EXPECT_EQ(store.write(kService, "a", bytes_of("z")).error(), CredentialError::kWriteFailed);
  EXPECT_EQ(store.remove(kService, "a").error(), CredentialError::kRemoveFailed);
  store.set_locked(false);
  // Unlocking restores access, and the value is unchanged because every write to "a" since the
  // first one failed.
  EXPECT_EQ(text_of(store.read(kService, "a")), "alpha");
}

TEST(SecretBytes, CopiesAndGrowthKeepContent) {
  SecretBytes s;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    // Three hundred single-byte appends check that growing the buffer keeps the earlier bytes.
    s.append(&c, 1);
    expected.push_back(c);
  }
  SecretBytes copy = s;
  EXPECT_EQ(copy.view(), expected);
  SecretBytes moved = std::move(copy);
  EXPECT_EQ(moved, s);
  // The test relies on a move leaving the source SecretBytes empty.
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)
  s.clear();
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace quorlin::platform
