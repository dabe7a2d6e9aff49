// Owned OpenSSL objects.
#pragma once

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include "platform/unique_c_ptr.h"

namespace bexlor::platform {

using CipherContext = UniqueCPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using DigestContext = UniqueCPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using Kdf = UniqueCPtr<EVP_KDF, EVP_KDF_free>;
using KdfContext = UniqueCPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using SslContext = UniqueCPtr<SSL_CTX, SSL_CTX_free>;
using SslConnection = UniqueCPtr<SSL, SSL_free>;

}  // namespace bexlor::platform
