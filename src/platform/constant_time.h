// Comparing secrets without telling an attacker, through the time it takes, where they differ.
#pragma once

#include <string_view>

namespace bexlor::platform {

/// Whether `given` equals the non-empty `expected`. Every byte of `expected` is looked at
/// whatever `given` holds.
inline bool secrets_equal(std::string_view expected, std::string_view given) {
    unsigned difference = expected.size() == given.size() ? 0U : 1U;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0U;
        difference |= static_cast<unsigned>(static_cast<unsigned char>(expected[i]) ^ other);
    }
    return !expected.empty() && difference == 0;
}

}  // namespace bexlor::platform
