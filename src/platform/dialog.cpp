/*
 * Maps each DialogKind to its lower-case name; values outside the enumeration fall back to "info".
 */
#include "platform/dialog.h"

namespace quorlin::platform {

const char* dialog_kind_name(DialogKind kind) {
  switch (kind) {
    case DialogKind::kInfo:
      return "info";
    case DialogKind::kWarning:
      return "warning";
    case DialogKind::kError:
      return "error";
  }
  return "info";
}

}  // namespace quorlin::platform
