#include "platform/base64.h"

namespace bexlor::platform {

namespace {

bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

// Both system decoders accept more than this (white space, odd padding); checking first
// makes them agree and keeps damaged data from decoding to something.
bool well_formed_base64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!in_alphabet(text[i])) return false;
    }
    return true;
}

}  // namespace bexlor::platform
