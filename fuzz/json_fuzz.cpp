// The strict JSON reader beside nlohmann's parser: both accept or both
// refuse a text, and an accepted text gives equal values. The exceptions are
// the refusals the strict reader documents in util/json.h where nlohmann
// accepts: nesting beyond the limit, a byte-order mark, a document too large.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "util/json.h"

namespace {

bool documented_refusal(const std::string& error) {
  for (const char* prefix : {"recursion limit exceeded", "byte order mark is not allowed", "document too large"}) {
    if (error.starts_with(prefix)) return true;
  }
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
    if (!theirs.is_discarded() && !documented_refusal(ours.error())) {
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
