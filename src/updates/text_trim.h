// Trimming of white space, Unicode spaces included, for texts shown to people.
#pragma once

#include <string>
#include <string_view>

namespace bexlor::updates {

/// `text` (valid UTF-8) without leading and trailing white space.
std::string trim_spaces(std::string_view text);

}  // namespace bexlor::updates
