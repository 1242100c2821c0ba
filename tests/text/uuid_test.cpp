// Random UUID text and UUID checks.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "util/uuid.h"

namespace quorlin {
namespace {

// Draws 10000 UUIDs. Index 14 must be the version digit '4' and index 19 one of 8, 9, a or b. A
// set of 10000 proves there were no duplicates.
TEST(Uuid, NewV4IsCanonicalVersion4AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string u = new_uuid_v4();
    ASSERT_TRUE(is_canonical_uuid(u)) << u;
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(Uuid, TextChecks) {
  struct Case {
    const char* text;
    bool any_case;
    bool canonical;
  };
  // is_uuid accepts either case, while is_canonical_uuid accepts only the 36-character lower-case
  // hyphenated form. Wrong length, braces, missing or moved hyphens, a non-hex digit or a URN
  // prefix fail both, and the all-zero UUID passes both.
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true, true},
      {"00000000-0000-0000-0000-000000000000", true, true},
      {"123E4567-E89B-12D3-A456-426614174000", true, false},
      {"123e4567-e89b-12d3-a456-42661417400", false, false},     // 35 characters
      {"123e4567-e89b-12d3-a456-4266141740000", false, false},   // 37
      {"{123e4567-e89b-12d3-a456-426614174000}", false, false},  // braces
      {"123e4567e89b12d3a456426614174000", false, false},        // no hyphens
      {"123e4567-e89b-12d3-a456_426614174000", false, false},
      {"123e4567-e89b-12d3-a4564-26614174000", false, false},    // hyphen moved
      {"g23e4567-e89b-12d3-a456-426614174000", false, false},
      {"urn:uuid:123e4567-e89b-12d3-a456-4266", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_uuid(c.text), c.any_case);
    EXPECT_EQ(is_canonical_uuid(c.text), c.canonical);
  }
}

}  // namespace
}  // namespace quorlin
