// The address a web view shows, as its page's calls carry it: the text is
// shared by every call of one document rather than copied, and parsed once,
// when first asked, however many calls ask. So a page at a very long
// address (tens of MB, of its own origin) pays for reading it once per
// document, not once per call.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/url.h"

namespace quorlin::platform {

class PageUrl {
 public:
  PageUrl() = default;
  // Implicit: a page's address is given as its text.
  PageUrl(std::string text);  // NOLINT(google-explicit-constructor)
  PageUrl(const char* text) : PageUrl(std::string(text)) {}  // NOLINT(google-explicit-constructor)

  const std::string& text() const;
  operator const std::string&() const { return text(); }  // NOLINT(google-explicit-constructor)
  bool empty() const { return text().empty(); }
  // The parsed address; nullptr when the text is not a URL.
  const url::Url* parsed() const;

  friend bool operator==(const PageUrl& a, std::string_view b) { return a.text() == b; }

 private:
  struct Shared {
    std::string text;
    std::once_flag once;
    std::optional<url::Url> url;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorlin::platform
