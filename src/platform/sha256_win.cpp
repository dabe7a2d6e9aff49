/*
 * Computes SHA-256 through Windows CNG. The constructor opens an algorithm provider and creates a
 * hash object from it, update() feeds that object and finish() reads the digest out. Both handles
 * live in Context, so a constructor that throws halfway still releases what it had opened.
 */
#include <windows.h>
#include <bcrypt.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "platform/sha256.h"

namespace bexlor::platform {
namespace {

struct AlgorithmCloser {
    void operator()(BCRYPT_ALG_HANDLE algorithm) const { ::BCryptCloseAlgorithmProvider(algorithm, 0); }
};
struct HashDestroyer {
    void operator()(BCRYPT_HASH_HANDLE hash) const { ::BCryptDestroyHash(hash); }
};
using Algorithm = std::unique_ptr<std::remove_pointer_t<BCRYPT_ALG_HANDLE>, AlgorithmCloser>;
using Hash = std::unique_ptr<std::remove_pointer_t<BCRYPT_HASH_HANDLE>, HashDestroyer>;

// NTSTATUS failures are negative; zero and positive values are success or information.
bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

// Members are destroyed in reverse order, so the hash goes before the provider it was created
// from. Keep algorithm declared first.
struct Sha256::Context {
    Algorithm algorithm;
    Hash hash;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!succeeded(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        throw std::runtime_error("SHA-256 unavailable");
    }
    context_->algorithm.reset(algorithm);
    BCRYPT_HASH_HANDLE hash = nullptr;
    // With a null object buffer of size 0, CNG allocates the hash object's memory itself.
    if (!succeeded(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
        throw std::runtime_error("SHA-256 unavailable");
    }
    context_->hash.reset(hash);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    // BCryptHashData takes a ULONG length: feed larger inputs in pieces.
    constexpr std::size_t MAX_PIECE = std::numeric_limits<ULONG>::max();
    while (!bytes.empty()) {
        const auto piece = bytes.substr(0, MAX_PIECE);
        // BCryptHashData takes a non-const pointer but only reads the input, hence the const_cast.
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data()));
        if (!succeeded(::BCryptHashData(context_->hash.get(), data, static_cast<ULONG>(piece.size()), 0))) {
            throw std::runtime_error("SHA-256 update failed");
        }
        bytes.remove_prefix(piece.size());
    }
}

Sha256::Digest Sha256::finish() {
    Digest digest{};
    if (!succeeded(::BCryptFinishHash(context_->hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0))) {
        throw std::runtime_error("SHA-256 final failed");
    }
    return digest;
}

}  // namespace bexlor::platform
