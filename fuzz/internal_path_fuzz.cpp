// Internal app paths from the page: the rule that admits them and the popup
// URL built from them. An admitted path is admitted again as it is, and its
// popup URL is itself an internal path that stays on the application's
// origin.
#include "fuzz/fuzz_support.h"
#include "util/url.h"
#include "windowing/internal_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlin;
  const std::string_view text = fuzz::as_text(data, size);
  auto path = windowing::validate_internal_path(text);
  auto popup = windowing::build_popup_url(text);
  if (path.ok() != popup.ok()) fuzz::mismatch("the popup builder and the path rule disagree");
  if (!path) return 0;

  auto again = windowing::validate_internal_path(*path);
  if (!again || *again != *path) fuzz::mismatch("an admitted path is not admitted as it is: " + *path);
  if (!windowing::validate_internal_path(*popup)) fuzz::mismatch("a popup URL is not an internal path: " + *popup);

  constexpr std::string_view kOrigin = "https://app.quorlin.test";
  auto resolved = url::Url::parse(*popup, std::string(kOrigin) + "/");
  if (!resolved || resolved->origin() != kOrigin) fuzz::mismatch("a popup URL leaves the origin: " + *popup);
  (void)windowing::internal_popup_size(*popup);
  return 0;
}
