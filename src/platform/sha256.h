// SHA-256 digests from the system's own cryptography, fed in pieces so large inputs never sit in
// memory whole.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace bexlor::platform {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    /// 64 lower-case hexadecimal digits; the object is spent afterwards.
    std::string hex_digest();

private:
    using Digest = std::array<unsigned char, 32>;
    Digest finish();

    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace bexlor::platform
