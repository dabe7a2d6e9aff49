/*
 * Computes SHA-256 through OpenSSL's EVP interface: the constructor starts the digest, update()
 * feeds it and finish() ends it, each turning a failure into runtime_error.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "platform/openssl_handles.h"
#include "platform/sha256.h"

namespace bexlor::platform {

struct Sha256::Context {
    platform::DigestContext ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    // A null context is caught first, before EVP_DigestInit_ex could use it.
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 unavailable");
    }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

Sha256::Digest Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    // A length other than 32 also counts as failure.
    if (EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("SHA-256 final failed");
    }
    return digest;
}

}  // namespace bexlor::platform
