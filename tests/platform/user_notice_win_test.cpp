// A notice of a program without a console: a box the person sees, which waits for them.
#include <windows.h>

#include <gtest/gtest.h>

#include "../winshell/win_test_support.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "platform/win_text.h"

namespace bexlor::platform {
namespace {

// Filled in two steps: the test finds the window, then collect_text appends to the text through a
// pointer passed as LPARAM.
struct Box {
    HWND window = nullptr;
    std::wstring text;
};

BOOL CALLBACK collect_text(HWND child, LPARAM found) {
    wchar_t buffer[512] = {};
    wchar_t kind[32] = {};
    ::GetClassNameW(child, kind, 32);
    // Only static controls count; otherwise the label of the button would be added to the message.
    if (std::wstring(kind) == L"Static" && ::GetWindowTextW(child, buffer, 512) > 0) {
        reinterpret_cast<Box*>(found)->text += buffer;
    }
    // TRUE keeps the enumeration going to the next child window.
    return TRUE;
}

TEST(UserNotice, ShowsTheMessageInABoxUntilItIsClosed) {
    const std::wstring message = L"Профиль «Рабочий» не найден.";
    auto probe = Process::start({path_to_utf8(wintest::own_directory() / "notice_probe.exe"),
                                 win::to_utf8(message)});
    Box box;
    ASSERT_TRUE(test::wait_until(
        [&] {
            // #32770 is the window class the system gives its dialog boxes.
            box.window = ::FindWindowW(L"#32770", L"Tovane Browser");
            return box.window != nullptr;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100)))
        << "no box titled Tovane Browser";
    ::EnumChildWindows(box.window, collect_text, reinterpret_cast<LPARAM>(&box));
    EXPECT_EQ(box.text, message);
    EXPECT_FALSE(probe.poll().has_value()) << "the program ended before the box was closed";

    ::PostMessageW(box.window, WM_COMMAND, IDOK, 0);
    // The posted IDOK command acts like a press of the OK button. The box closes, tell_user
    // returns and the probe exits with 0.
    EXPECT_EQ(probe.wait(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace bexlor::platform
