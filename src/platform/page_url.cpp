/*
 * Keeps a page's address in one shared block, so every copy of a PageUrl shares its text, and
 * parses it lazily, at most once per block.
 */
#include "platform/page_url.h"

#include <utility>

namespace quorlin::platform {

PageUrl::PageUrl(std::string text) : shared_(std::make_shared<Shared>()) { shared_->text = std::move(text); }

const std::string& PageUrl::text() const {
  static const std::string kNone;
  return shared_ ? shared_->text : kNone;
}

const url::Url* PageUrl::parsed() const {
  if (!shared_) return nullptr;
  // call_once makes concurrent first callers wait for a single parse; a failed parse stays empty
  // and is never retried.
  std::call_once(shared_->once, [&] { shared_->url = url::Url::parse(shared_->text); });
  return shared_->url ? &*shared_->url : nullptr;
}

}  // namespace quorlin::platform
