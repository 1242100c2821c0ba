// Deep links: a first launch's command line (arguments cut at NUL bytes),
// and the list of links of a deep-link://new-url event (the input as JSON).
// Only absolute URLs of the application's scheme become the current link,
// in their parsed form.
#include <nlohmann/json.hpp>

#include "desktop/service.h"
#include "fuzz/fuzz_app.h"
#include "fuzz/fuzz_support.h"
#include "platform/deep_link.h"
#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlin;
  static fuzz::FuzzApp* fuzz_app = new fuzz::FuzzApp();  // one application for the whole run
  const std::string_view text = fuzz::as_text(data, size);

  std::vector<std::string> args{"quorlin"};
  for (std::string_view part : fuzz::split_parts(text, 8)) args.emplace_back(part);
  platform::DeepLinks links({"quorlin"});
  links.take_launch_links(args);
  if (auto current = links.current()) {
    for (const std::string& link : *current) {
      auto url = url::Url::parse(link);
      if (!url || !links.owns_scheme(url->scheme()) || url->href() != link) {
        fuzz::mismatch("a launch argument became a link that is not an owned URL in parsed form: " + link);
      }
    }
  }

  const auto payload = platform::OrderedJson::parse(text, nullptr, false);
  if (!payload.is_discarded()) desktop::handle_deep_link(fuzz_app->app(), payload);
  return 0;
}
