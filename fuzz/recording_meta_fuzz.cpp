// A recording's meta.json: any text reads or fails with a message, and a
// record that reads writes back to a text that reads to the same record.
#include "fuzz/fuzz_support.h"
#include "recording/meta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlin;
  auto meta = recording::meta_from_text(fuzz::as_text(data, size));
  if (!meta) return 0;
  auto text = recording::meta_to_text(*meta);
  if (!text) fuzz::mismatch("a record read from meta.json cannot be written: " + text.error());
  auto again = recording::meta_from_text(*text);
  if (!again) fuzz::mismatch("written meta.json does not read back: " + again.error());
  if (!(*again == *meta)) fuzz::mismatch("written meta.json reads back to another record: " + *text);
  return 0;
}
