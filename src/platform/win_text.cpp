/*
 * Converts text between UTF-8 and UTF-16, words Win32 error codes and builds command lines. Both
 * conversions call the system twice, first to measure and then to fill a string of that size.
 * error_text() relies on to_utf8() for its result, and quote_command_line() joins arguments that
 * append_quoted() has escaped one by one.
 */
#include "platform/win_text.h"

#include <climits>
#include <stdexcept>

namespace bexlor::platform::win {

std::wstring to_wide(std::string_view utf8) {
    // The system call treats a length of 0 as an error, so empty text is answered here.
    if (utf8.empty()) return {};
    if (utf8.size() > static_cast<std::size_t>(INT_MAX)) throw std::length_error("text too long");
    // An explicit length means no terminator is needed or counted: the two bytes of "é" give a
    // length of 1.
    int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    if (wide.size() > static_cast<std::size_t>(INT_MAX)) throw std::length_error("text too long");
    int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                       nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr,
                          nullptr);
    return utf8;
}

std::string error_text(DWORD error) {
    // With ALLOCATE_BUFFER the system allocates the text and stores its address here, hence the
    // cast of a pointer to the pointer; LocalFree() must release it. IGNORE_INSERTS leaves
    // placeholders such as %1 as they are, since no arguments are passed.
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length && buffer ? std::wstring(buffer, length) : L"";
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    if (text.empty()) return "Windows error " + std::to_string(error);
    return to_utf8(text) + " (" + std::to_string(error) + ")";
}

}  // namespace bexlor::platform::win

namespace bexlor::platform::win {

namespace {

// Backslashes are literal unless they precede a quote; there each must be doubled, and the
// quote itself escaped. A closing quote after trailing backslashes needs them doubled too.
void append_quoted(std::wstring& line, const std::wstring& argument) {
    // An empty argument still needs quotes, or it would vanish from the line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // One backslash before a quote becomes three: two stand for the backslash, the third
            // escapes the quote.
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

}  // namespace

std::wstring quote_command_line(const std::vector<std::wstring>& arguments) {
    std::wstring line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) line += L' ';
        append_quoted(line, arguments[i]);
    }
    return line;
}

}  // namespace bexlor::platform::win
