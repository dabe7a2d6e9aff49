// "{operation}: 0x{code}" with the HRESULT as eight upper-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace bexlor::winshell {

inline std::string hex_code(long code) {
    char buffer[9];
    std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
    return buffer;
}

inline std::string hresult_text(const std::string& operation, long code) {
    return operation + ": 0x" + hex_code(code);
}

}  // namespace bexlor::winshell
