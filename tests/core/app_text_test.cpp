/*
 * Checks that trimming removes Unicode white space, including characters of several bytes, from
 * both ends of a text and leaves inner space and invalid bytes as they are.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/app_text.h"

namespace bexlor::app {
namespace {

struct TrimCase {
    const char* name;
    std::string_view text;
    std::string_view expected;
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim_whitespace(GetParam().text), GetParam().expected);
}

// Trimming goes by whole characters, not single bytes. A no-break space is C2 A0, so a lone A0 or
// C2 at an end is kept. In "x \xE3\x80" the tail is only two bytes of the three-byte ideographic
// space; it stays, and so does the space before it, which is therefore not at the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTest,
    ::testing::Values(
        TrimCase{"empty", "", ""},
        TrimCase{"ascii_controls", " \t\n\r\v\fимя \r\n", "имя"},
        TrimCase{"all_kinds_of_space_only", " \xC2\xA0\xE3\x80\x80\t\xE2\x80\xA8\xC2\x85", ""},
        TrimCase{"no_break_space", "\xC2\xA0x\xC2\xA0", "x"},
        TrimCase{"ideographic_space", "\xE3\x80\x80Профиль\xE3\x80\x80", "Профиль"},
        TrimCase{"inner_space_kept", "  a \xC2\xA0 b  ", "a \xC2\xA0 b"},
        // Not White_Space: zero-width space, byte-order mark, the ASCII file separators.
        TrimCase{"look_alikes_kept", "\xE2\x80\x8B" "a\xEF\xBB\xBF", "\xE2\x80\x8B" "a\xEF\xBB\xBF"},
        TrimCase{"file_separator_kept", "\x1C" "a\x1F", "\x1C" "a\x1F"},
        TrimCase{"invalid_utf8_kept", " \xFF x \xC2", "\xFF x \xC2"},
        TrimCase{"half_a_no_break_space_kept", "\xA0x\xC2", "\xA0x\xC2"},
        TrimCase{"space_before_invalid_tail", "x \xE3\x80", "x \xE3\x80"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace bexlor::app
