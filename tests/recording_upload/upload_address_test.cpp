/*
 * Runs a table through check_upload_address in both modes: allow_non_production false and true.
 * The result is either the normalised base, without a trailing slash, or the refusal text.
 * Surrounding spaces are trimmed, scheme and host are lowercased, the default port is dropped, and
 * 127.1 becomes 127.0.0.1. Any path, query, fragment, user info or other port is refused.
 * Development mode additionally allows the development host over https and loopback names over
 * http or https with any port, but not the IPv6 loopback.
 */
#include <gtest/gtest.h>

#include "recording/upload_address.h"

namespace quorlin::recording {
namespace {

struct AddressCase {
  const char* address;
  const char* production;   // the answer with allow_non_production false
  const char* development;  // and true
};

// kRefused answers an address that parses but is not allowed. kInvalid answers text that does not
// parse as an absolute address at all, such as a bare host or a path.
constexpr const char* kRefused = "Recordings can only upload to the Quorlin API";
constexpr const char* kInvalid = "Invalid API address";

TEST(CheckUploadAddress, Table) {
  const AddressCase cases[] = {
      {"https://api.quorlin.app/", "https://api.quorlin.app", "https://api.quorlin.app"},
      {"https://api.quorlin.app", "https://api.quorlin.app", "https://api.quorlin.app"},
      {"https://api.quorlin.app:443/", "https://api.quorlin.app", "https://api.quorlin.app"},
      {"  https://API.Quorlin.app/ ", "https://api.quorlin.app", "https://api.quorlin.app"},
      {"https://api.quorlin.app:8443/", kRefused, kRefused},
      {"http://api.quorlin.app/", kRefused, kRefused},
      {"https://api.quorlin.app/v1", kRefused, kRefused},
      {"https://api.quorlin.app/?", kRefused, kRefused},
      {"https://api.quorlin.app/?a=1", kRefused, kRefused},
      {"https://api.quorlin.app/#", kRefused, kRefused},
      {"https://user@api.quorlin.app/", kRefused, kRefused},
      {"https://:pw@api.quorlin.app/", kRefused, kRefused},
      {"https://api.quorlin.app.evil.test/", kRefused, kRefused},
      {"https://api.quorlin.dev/", kRefused, "https://api.quorlin.dev"},
      {"https://api.quorlin.dev:444/", kRefused, kRefused},
      {"http://api.quorlin.dev/", kRefused, kRefused},
      {"http://localhost:3000", kRefused, "http://localhost:3000"},
      {"HTTP://LOCALHOST:3000/", kRefused, "http://localhost:3000"},
      {"https://127.0.0.1/", kRefused, "https://127.0.0.1"},
      {"http://127.1:8080/", kRefused, "http://127.0.0.1:8080"},
      {"http://[::1]:3000/", kRefused, kRefused},
      {"ftp://localhost/", kRefused, kRefused},
      {"ws://localhost/", kRefused, kRefused},
      {"wss://localhost/", kRefused, kRefused},
      {"http://localhost:3000/api", kRefused, kRefused},
      {"mailto:someone@api.quorlin.app", kRefused, kRefused},
      {"", kInvalid, kInvalid},
      {"api.quorlin.app", kInvalid, kInvalid},
      {"/meeting-recordings", kInvalid, kInvalid},
  };
  for (const auto& c : cases) {
    for (bool dev : {false, true}) {
      auto r = check_upload_address(c.address, dev);
      // got holds either the accepted address or the error text, so a single expected column
      // covers both outcomes.
      std::string got = r ? *r : r.error();
      EXPECT_EQ(got, dev ? c.development : c.production) << c.address << (dev ? " (development)" : "");
    }
  }
}

}  // namespace
}  // namespace quorlin::recording
