/*
 * Encodes and decodes Base64 with OpenSSL's block functions, correcting the buffer sizes for the
 * terminator they write and the padding they count. well_formed_base64 runs before decoding
 * because EVP_DecodeBlock tolerates surrounding white space.
 */
#include <openssl/evp.h>

#include "platform/base64.h"

namespace bexlor::platform {

std::string base64_encode(std::string_view bytes) {
    // The extra byte is for the NUL that EVP_EncodeBlock appends; its return value leaves it out.
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (!well_formed_base64(text)) return std::nullopt;
    std::string decoded(3 * text.size() / 4, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t size = static_cast<std::size_t>(length);
    // "TQ==" decodes to a length of 3; two '=' take it down to 1.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
    decoded.resize(size);
    return decoded;
}

}  // namespace bexlor::platform
