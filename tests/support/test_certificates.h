// A certificate authority made at test time and a server certificate it signed, for local
// HTTPS servers that answer for production host names.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bexlor::test {

struct TestCertificates {
    std::filesystem::path ca_cert;      // PEM; trust this in the client
    std::filesystem::path server_cert;  // PEM, for every name given
    std::filesystem::path server_key;   // PEM
};

/// Writes the files into `dir` with the openssl command-line tool. Throws on failure.
TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::vector<std::string>& hosts);

}  // namespace bexlor::test
