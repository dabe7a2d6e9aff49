// A certificate authority made at test time and a server certificate it signed.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

namespace bexlor::updates::testing {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct TestPki {
    PkeyPtr ca_key;
    X509Ptr ca_cert;
    PkeyPtr server_key;
    X509Ptr server_cert;
};

/// A fresh CA and a certificate for `host` (as a DNS subject alternative name) signed by it.
TestPki make_test_pki(const std::string& host);

/// Writes the CA certificate as PEM, for clients to trust.
void write_ca_pem(const TestPki& pki, const std::filesystem::path& path);

}  // namespace bexlor::updates::testing
