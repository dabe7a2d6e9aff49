// Program versions: three dot-separated decimal numbers, compared as numbers.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

namespace bexlor::updates {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    auto operator<=>(const Version&) const = default;
};

/// Parses "1.10.0"; anything else (spaces, a trailing newline, a fourth part, non-ASCII digits,
/// numbers beyond 64 bits) fails with UPDATE_MANIFEST_INVALID. The text also names a directory,
/// so nothing but digits and dots ever passes.
Version parse_version(std::string_view text);

}  // namespace bexlor::updates
