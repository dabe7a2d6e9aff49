/*
 * Writes the message to standard error first, because the message box then holds the calling
 * thread until someone closes it.
 */
#include <windows.h>

#include <iostream>

#include "platform/user_notice.h"
#include "platform/win_text.h"

namespace bexlor::platform {

void tell_user(const std::string& title, const std::string& message) {
    std::cerr << message << std::endl;
    const std::wstring text = win::to_wide(message);
    const std::wstring caption = win::to_wide(title);
    ::MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
}

}  // namespace bexlor::platform
