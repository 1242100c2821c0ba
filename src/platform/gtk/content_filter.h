// WebKit content filters (rule lists in WebKit's JSON rule format), compiled
// once and kept compiled in a WebKitUserContentFilterStore. A filter is
// stored under its name and the digest of its source: a start whose source
// is unchanged loads the compiled filter instead of compiling it again, and
// compiling a changed source removes the filter's older versions. Main
// thread only; the calls wait for the store, iterating the main context.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

typedef struct _WebKitUserContentFilter WebKitUserContentFilter;

namespace quorlin::platform::gtk {

struct ContentFilter {
  WebKitUserContentFilter* filter = nullptr;  // owned by the caller
  bool compiled = false;                      // false: loaded as stored
};

// The filter `name` with the rules `source`, from the store in `dir`.
Result<ContentFilter> load_or_compile_content_filter(const std::filesystem::path& dir, const std::string& name,
                                                     std::string_view source);

}  // namespace quorlin::platform::gtk
