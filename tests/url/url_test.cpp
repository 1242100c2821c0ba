// Cases worked out by hand from the URL Standard's parser rules.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/url.h"

namespace quorlin::url {
namespace {

struct HrefCase {
  const char* input;
  const char* base;  // nullptr: none
  const char* href;  // nullptr: failure
};

void expect_href(const HrefCase& c) {
  const auto url = c.base ? Url::parse(c.input, std::string_view(c.base)) : Url::parse(c.input);
  const std::string where = std::string("input ") + c.input + (c.base ? std::string(" base ") + c.base : "");
  if (c.href == nullptr) {
    EXPECT_FALSE(url.has_value()) << where << " gave " << url->href();
  } else {
    ASSERT_TRUE(url.has_value()) << where;
    EXPECT_EQ(url->href(), c.href) << where;
  }
}

TEST(UrlParse, SchemesAndAuthorities) {
  const HrefCase cases[] = {
      {"HTTPS://User:Pw@EXAMPLE.com:443/A?B#C", nullptr, "https://User:Pw@example.com/A?B#C"},
      {"https://example.com", nullptr, "https://example.com/"},
      {"http:example.com/x", nullptr, "http://example.com/x"},       // special: slashes optional
      {"https:\\\\example.com\\a", nullptr, "https://example.com/a"},  // backslash = slash
      {"https:///example.com", nullptr, "https://example.com/"},
      {"https://", nullptr, nullptr},
      {"https://user@", nullptr, nullptr},
      {"https://user:pw@/x", nullptr, nullptr},
      {"https://@example.com/", nullptr, "https://example.com/"},
      {"https://a@b@example.com/", nullptr, "https://a%40b@example.com/"},
      {"https://a:b:c@example.com/", nullptr, "https://a:b%3Ac@example.com/"},
      {"https://u s:p\"w@example.com/", nullptr, "https://u%20s:p%22w@example.com/"},
      {"foo://host", nullptr, "foo://host"},
      {"foo://", nullptr, "foo://"},
      {"foo:", nullptr, "foo:"},
      {"foo:/x", nullptr, "foo:/x"},
      {"quorlin://localhost/", nullptr, "quorlin://localhost/"},
      {"QUORLIN://LocalHost/P", nullptr, "quorlin://LocalHost/P"},  // opaque host keeps case
      {"1a:b", nullptr, nullptr},                                    // scheme must start with a letter
      {"a1+-.:b", nullptr, "a1+-.:b"},
      {"", nullptr, nullptr},
      {"no scheme", nullptr, nullptr},
  };
  for (const auto& c : cases) expect_href(c);
}

TEST(UrlParse, WhitespaceAndControls) {
  const HrefCase cases[] = {
      {"\x01 https://example.com/ \x1f", nullptr, "https://example.com/"},
      {"ht\ttp://exa\nmple.com/a\rb", nullptr, "http://example.com/ab"},
      {"https://example.com/a b", nullptr, "https://example.com/a%20b"},
      {"https://exa mple.com/", nullptr, nullptr},
      {"java\tscript:alert(1)", nullptr, "javascript:alert(1)"},
      {"https://example.com/\x7f", nullptr, "https://example.com/%7F"},
  };
  for (const auto& c : cases) expect_href(c);
}

TEST(UrlParse, Ipv4Forms) {
  const HrefCase cases[] = {
      {"http://127.1/", nullptr, "http://127.0.0.1/"},
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
      {"http://2130706433/", nullptr, "http://127.0.0.1/"},
      {"http://0x7F000001./", nullptr, "http://127.0.0.1/"},
      {"http://4294967295/", nullptr, "http://255.255.255.255/"},
      {"http://4294967296/", nullptr, nullptr},
      {"http://999999999999/", nullptr, nullptr},
      {"http://1.2.3.4.5/", nullptr, nullptr},  // ends in a number, five parts
      {"http://1.2.3.4.5.com/", nullptr, "http://1.2.3.4.5.com/"},
      {"http://256.1/", nullptr, nullptr},
      {"http://1.16777215/", nullptr, "http://1.255.255.255/"},
      {"http://1.16777216/", nullptr, nullptr},
      {"http://09/", nullptr, nullptr},   // not octal, all digits: still an IPv4 attempt
      {"http://0x/", nullptr, "http://0.0.0.0/"},
      {"http://foo.0x/", nullptr, nullptr},
      {"http://foo.0xg/", nullptr, "http://foo.0xg/"},
      {"http://%30x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.1/", nullptr, "http://127.0.0.1/"},  // fullwidth digits
      {"foo://127.1/", nullptr, "foo://127.1/"},  // opaque hosts are not IPv4
  };
  for (const auto& c : cases) expect_href(c);
}

TEST(UrlParse, Ipv6) {
  const HrefCase cases[] = {
      {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},  // longest run wins
      {"http://[1:0:0:2:0:0:3:4]/", nullptr, "http://[1::2:0:0:3:4]/"},  // first of equal runs
      {"http://[1:0:2:0:3:0:4:0]/", nullptr, "http://[1:0:2:0:3:0:4:0]/"},  // single zeros stay
      {"http://[ABCD::00EF]/", nullptr, "http://[abcd::ef]/"},
      {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
      {"http://[::]/", nullptr, "http://[::]/"},
      {"http://[::1]:8080/", nullptr, "http://[::1]:8080/"},
      {"http://[::1.2.3]/", nullptr, nullptr},
      {"http://[::01.2.3.4]/", nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
      {"http://[1::2::3]/", nullptr, nullptr},
      {"http://[:1]/", nullptr, nullptr},
      {"http://[::1/", nullptr, nullptr},
      {"http://[::1]x/", nullptr, nullptr},
      {"http://[12345::]/", nullptr, nullptr},
      {"foo://[::1]/", nullptr, "foo://[::1]/"},
      {"foo://[x]/", nullptr, nullptr},
  };
  for (const auto& c : cases) expect_href(c);
}

TEST(UrlParse, DomainsThroughIdna) {
  const HrefCase cases[] = {
      {"http://EXAMPLE.com./", nullptr, "http://example.com./"},
      {"http://stra\xc3\x9f" "e.de/", nullptr, "http://xn--strae-oqa.de/"},  // ß kept (nontransitional)
      {"http://\xce\x91\xce\x92\xce\x93.gr/", nullptr, "http://xn--mxacd.gr/"},  // ΑΒΓ lowercased
      {"http://\xf0\x9f\x92\xa9.la/", nullptr, "http://xn--ls8h.la/"},
      {"http://XN--LS8H.la/", nullptr, "http://xn--ls8h.la/"},
      {"http://%E2%98%83.net/", nullptr, "http://xn--n3h.net/"},  // percent-decoded first
      {"http://a\xe3\x80\x82" "b/", nullptr, "http://a.b/"},        // ideographic full stop
      {"http://-a-.b--c/", nullptr, "http://-a-.b--c/"},              // CheckHyphens off
      {"http://a..b/", nullptr, "http://a..b/"},                      // VerifyDnsLength off
      {"http://x_y*z.example/", nullptr, "http://x_y*z.example/"},    // STD3 rules off
      {"http://%C2%AD/", nullptr, nullptr},                           // maps to nothing: empty
      {"http://xn--a/", nullptr, "http://xn--a/"},                    // bad punycode, but ASCII
      {"http://a\xe2\x80\x8d" "b/", nullptr, nullptr},                // ZWJ outside its context
      {"http://%ff.com/", nullptr, nullptr},                          // not UTF-8: U+FFFD
      {"http://a%25b/", nullptr, nullptr},                            // '%' after decoding
      {"http://a%2Fb/", nullptr, nullptr},
      {"http://a<b/", nullptr, nullptr},
      {"http://a^b/", nullptr, nullptr},
      {"http://a%7Fb/", nullptr, nullptr},
      {"http://\xef\xbc\x8f" "x/", nullptr, nullptr},  // fullwidth solidus maps to '/'
      {"foo://a%25b/", nullptr, "foo://a%25b/"},       // opaque: no decoding, '%' allowed
      {"foo://\xc3\x9f/", nullptr, "foo://%C3%9F/"},
      {"foo://a b/", nullptr, nullptr},
      {"foo://a^b/", nullptr, nullptr},
  };
  for (const auto& c : cases) expect_href(c);
}

// A domain that is all ASCII (after percent-decoding), holds no forbidden
// domain code point and that ToASCII refuses is used lowercased; what ends in
// a number is still read as IPv4.
TEST(UrlParse, AsciiDomainsThatToAsciiRefusesStandForThemselves) {
  const struct {
    const char* input;
    const char* href;        // nullptr: failure
    ParseError error;        // of a failure
    HostType type;           // of a success
  } cases[] = {
      {"http://a.b.c.XN--pokxncvks", "http://a.b.c.xn--pokxncvks/", {}, HostType::kDomain},
      {"http://10.0.0.xN--pokxncvks", "http://10.0.0.xn--pokxncvks/", {}, HostType::kDomain},
      {"http://XN--A.COM./", "http://xn--a.com./", {}, HostType::kDomain},
      {"http://%58n--%41/", "http://xn--a/", {}, HostType::kDomain},           // decoded first
      {"http://xn--a.xn--ls8h/", "http://xn--a.xn--ls8h/", {}, HostType::kDomain},  // whole domain kept
      {"http://xn--4db.1a/", "http://xn--4db.1a/", {}, HostType::kDomain},     // Bidi rule broken in ASCII
      {"https://xn--:8443/p", "https://xn--:8443/p", {}, HostType::kDomain},
      {"file://XN--A/p", "file://xn--a/p", {}, HostType::kDomain},
      // Still failures: a last label that is a number makes it IPv4, which it is not.
      {"http://xn--pokxncvks.1/", nullptr, ParseError::kIpv4Invalid, {}},
      {"http://xn--a.0x10./", nullptr, ParseError::kIpv4Invalid, {}},
      // A forbidden domain code point, raw or percent-decoded.
      {"http://xn--a%25/", nullptr, ParseError::kDomainToAscii, {}},
      {"http://xn--a%7F.com/", nullptr, ParseError::kDomainToAscii, {}},
      {"http://xn--a%2Fb/", nullptr, ParseError::kDomainToAscii, {}},
      {"http://xn--a^b/", nullptr, ParseError::kDomainToAscii, {}},
      // Non-ASCII input that ToASCII refuses, raw or percent-encoded.
      {"http://xn--a.\xc3\xa9/", nullptr, ParseError::kDomainToAscii, {}},
      {"http://xn--a\xc2\xad/", nullptr, ParseError::kDomainToAscii, {}},
      {"http://xn--a%C2%AD/", nullptr, ParseError::kDomainToAscii, {}},
      {"http://xn--4db.1\xd7\x90/", nullptr, ParseError::kDomainToAscii, {}},
      {"http://a\xe2\x80\x8d" "b/", nullptr, ParseError::kDomainToAscii, {}},
  };
  for (const auto& c : cases) {
    ParseError error = ParseError::kNone;
    const auto url = Url::parse(c.input, nullptr, &error);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.input << " gave " << url->href();
      EXPECT_EQ(error, c.error) << c.input << ": " << to_string(error);
    } else {
      ASSERT_TRUE(url.has_value()) << c.input << ": " << to_string(error);
      EXPECT_EQ(url->href(), c.href) << c.input;
      EXPECT_EQ(url->host_type(), c.type) << c.input;
    }
  }
}

TEST(UrlParse, Ports) {
  const HrefCase cases[] = {
      {"http://h:80/", nullptr, "http://h/"},
      {"http://h:0080/", nullptr, "http://h/"},
      {"https://h:80/", nullptr, "https://h:80/"},
      {"wss://h:443/", nullptr, "wss://h/"},
      {"ftp://h:21/", nullptr, "ftp://h/"},
      {"foo://h:80/", nullptr, "foo://h:80/"},
      {"http://h:65535/", nullptr, "http://h:65535/"},
      {"http://h:65536/", nullptr, nullptr},
      {"http://h:000000000000000000000000001/", nullptr, "http://h:1/"},
      {"http://h:99999999999999999999999/", nullptr, nullptr},
      {"http://h:/", nullptr, "http://h/"},
      {"http://h:1a/", nullptr, nullptr},
      {"http://h:-1/", nullptr, nullptr},
      {"http://:80/", nullptr, nullptr},
      {"file://h:80/", nullptr, nullptr},  // file hosts have no port
  };
  for (const auto& c : cases) expect_href(c);
}

TEST(UrlParse, PathsAndDotSegments) {
  const HrefCase cases[] = {
      {"http://h/a/./b/../c", nullptr, "http://h/a/c"},
      {"http://h/a/%2e/b/%2E%2e/c", nullptr, "http://h/a/c"},
      {"http://h/a/.%2E/../..", nullptr, "http://h/"},
      {"http://h/../../x", nullptr, "http://h/x"},
      {"http://h/a/..", nullptr, "http://h/"},
      {"http://h/a/.", nullptr, "http://h/a/"},
      {"http://h/a/..%2f", nullptr, "http://h/a/..%2f"},  // an encoded slash is no separator
      {"http://h/a\\..\\b", nullptr, "http://h/b"},
      {"foo://h/a\\..\\b", nullptr, "foo://h/a\\..\\b"},    // non-special: backslash is data
      {"http://h/\"<>`{} #", nullptr, "http://h/%22%3C%3E%60%7B%7D%20#"},
      {"http://h/^|[]", nullptr, "http://h/%5E|[]"},  // "^" is in the path percent-encode set
      {"http://example.com/a^b", nullptr, "http://example.com/a%5Eb"},
      {"foo://h/a^b", nullptr, "foo://h/a%5Eb"},
      {"http://h/a?b^c#d^e", nullptr, "http://h/a?b^c#d^e"},  // but not in the query or fragment sets
      {"http://h/\xc3\xa9", nullptr, "http://h/%C3%A9"},
      {"foo:/..//x", nullptr, "foo:/.//x"},  // "/." keeps "//x" from reading as a host
      {"foo:/a/../..", nullptr, "foo:/"},
      {"foo://h/..", nullptr, "foo://h/"},
  };
  for (const auto& c : cases) expect_href(c);
}

TEST(UrlParse, QueryAndFragment) {
  const HrefCase cases[] = {
      {"http://h/?a b'c\"<>", nullptr, "http://h/?a%20b%27c%22%3C%3E"},
      {"foo://h/?a b'c", nullptr, "foo://h/?a%20b'c"},  // "'" only encoded for special URLs
      {"http://h/?\xc3\xa9", nullptr, "http://h/?%C3%A9"},
      {"http://h/?a#b#c d`", nullptr, "http://h/?a#b#c%20d%60"},
      {"http://h/#\"<>'", nullptr, "http://h/#%22%3C%3E'"},
      {"http://h/?%zz", nullptr, "http://h/?%zz"},
  };
  for (const auto& c : cases) expect_href(c);
}

TEST(UrlParse, OpaquePaths) {
  const HrefCase cases[] = {
      {"data:text/plain,a b", nullptr, "data:text/plain,a b"},
      {"data:,\x01\xc3\xa9", nullptr, "data:,%01%C3%A9"},
      {"javascript:alert(1)//", nullptr, "javascript:alert(1)//"},
      {"mailto:a@b?subject=x y#z", nullptr, "mailto:a@b?subject=x%20y#z"},
      {"blob:https://h/uuid", nullptr, "blob:https://h/uuid"},
      {"quorlin:auth/callback?code=1", nullptr, "quorlin:auth/callback?code=1"},
      // A space right before "?" or "#" is written as "%20": an opaque path
      // never ends in a raw space. Other spaces stay.
      {"non-special:opaque  ?hi", nullptr, "non-special:opaque %20?hi"},
      {"non-special:opaque  #hi", nullptr, "non-special:opaque %20#hi"},
      {"non-special:a b ?x y#z", nullptr, "non-special:a b%20?x%20y#z"},
      {"non-special:a \t?x", nullptr, "non-special:a%20?x"},  // the tab is removed first
      {"non-special:a ", nullptr, "non-special:a"},          // trailing spaces of the input go first
      {"non-special:a  b", nullptr, "non-special:a  b"},
      {"#x", "non-special:a ?q", "non-special:a%20?q#x"},
  };
  for (const auto& c : cases) expect_href(c);
}

TEST(UrlParse, FileUrls) {
  const HrefCase cases[] = {
      {"file:///C:/a/../..", nullptr, "file:///C:/"},  // the drive letter is never popped
      {"file:///C|/x", nullptr, "file:///C:/x"},
      {"file://C:/x", nullptr, "file:///C:/x"},
      {"file:C:\\x\\y", nullptr, "file:///C:/x/y"},
      {"file://localhost/x", nullptr, "file:///x"},
      {"file://LocalHost/x", nullptr, "file:///x"},
      {"file://server/share", nullptr, "file://server/share"},
      {"file://server/C|/x", nullptr, "file://server/C:/x"},
      {"file:///CC:/x", nullptr, "file:///CC:/x"},
      {"file:", nullptr, "file:///"},
      {"file:x", nullptr, "file:///x"},
      {"file:///x/C|", nullptr, "file:///x/C|"},  // only the first segment becomes a drive
      {"file:///a/../C|", nullptr, "file:///C:"},
      {"file:////x", nullptr, "file:////x"},
      {"x", "file:///C:/a/b", "file:///C:/a/x"},
      {"/x", "file:///C:/a/b", "file:///C:/x"},    // absolute path keeps the base drive
      {"/D:/x", "file:///C:/a/b", "file:///D:/x"},
      {"D|/x", "file:///C:/a/b", "file:///D:/x"},
      {"../../..", "file:///C:/a/b", "file:///C:/"},
      {"//h/x", "file:///C:/a/b", "file://h/x"},
      {"?q", "file://h/a?p#f", "file://h/a?q"},
      {"", "file://h/a?p#f", "file://h/a?p"},
  };
  for (const auto& c : cases) expect_href(c);
}

TEST(UrlParse, RelativeResolution) {
  const char* base = "https://u:p@h.example:8443/a/b/c?q#f";
  const HrefCase cases[] = {
      {"d", base, "https://u:p@h.example:8443/a/b/d"},
      {"./d/", base, "https://u:p@h.example:8443/a/b/d/"},
      {"../d", base, "https://u:p@h.example:8443/a/d"},
      {"../../../../d", base, "https://u:p@h.example:8443/d"},
      {"/d", base, "https://u:p@h.example:8443/d"},
      {"\\d", base, "https://u:p@h.example:8443/d"},
      {"//other/d", base, "https://other/d"},
      {"\\\\other\\d", base, "https://other/d"},
      {"?x", base, "https://u:p@h.example:8443/a/b/c?x"},
      {"#x", base, "https://u:p@h.example:8443/a/b/c?q#x"},
      {"", base, "https://u:p@h.example:8443/a/b/c?q"},
      {"https:d", base, "https://u:p@h.example:8443/a/b/d"},  // same special scheme: relative
      {"http:d", base, "http://d/"},
      {"quorlin:x", base, "quorlin:x"},
      {"d", "foo://h/a/b", "foo://h/a/d"},
      {"\\d", "foo://h/a/b", "foo://h/a/\\d"},
      {"//x/y", "foo://h/a/b", "foo://x/y"},
      {"#x", "quorlin:opaque?q", "quorlin:opaque?q#x"},
      {"x", "quorlin:opaque", nullptr},
      {"?x", "quorlin:opaque", nullptr},
      {"x", "not a url", nullptr},  // base that does not parse
  };
  for (const auto& c : cases) expect_href(c);
}

TEST(UrlParse, BaseGivenAsUrlObject) {
  const auto base = Url::parse("quorlin://localhost/app/index.html?x#y");
  ASSERT_TRUE(base);
  const auto url = Url::parse("../img/a.png", &*base);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "quorlin://localhost/img/a.png");
  EXPECT_FALSE(Url::parse("rel", nullptr).has_value());
}

TEST(UrlParse, IllFormedUtf8IsReadAsReplacementCharacter) {
  const HrefCase cases[] = {
      {"https://h/\xff", nullptr, "https://h/%EF%BF%BD"},
      {"https://h/?\xc3", nullptr, "https://h/?%EF%BF%BD"},
      {"https://h/#\xe2\x82", nullptr, "https://h/#%EF%BF%BD"},          // one U+FFFD for the cut sequence
      {"https://h/\xed\xa0\x80", nullptr, "https://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // surrogate
      {"https://h\xff/", nullptr, nullptr},
      {"foo://h\xff/", nullptr, "foo://h%EF%BF%BD/"},
  };
  for (const auto& c : cases) expect_href(c);
}

TEST(UrlParse, FailureReasons) {
  const struct {
    const char* input;
    ParseError error;
  } cases[] = {
      {"no-scheme", ParseError::kMissingSchemeNonRelativeUrl},
      {"https://", ParseError::kHostMissing},
      {"https://u@", ParseError::kHostMissing},
      {"foo://:1/", ParseError::kHostMissing},
      {"https://h:70000/", ParseError::kPortOutOfRange},
      {"https://h:7x/", ParseError::kPortInvalid},
      {"foo://a<b/", ParseError::kHostInvalidCodePoint},
      {"https://xn--a\xc2\xad/", ParseError::kDomainToAscii},
      {"https://%C2%AD/", ParseError::kDomainToAscii},
      {"https://a%25b/", ParseError::kDomainInvalidCodePoint},
      {"https://1.2.3.4.5/", ParseError::kIpv4Invalid},
      {"https://[::1/", ParseError::kIpv6Invalid},
  };
  for (const auto& c : cases) {
    ParseError error = ParseError::kNone;
    EXPECT_FALSE(Url::parse(c.input, nullptr, &error).has_value()) << c.input;
    EXPECT_EQ(error, c.error) << c.input << ": " << to_string(error);
  }
  ParseError error = ParseError::kHostMissing;
  EXPECT_TRUE(Url::parse("https://h/", nullptr, &error).has_value());
  EXPECT_EQ(error, ParseError::kNone);
}

TEST(UrlGetters, AllComponents) {
  const auto url = Url::parse("HTTPS://us%65r:p%40ss@Example.COM:8443/p/a%20th?q=1&r#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://us%65r:p%40ss@example.com:8443/p/a%20th?q=1&r#frag");
  EXPECT_EQ(url->protocol(), "https:");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "us%65r");
  EXPECT_EQ(url->password(), "p%40ss");
  EXPECT_EQ(url->host(), "example.com:8443");
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_EQ(url->port(), "8443");
  EXPECT_EQ(url->port_number(), std::optional<std::uint16_t>(8443));
  EXPECT_EQ(url->pathname(), "/p/a%20th");
  EXPECT_EQ(url->search(), "?q=1&r");
  EXPECT_EQ(url->hash(), "#frag");
  EXPECT_EQ(url->origin(), "https://example.com:8443");
  EXPECT_TRUE(url->is_special());
  EXPECT_TRUE(url->has_credentials());
  EXPECT_FALSE(url->has_opaque_path());
  EXPECT_EQ(url->host_type(), HostType::kDomain);

  const auto plain = Url::parse("http://[::1]/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->hostname(), "[::1]");
  EXPECT_EQ(plain->host(), "[::1]");
  EXPECT_EQ(plain->port(), "");
  EXPECT_EQ(plain->port_number(), std::nullopt);
  EXPECT_FALSE(plain->has_credentials());
  EXPECT_EQ(plain->host_type(), HostType::kIpv6);

  const auto password_only = Url::parse("https://:pw@h/");
  ASSERT_TRUE(password_only);
  EXPECT_TRUE(password_only->has_credentials());
  EXPECT_EQ(password_only->username(), "");
  EXPECT_EQ(password_only->password(), "pw");
}

TEST(UrlGetters, NullAndEmptyQueryAndFragment) {
  const struct {
    const char* input;
    std::optional<std::string_view> query, fragment;
  } cases[] = {
      {"https://h/", std::nullopt, std::nullopt},
      {"https://h/?", "", std::nullopt},
      {"https://h/#", std::nullopt, ""},
      {"https://h/?#", "", ""},
      {"https://h/?a#b", "a", "b"},
      {"quorlin:x?", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->query(), c.query) << c.input;
    EXPECT_EQ(url->fragment(), c.fragment) << c.input;
    // std::string(x).insert/append rather than `"?" + string`: g++ 12 warns a
    // false -Wrestrict on the latter at -O3 (GCC bug 105329).
    EXPECT_EQ(url->search(), c.query && !c.query->empty() ? std::string("?").append(*c.query) : "") << c.input;
    EXPECT_EQ(url->hash(), c.fragment && !c.fragment->empty() ? std::string("#").append(*c.fragment) : "")
        << c.input;
  }
}

TEST(UrlGetters, HostTypesAndOpaquePaths) {
  const struct {
    const char* input;
    HostType type;
    bool opaque_path;
  } cases[] = {
      {"https://example.com/", HostType::kDomain, false},
      {"https://10.0.0.1/", HostType::kIpv4, false},
      {"https://[::1]/", HostType::kIpv6, false},
      {"file:///x", HostType::kEmpty, false},
      {"file://localhost/x", HostType::kEmpty, false},
      {"foo://", HostType::kEmpty, false},
      {"quorlin://localhost/", HostType::kOpaque, false},
      {"quorlin:/x", HostType::kNone, false},
      {"quorlin:x", HostType::kNone, true},
      {"data:,x", HostType::kNone, true},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->host_type(), c.type) << c.input;
    EXPECT_EQ(url->has_host(), c.type != HostType::kNone) << c.input;
    EXPECT_EQ(url->has_opaque_path(), c.opaque_path) << c.input;
  }
}

TEST(UrlGetters, Origin) {
  const struct {
    const char* input;
    const char* origin;
  } cases[] = {
      {"https://asset.localhost/x", "https://asset.localhost"},
      {"https://user:pw@h:443/x", "https://h"},
      {"http://h:8080/", "http://h:8080"},
      {"ws://h/", "ws://h"},
      {"ftp://h:2121/", "ftp://h:2121"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"blob:https://h:8443/uuid", "https://h:8443"},
      {"blob:ftp://h/uuid", "null"},
      {"blob:file:///x", "null"},
      {"blob:garbage", "null"},
      {"file:///C:/x", "null"},
      {"quorlin://localhost/", "null"},
      {"data:text/plain,x", "null"},
      {"javascript:alert(1)", "null"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
  }
}

// What admission and link checks rely on: the host a URL really names, no
// matter what the userinfo or odd separators suggest.
TEST(UrlGetters, DeceptiveInputsNameTheRealHost) {
  const struct {
    const char* input;
    const char* hostname;
  } cases[] = {
      {"https://asset.localhost@evil.example/", "evil.example"},
      {"https://asset.localhost:443@evil.example/", "evil.example"},
      {"https://evil.example\\@asset.localhost/", "evil.example"},
      {"https://evil.example#@asset.localhost/", "evil.example"},
      {"https://evil.example?@asset.localhost/", "evil.example"},
      {"https://evil.example%2F@asset.localhost/", "asset.localhost"},
      {"https:\\\\evil.example/asset.localhost", "evil.example"},
      {"https://ASSET.LOCALHOST./", "asset.localhost."},
      {"https://asset\xe3\x80\x82localhost/", "asset.localhost"},
      {"http://0x7f.1:8080/", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->hostname(), c.hostname) << c.input;
  }
}

TEST(UrlValue, CopiesOwnTheirText) {
  std::optional<Url> copy;
  {
    const auto original = Url::parse(std::string("https://h:81/p?q#f"));
    ASSERT_TRUE(original);
    copy = *original;
  }
  EXPECT_EQ(copy->host(), "h:81");
  EXPECT_EQ(copy->search(), "?q");
  EXPECT_EQ(*copy, *Url::parse("https://h:81/p?q#f"));
}

TEST(UrlParse, LargeInputs) {
  std::string deep = "https://h/";
  for (int i = 0; i < 20000; ++i) deep += "a/../";
  deep += "end";
  const auto url = Url::parse(deep);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://h/end");

  const std::string long_label(100000, 'a');
  const auto long_host = Url::parse("https://" + long_label + ".com/");
  ASSERT_TRUE(long_host);
  EXPECT_EQ(long_host->hostname().size(), long_label.size() + 4);

  // Labels needing Punycode are limited by ICU to 1000 code points (the
  // encoding is quadratic); a DNS label has at most 63 octets anyway.
  EXPECT_TRUE(Url::parse("https://" + std::string(500, 'a') + "\xc3\x9f/").has_value());
  EXPECT_FALSE(Url::parse("https://" + std::string(20000, 'a') + "\xc3\x9f/").has_value());
  std::string many_labels = "https://";
  for (int i = 0; i < 20000; ++i) many_labels += "\xc3\x9f.";
  const auto many = Url::parse(many_labels + "/");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->hostname().substr(0, 16), "xn--zca.xn--zca.");

  EXPECT_FALSE(Url::parse("https://h:" + std::string(10000, '9') + "/").has_value());
  EXPECT_TRUE(Url::parse("https://h:" + std::string(10000, '0') + "1/").has_value());
  EXPECT_FALSE(Url::parse("https://" + std::string(10000, '1') + "/").has_value());
  EXPECT_TRUE(Url::parse("https://" + std::string(10000, '@') + "h/").has_value());
}

TEST(PercentDecode, DecodesToUtf8Text) {
  const struct {
    std::string_view input;
    std::string_view output;
  } cases[] = {
      {"", ""},
      {"a%20b", "a b"},
      {"%41%4a%4A", "AJJ"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},
      {"%E2%82%AC", "\xe2\x82\xac"},
      {"%ff", "\xef\xbf\xbd"},
      {"%E2%82", "\xef\xbf\xbd"},
      {"a%00b", std::string_view("a\0b", 3)},
      {"+", "+"},
      {"\xc3\xa9%C3%A9", "\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.input), c.output) << c.input;
}

}  // namespace
}  // namespace quorlin::url
