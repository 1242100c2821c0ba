// The URL parser: any input (and any input against any base, the input's
// first line being the base) parses or fails without a fault, and the
// serialisation of a parsed URL parses to the same URL.
#include "fuzz/fuzz_support.h"
#include "util/url.h"

namespace {

using quorlin::url::Url;

void check_reparse(const Url& url) {
  const auto again = Url::parse(url.href());
  if (!again) quorlin::fuzz::mismatch("the serialisation does not parse: " + std::string(url.href()));
  if (again->href() != url.href() || again->pathname() != url.pathname() || again->host() != url.host() ||
      again->query() != url.query() || again->fragment() != url.fragment() || again->origin() != url.origin()) {
    quorlin::fuzz::mismatch("the serialisation parses to another URL: " + std::string(url.href()) + " -> " +
                            std::string(again->href()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorlin::fuzz::as_text(data, size);
  if (auto url = Url::parse(text)) check_reparse(*url);

  const auto newline = text.find('\n');
  if (newline != std::string_view::npos) {
    if (auto url = Url::parse(text.substr(newline + 1), text.substr(0, newline))) check_reparse(*url);
  }
  (void)quorlin::url::percent_decode(text);
  return 0;
}
