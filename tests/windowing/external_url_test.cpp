#include <string>

#include <gtest/gtest.h>

#include "desktop/external_url.h"

using quorlin::desktop::validate_external_url;

namespace {

struct ExternalUrlCase {
  const char* input;
  const char* href;   // admitted: the parsed URL
  const char* error;  // refused: the message
};

}  // namespace

TEST(ExternalUrlTest, AdmitsOnlyPlainWebLinks) {
  const ExternalUrlCase cases[] = {
      {"https://Docs.Example.COM:8443/a/b?q=1#frag", "https://docs.example.com:8443/a/b?q=1#frag", nullptr},
      {"HTTPS://example.com", "https://example.com/", nullptr},
      {"  http://127.0.0.1:8080/x \n", "http://127.0.0.1:8080/x", nullptr},
      {"https://[::1]/", "https://[::1]/", nullptr},
      {"https://bücher.example/", "https://xn--bcher-kva.example/", nullptr},
      // An ASCII label that is not valid Punycode stands for itself.
      {"http://a.b.c.XN--pokxncvks", "http://a.b.c.xn--pokxncvks/", nullptr},
      {"https://xn--a.example/p", "https://xn--a.example/p", nullptr},
      {"https://a<b.example/", nullptr, "Invalid external URL"},
      {"mailto:team@example.com", nullptr, "Only HTTP(S) links may open externally"},
      {"file:///etc/passwd", nullptr, "Only HTTP(S) links may open externally"},
      {"quorlin://auth?x=1", nullptr, "Only HTTP(S) links may open externally"},
      {"ftp://files.example.com/x", nullptr, "Only HTTP(S) links may open externally"},
      {"javascript:alert(1)", nullptr, "Only HTTP(S) links may open externally"},
      {"https://user@example.com/", nullptr, "Only HTTP(S) links may open externally"},
      {"https://user:secret@example.com/", nullptr, "Only HTTP(S) links may open externally"},
      {"https://:secret@example.com/", nullptr, "Only HTTP(S) links may open externally"},
      {"notes/abc", nullptr, "Invalid external URL"},
      {"/relative", nullptr, "Invalid external URL"},
      {"", nullptr, "Invalid external URL"},
      {"https://", nullptr, "Invalid external URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = validate_external_url(c.input);
    if (c.href != nullptr) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->href(), c.href);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}
