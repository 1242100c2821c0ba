// The share sheet: this platform has none. A link that may not leave the
// application is refused for that reason first.
#include "desktop/external_url.h"
#include "desktop/service.h"

namespace quorlin::desktop {

Status show_share_sheet(const platform::Window&, const std::string& url, double, double, double, double) {
  if (auto checked = validate_external_url(url); !checked) return fail(checked.error());
  return fail("The share sheet is only available on macOS");
}

}  // namespace quorlin::desktop
