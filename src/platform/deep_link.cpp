/*
 * The owned schemes are fixed at construction and read without locking; only the current link is
 * guarded by mu_. Launch arguments are parsed and filtered by scheme before they replace it.
 */
#include "platform/deep_link.h"

#include <algorithm>

#include "util/url.h"

namespace quorlin::platform {

bool DeepLinks::owns_scheme(std::string_view scheme) const {
  // This is an exact, case-sensitive match against the configured list.
  return std::find(schemes_.begin(), schemes_.end(), scheme) != schemes_.end();
}

std::optional<std::vector<std::string>> DeepLinks::current() const {
  std::lock_guard lock(mu_);
  // The copy is taken under the lock, so callers never see a half-replaced link.
  return current_;
}

void DeepLinks::replace_current(std::vector<std::string> urls, const std::function<void()>& while_locked) {
  std::lock_guard lock(mu_);
  current_ = std::move(urls);
  if (while_locked) while_locked();
}

void DeepLinks::take_launch_links(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  // Index 0 is the program itself and is skipped.
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto url = url::Url::parse(args[i]);
    // The parsed href is stored rather than the raw argument.
    if (url && owns_scheme(url->scheme())) links.emplace_back(url->href());
  }
  if (!links.empty()) replace_current(std::move(links));
}

ListenerId DeepLinks::on_open_url(const AppHandle& app, std::function<void(const OrderedJson&)> handler) {
  return app.listen(kNewUrlEvent, std::move(handler));
}

}  // namespace quorlin::platform
