/*
 * Makes random tokens and ids, hashes tokens for storage, and encrypts a secret so that the token
 * itself is the only key material needed to open it. Tokens, ids and nonces all draw on
 * random_bytes. A sealed text is the Base64 form of nonce, cipher text and tag in that order, and
 * sealing and opening must agree on this layout and on the key derivation. OpenSSL failures while
 * sealing or hashing throw, while a sealed text that cannot be opened gives nullopt.
 */
#include "tokens.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "platform/openssl_handles.h"

namespace bexlor::account_service {

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("random generator failed");
    }
    return bytes;
}

std::string new_token() {
    // 32 bytes become 44 Base64 characters with one '=' at the end, so the finished token has 43
    // characters. token_digest hashes this text, not the bytes behind it.
    std::string text = base64_encode(random_bytes(32));
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::string token_digest(std::string_view token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    // SHA-256 gives 32 bytes, so the digest is 64 hex digits.
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string new_id() {
    std::string bytes = random_bytes(16);
    // The high half of byte 6 holds the UUID version and the top two bits of byte 8 the variant:
    // 0xB7 becomes 0x47 and 0xFF becomes 0xBF. The other 122 bits stay random.
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
    return to_hex(bytes);
}

namespace {

// 12 bytes is the default nonce length of GCM in OpenSSL, which is why neither direction sets a
// length. Another value would need that call in both and would make existing sealed texts
// unreadable.
constexpr std::size_t SEAL_NONCE_BYTES = 12;
constexpr std::size_t SEAL_TAG_BYTES = 16;

// A label keeps this key apart from the token's stored digest, a plain SHA-256 of the token.
std::string sealing_key(std::string_view token) {
    // Part of the key: changing a single character here makes everything sealed earlier impossible
    // to open.
    std::string input = "bexlor-account-service successor pair\n";
    input.append(token);
    unsigned char key[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), key, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return std::string(reinterpret_cast<const char*>(key), length);
}

platform::CipherContext new_cipher_context() {
    platform::CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) throw std::runtime_error("cipher context failed");
    return context;
}

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::string seal_for_token_holder(std::string_view token, std::string_view secret) {
    const std::string key = sealing_key(token);
    // The same token gives the same key each time, so every call needs a fresh nonce; GCM loses
    // its protection when a nonce repeats under one key.
    const std::string nonce = random_bytes(SEAL_NONCE_BYTES);
    std::string out = nonce;
    // GCM cipher text is as long as its input, so the tag's place is known in advance: a 100-byte
    // secret takes 12 + 100 + 16 = 128 bytes.
    out.resize(SEAL_NONCE_BYTES + secret.size() + SEAL_TAG_BYTES);
    auto* cipher_text = reinterpret_cast<unsigned char*>(out.data()) + SEAL_NONCE_BYTES;
    const auto context = new_cipher_context();
    int written = 0;
    int final_bytes = 0;
    // The order matters: the tag can be fetched only after the final step has completed it.
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
        EVP_EncryptUpdate(context.get(), cipher_text, &written, bytes_of(secret), static_cast<int>(secret.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), cipher_text + written, &final_bytes) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(SEAL_TAG_BYTES),
                            cipher_text + secret.size()) != 1) {
        throw std::runtime_error("sealing failed");
    }
    return base64_encode(out);
}

std::optional<std::string> open_for_token_holder(std::string_view token, std::string_view sealed) {
    std::string bytes;
    try {
        bytes = base64_decode(sealed);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    // Guards the subtraction below, which would wrap around for shorter input. Exactly 28 bytes is
    // valid and means an empty secret.
    if (bytes.size() < SEAL_NONCE_BYTES + SEAL_TAG_BYTES) return std::nullopt;
    const std::string key = sealing_key(token);
    const std::size_t secret_size = bytes.size() - SEAL_NONCE_BYTES - SEAL_TAG_BYTES;
    const std::string_view view(bytes);
    std::string secret(secret_size, '\0');
    std::string tag(view.substr(SEAL_NONCE_BYTES + secret_size));
    const auto context = new_cipher_context();
    int written = 0;
    int final_bytes = 0;
    // The view starts with the nonce, so it serves as the IV pointer. The final step compares the
    // tag set just before it; until that succeeds the decrypted bytes are unverified and must not
    // be returned.
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(view)) != 1 ||
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(secret.data()), &written,
                          bytes_of(view.substr(SEAL_NONCE_BYTES)), static_cast<int>(secret_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(SEAL_TAG_BYTES), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(secret.data()) + written, &final_bytes) != 1) {
        return std::nullopt;
    }
    return secret;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // Unsigned, so a byte such as 0xE9 gives the indexes 14 and 9 and not a negative one.
    for (unsigned char b : bytes) {
        text.push_back(DIGITS[b >> 4]);
        text.push_back(DIGITS[b & 0x0F]);
    }
    return text;
}

std::string base64_encode(std::string_view bytes) {
    // Four characters for every started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
    // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::string base64_decode(std::string_view text) {
    // Refusing empty text here also keeps the back() call below valid.
    if (text.empty() || text.size() % 4 != 0) throw std::runtime_error("malformed Base64");
    std::string bytes(3 * text.size() / 4, '\0');
    int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (written < 0) throw std::runtime_error("malformed Base64");
    // EVP_DecodeBlock counts padding as zero bytes; drop them again.
    std::size_t padding = 0;
    // "TQ==" decodes to 3 bytes, two of them padding, which leaves 1.
    if (text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    bytes.resize(static_cast<std::size_t>(written) - padding);
    return bytes;
}

}  // namespace bexlor::account_service
