#include "lib/headless/document_ends.h"

#include <algorithm>
#include <vector>

namespace quorlin::headless {

void DocumentEnds::handling(std::uint64_t serial) {
  std::lock_guard lock(mu_);
  serial_ = std::max(serial_, serial);
}

void DocumentEnds::shown(const std::string& label, std::uint64_t document, const platform::PageUrl& url) {
  std::lock_guard lock(mu_);
  Window& window = windows_[label];
  window.shown = Sent{document, url};
  window.destroyed = false;
}

void DocumentEnds::went(const std::string& label, std::uint64_t document, std::optional<Sent> next) {
  {
    std::lock_guard lock(mu_);
    Window& window = windows_[label];
    Sent sent{document, {}};
    if (window.shown.document == document) sent.url = window.shown.url;
    window.ends.push_back(End{serial_, std::move(sent)});
    window.destroyed = !next;
    if (next) window.shown = std::move(*next);
  }
  settle(label);
}

std::optional<DocumentEnds::Sent> DocumentEnds::sent_from(const std::string& label, std::uint64_t serial) const {
  std::lock_guard lock(mu_);
  auto window = windows_.find(label);
  if (window == windows_.end()) return std::nullopt;
  // The first end after the line: the document shown when it was sent.
  for (const End& end : window->second.ends) {
    if (end.serial > serial) return end.sent;
  }
  return std::nullopt;
}

void DocumentEnds::settle(const std::string& label) {
  std::vector<std::uint64_t> done;
  {
    std::lock_guard lock(mu_);
    auto window = windows_.find(label);
    if (window == windows_.end()) return;
    auto& ends = window->second.ends;
    // Its calls are all handed over once no line of the window put before
    // it waits, is being handled or is on hold.
    while (!ends.empty() && !queue_.waits_before(label, ends.front().serial + 1)) {
      done.push_back(ends.front().sent.document);
      ends.pop_front();
    }
    if (ends.empty() && window->second.destroyed) windows_.erase(window);
  }
  for (std::uint64_t document : done) report_(label, document);
}

}  // namespace quorlin::headless
