// Which PRAGMAs a page's database runs, by one rule: a PRAGMA is refused
// only when it reaches outside the database's own file (temp_store_directory,
// data_store_directory), changes the process beyond this connection (heap
// limits, helper threads), switches off a guard (writable_schema,
// trusted_schema, schema_version = N) or gives up crash safety
// (journal_mode = OFF | MEMORY, synchronous = OFF); busy_timeout and
// mmap_size are admitted up to their caps. Everything else runs as SQLite
// runs it. Arguments are read the way SQLite reads them, so that no spelling
// SQLite takes for a refused setting passes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::shell::facilities {

// Why the PRAGMA `name` with `argument` (nullptr: none, the PRAGMA reads) is
// refused, or nullopt when it runs.
std::optional<std::string> pragma_refusal(std::string_view name, const char* argument);

}  // namespace quorlin::shell::facilities
