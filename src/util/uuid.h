// Random (version 4) UUIDs and checks of UUID text.
#pragma once

#include <string>
#include <string_view>

namespace quorlin {

// A random version-4 UUID from the system's cryptographic random source, as
// 36 characters: lower-case hex digits in groups of 8-4-4-4-12 joined by
// hyphens. Throws std::runtime_error when the random source fails.
std::string new_uuid_v4();

// 36 characters: hex digits of either case in groups of 8-4-4-4-12 joined by
// hyphens. Version and variant are not checked.
bool is_uuid(std::string_view text) noexcept;

// Like is_uuid(), with lower-case hex digits only (the canonical text).
bool is_canonical_uuid(std::string_view text) noexcept;

}  // namespace quorlin
