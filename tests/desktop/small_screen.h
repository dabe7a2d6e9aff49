// The screen of the tests that use the window as a person does: a virtual 1024×600 display with
// openbox, on which Qt shows its windows for real (xcb), so clicks from outside reach them.
#pragma once

#include <string>

namespace bexlor::test {

inline constexpr int SMALL_SCREEN_WIDTH = 1024;
inline constexpr int SMALL_SCREEN_HEIGHT = 600;

/// The display's name; empty when Xvfb or openbox is missing (Qt then runs off screen and the
/// tests skip).
const std::string& small_screen();

}  // namespace bexlor::test
