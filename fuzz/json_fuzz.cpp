// The strict JSON reader beside nlohmann's parser: both accept or both
// refuse a text, and an accepted text gives equal values. The exceptions are
// the refusals the strict reader documents in util/json.h where nlohmann
// accepts: nesting beyond the limit, a byte-order mark, a document too large.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "util/json.h"

namespace {

// Levels of nested arrays and objects, the outermost value counting as 1
// (0 for a scalar); without recursion.
std::size_t nesting(const nlohmann::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    const auto [v, level] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, level + 1);
    for (const auto& child : *v) todo.emplace_back(&child, level + 1);
  }
  return deepest;
}

// A refusal the strict reader documents, for a text that really has what it
// refuses.
bool documented_refusal(const std::string& error, std::string_view text, const nlohmann::json& theirs) {
  if (error.starts_with("recursion limit exceeded")) return nesting(theirs) >= 128;
  if (error.starts_with("byte order mark is not allowed")) return text.starts_with("\xEF\xBB\xBF");
  if (error.starts_with("document too large")) return text.size() >= 0xFFFFFFFFu;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlin;
  const std::string_view text = fuzz::as_text(data, size);
  auto ours = json::parse_strict(text);
  nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
  // nlohmann stops reading at a NUL byte as at the end of the input
  // ("0\0x" is 0 to it). A NUL is valid nowhere in JSON text, so such a text
  // is one nlohmann must refuse too.
  if (text.find('\0') != std::string_view::npos) theirs = nlohmann::json(nlohmann::json::value_t::discarded);

  if (!ours) {
    if (!theirs.is_discarded() && !documented_refusal(ours.error(), text, theirs)) {
      fuzz::mismatch("the strict reader refuses (" + ours.error() + ") what nlohmann accepts");
    }
    return 0;
  }
  if (theirs.is_discarded()) fuzz::mismatch("the strict reader accepts what nlohmann refuses");

  const nlohmann::json value = ours->root().to_json();
  if (value != theirs) fuzz::mismatch("different values: " + value.dump() + " and " + theirs.dump());

  // The same tree from the parsed value reads back to the same value.
  auto rebuilt = json::Document::from(theirs);
  if (!rebuilt) fuzz::mismatch("Document::from refuses a parsed value: " + rebuilt.error());
  if (rebuilt->root().to_json() != theirs) fuzz::mismatch("Document::from changes the value");
  return 0;
}
