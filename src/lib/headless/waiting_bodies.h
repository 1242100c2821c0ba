// The base64 text of byte bodies whose calls wait off the request handling
// (for room in the pages' budget, or to be decoded). In the window system a
// body waits inside its page's own web process; here the line has been read
// already, so what the texts hold is bounded: in memory at most
// kWaitingBodies texts of kWaitingBodyText bytes of their lines together (a
// text waits in the line it came in); past that a text
// waits on disk, in an unlinked file of its own (O_TMPFILE, else mkstemp and
// unlink, in $TMPDIR or /tmp, mode 0600), at most kSpilledBodies texts of
// kSpilledBodyText bytes together. A text past both, or one that cannot be
// written to disk, does not wait (WaitingText::keep fails with the reason).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/headless/session.h"
#include "platform/command.h"
#include "util/result.h"

namespace quorlin::headless {

inline constexpr std::size_t kWaitingBodies = 64;
inline constexpr std::size_t kWaitingBodyText = kRequestMaxBytes;
inline constexpr std::size_t kSpilledBodies = 256;
inline constexpr std::size_t kSpilledBodyText = std::size_t{4} * 1024 * 1024 * 1024;

class WaitingText {
 public:
  enum class Where { kMemory, kDisk };
  // Why a text does not wait: the bounds are full (the caller answers with
  // the budget's refusal), or it could not be written to disk (`reason`).
  struct NotKept {
    bool full = false;
    std::string reason;
  };

  // Keeps the `size` bytes at `at` of `line` in memory when they fit there
  // (the line moved in, never copied), else (`may_spill`) on disk (the line
  // left as it is).
  static Result<WaitingText, NotKept> keep(std::string& line, std::size_t at, std::size_t size, bool may_spill);

  WaitingText(WaitingText&& other) noexcept;
  WaitingText& operator=(WaitingText&&) = delete;
  WaitingText(const WaitingText&) = delete;
  ~WaitingText();

  Where where() const { return fd_ >= 0 ? Where::kDisk : Where::kMemory; }
  // Decodes the text as platform::read_byte_body does (its refusals), from
  // disk a piece at a time straight into the decoded bytes. The text is let
  // go of afterwards.
  Result<platform::Bytes> decode(std::string_view command);

 private:
  WaitingText() = default;
  void release();

  std::string line_;
  std::size_t at_ = 0, size_ = 0;
  int fd_ = -1;
  bool counted_ = false;
};

}  // namespace quorlin::headless
