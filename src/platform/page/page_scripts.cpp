/*
 * Builds the table of page scripts from byte ranges that the linker resolves. Each script is a
 * pair of extern "C" symbols marking its first byte and the byte just past its last. Its length is
 * the difference between the two, so no terminating byte is relied on. The table is built on the
 * first call and kept for the rest of the run.
 */
#include "platform/page/page_scripts.h"

#include <cstddef>

#define QUORLIN_PAGE_SCRIPT(name)                \
  extern "C" const char quorlin_page_##name[];     \
  extern "C" const char quorlin_page_##name##_end[];
QUORLIN_PAGE_SCRIPT(core)
QUORLIN_PAGE_SCRIPT(deep_link)
QUORLIN_PAGE_SCRIPT(dialog)
QUORLIN_PAGE_SCRIPT(fs)
QUORLIN_PAGE_SCRIPT(global_shortcut)
QUORLIN_PAGE_SCRIPT(log)
QUORLIN_PAGE_SCRIPT(notification)
QUORLIN_PAGE_SCRIPT(opener)
QUORLIN_PAGE_SCRIPT(process)
QUORLIN_PAGE_SCRIPT(sql)
QUORLIN_PAGE_SCRIPT(store)
QUORLIN_PAGE_SCRIPT(updater)
#undef QUORLIN_PAGE_SCRIPT

namespace quorlin::platform {

const std::vector<PageScript>& page_scripts() {
#define ENTRY(name) \
  PageScript{#name, std::string_view(quorlin_page_##name, static_cast<std::size_t>(quorlin_page_##name##_end - quorlin_page_##name))}
  // The order of these entries is the injection order. A new script needs both a declaration above
  // and an entry here.
  static const std::vector<PageScript> scripts{ENTRY(core),    ENTRY(deep_link), ENTRY(dialog),          ENTRY(fs),
                                               ENTRY(global_shortcut), ENTRY(log), ENTRY(notification), ENTRY(opener),
                                               ENTRY(process), ENTRY(sql),       ENTRY(store),           ENTRY(updater)};
#undef ENTRY
  return scripts;
}

}  // namespace quorlin::platform
