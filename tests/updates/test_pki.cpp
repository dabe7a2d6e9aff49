/*
 * Builds a throwaway certificate authority and a server certificate signed by it, so that a TLS
 * client can verify a test server. Both certificates get their common fields from new_cert and
 * their extensions from add_extension, and are signed last. A failed check is thrown as
 * std::runtime_error.
 */
#include "test_pki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace bexlor::updates::testing {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

PkeyPtr new_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // The context tells OpenSSL which certificates the values "hash" and "keyid" are worked out
    // from.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension still has to be freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509Ptr new_cert(EVP_PKEY* key, const char* common_name, long serial) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until a day from now, which tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                               -1, 0);
    return cert;
}

}  // namespace

TestPki make_test_pki(const std::string& host) {
    TestPki pki;
    pki.ca_key = new_key();
    pki.ca_cert = new_cert(pki.ca_key.get(), "Update Test CA", 1);
    // An issuer equal to the subject makes this a self-signed root.
    X509_set_issuer_name(pki.ca_cert.get(), X509_get_subject_name(pki.ca_cert.get()));
    add_extension(pki.ca_cert.get(), pki.ca_cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(pki.ca_cert.get(), pki.ca_cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be in place before the server certificate is extended: the "keyid" value there is
    // copied from this one.
    add_extension(pki.ca_cert.get(), pki.ca_cert.get(), NID_subject_key_identifier, "hash");
    // The signature covers the fields and extensions, so they must be complete by now; X509_sign
    // returns 0 on failure.
    check(X509_sign(pki.ca_cert.get(), pki.ca_key.get(), EVP_sha256()) > 0, "CA signature");

    pki.server_key = new_key();
    pki.server_cert = new_cert(pki.server_key.get(), host.c_str(), 2);
    X509_set_issuer_name(pki.server_cert.get(), X509_get_subject_name(pki.ca_cert.get()));
    add_extension(pki.server_cert.get(), pki.ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(pki.server_cert.get(), pki.ca_cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(pki.server_cert.get(), pki.ca_cert.get(), NID_subject_alt_name, ("DNS:" + host).c_str());
    add_extension(pki.server_cert.get(), pki.ca_cert.get(), NID_authority_key_identifier, "keyid");
    check(X509_sign(pki.server_cert.get(), pki.ca_key.get(), EVP_sha256()) > 0, "server signature");
    return pki;
}

void write_ca_pem(const TestPki& pki, const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr, "CA file");
    const bool written = PEM_write_X509(file, pki.ca_cert.get()) == 1;
    // Closed before the result is checked, because check may throw.
    std::fclose(file);
    check(written, "CA file write");
}

}  // namespace bexlor::updates::testing
