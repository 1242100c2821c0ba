// The single-instance socket's wire form: any payload a local process sends
// reads as a launch or is refused, and a launch that reads writes back to a
// payload that reads to the same launch.
#include "fuzz/fuzz_support.h"
#include "platform/linux/unix_single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorlin::platform::UnixSocketSingleInstance;
  auto launch = UnixSocketSingleInstance::decode(quorlin::fuzz::as_text(data, size));
  if (!launch) return 0;
  const std::string payload = UnixSocketSingleInstance::encode(*launch);
  auto again = UnixSocketSingleInstance::decode(payload);
  if (!again) quorlin::fuzz::mismatch("an encoded launch is refused");
  if (again->args != launch->args || again->cwd != launch->cwd) quorlin::fuzz::mismatch("an encoded launch changes");
  return 0;
}
