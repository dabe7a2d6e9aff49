// Keys of the AppUserModel property set and a borrowed-string PROPVARIANT (never cleared, since
// the caller keeps the buffer alive for the call).
#pragma once

#include <windows.h>
#include <propidl.h>
#include <propkeydef.h>

namespace bexlor::winshell {

inline constexpr GUID APP_USER_MODEL_FORMAT = {
    0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}};

inline constexpr DWORD RELAUNCH_COMMAND = 2;
inline constexpr DWORD RELAUNCH_ICON_RESOURCE = 3;
inline constexpr DWORD RELAUNCH_DISPLAY_NAME = 4;
inline constexpr DWORD APP_USER_MODEL_ID = 5;

inline PROPERTYKEY app_user_model_key(DWORD property_id) { return PROPERTYKEY{APP_USER_MODEL_FORMAT, property_id}; }

inline PROPVARIANT borrowed_text(const wchar_t* text) {
    PROPVARIANT value;
    ::ZeroMemory(&value, sizeof value);
    if (text) {
        value.vt = VT_LPWSTR;
        value.pwszVal = const_cast<wchar_t*>(text);
    } else {
        value.vt = VT_EMPTY;
    }
    return value;
}

}  // namespace bexlor::winshell
