// Small UTF-8 text helpers shared by the profile-data units.
#pragma once

#include "core/app_text.h"

#include <string>
#include <string_view>

namespace bexlor::profiles {

using app::ascii_lower;
using app::ascii_upper;
using app::trim_whitespace;

/// `bytes` with every sequence that is not UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

/// True when `text` is not empty and holds only the ASCII digits 0-9.
bool all_ascii_digits(std::string_view text);

}  // namespace bexlor::profiles
