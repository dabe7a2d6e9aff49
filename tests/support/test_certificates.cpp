/*
 * Creates a short-lived test CA and a server certificate signed by it, by running the openssl
 * command-line tool. The steps build on each other through files in the target directory: the CA
 * key and certificate, then the server key and signing request, then the signed certificate.
 */
#include "test_certificates.h"

#include <chrono>
#include <stdexcept>

#include "platform/process.h"
#include "test_support.h"

namespace bexlor::test {

namespace {

// Output is discarded, so a failure names only the subcommand, such as "req".
void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::ProcessOptions options;
    options.std_out = platform::StdStream::Discard;
    options.std_err = platform::StdStream::Discard;
    auto process = platform::Process::start(argv, options);
    if (process.wait(std::chrono::seconds(60)) != 0) {
        throw std::runtime_error("openssl " + args.front() + " failed");
    }
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::vector<std::string>& hosts) {
    std::filesystem::create_directories(dir);
    TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const auto ca_key = dir / "ca.key";
    const auto csr = dir / "server.csr";
    const auto ext = dir / "server.ext";
    std::string names = "subjectAltName=";
    // Two hosts a and b give "subjectAltName=DNS:a,DNS:b".
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        names += (i ? ",DNS:" : "DNS:") + hosts[i];
    }
    write_file(ext, names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             ca_key.string(), "-out", out.ca_cert.string(), "-days", "2", "-subj", "/CN=Bexlor Test CA"});
    // The first host becomes the common name, so hosts must not be empty.
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             out.server_key.string(), "-out", csr.string(), "-subj", "/CN=" + hosts.front()});
    // The alternative names enter the certificate here through the extension file; the request
    // does not carry them.
    openssl({"x509", "-req", "-in", csr.string(), "-CA", out.ca_cert.string(), "-CAkey", ca_key.string(),
             "-CAcreateserial", "-out", out.server_cert.string(), "-days", "2", "-extfile", ext.string()});
    return out;
}

}  // namespace bexlor::test
